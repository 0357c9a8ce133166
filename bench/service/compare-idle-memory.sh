#!/usr/bin/env bash
# Memory of idle connections: the resident memory of the real tarnixd with one kept-alive connection (asked one
# Get-Printer-Attributes, then idle), and with 512 of them, and side by side the same for cupsd (MaxClients
# raised to let 512 in). The connections come from loopback, which tarnixd's limits leave alone. tarnixd runs in
# a network namespace of its own (it listens on every address there); cupsd listens on 127.0.0.1.
# Target: tarnixd needs under 64 MB more for 512 connections than for the first one.
#
#   BENCH_BUILD=build-bench bash bench/service/compare-idle-memory.sh
#
# Environment: BENCH_BUILD (the Release build folder, default build-bench), CONNECTIONS (default 512). Needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BENCH_BUILD:-build-bench}
case $build in /*) ;; *) build=$root/$build ;; esac
tarnixd=$build/src/service/tarnixd
client=$build/bench/service/service_client
connections=${CONNECTIONS:-512}

for tool in "$tarnixd" "$client"; do
  [ -x "$tool" ] || { echo "compare-idle-memory: $tool is missing; build with -DTARNIX_BENCH=ON" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "compare-idle-memory: needs root for its network namespace" >&2; exit 1; }

work=$(mktemp -d /tmp/tarnix-bench-idle.XXXXXX)
chmod 755 "$work"
ns=tnxidle$$
tarnixd_pid=
cupsd_pid=
cleanup() {
  [ -n "$tarnixd_pid" ] && kill "$tarnixd_pid" 2>/dev/null && wait "$tarnixd_pid" 2>/dev/null || true
  if [ -n "$cupsd_pid" ] && kill "$cupsd_pid" 2>/dev/null; then
    for _ in $(seq 1 200); do
      state=$(ps -o stat= -p "$cupsd_pid" 2>/dev/null || true)
      case $state in ""|Z*) break ;; esac
      sleep 0.025
    done
  fi
  ip netns delete "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n 4096

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# Resident memory of PID with 1 and with CONNECTIONS idle connections: prints "before after" in kB.
measure() {  # pid namespace-or-empty port path
  local before after line
  if [ -n "$2" ]; then
    coproc idle { ip netns exec "$2" "$client" idle --port "$3" --path "$4" --connections "$connections"; }
  else
    coproc idle { "$client" idle --port "$3" --path "$4" --connections "$connections"; }
  fi
  read -r line <&"${idle[0]}"
  sleep 0.5
  before=$(rss_kb "$1")
  echo >&"${idle[1]}"
  read -r line <&"${idle[0]}"
  [ "$line" = "open $connections" ] || { echo "compare-idle-memory: the client said: $line" >&2; exit 1; }
  sleep 0.5
  after=$(rss_kb "$1")
  echo >&"${idle[1]}"
  wait "$idle_PID" 2>/dev/null || true
  echo "$before $after"
}

# --- tarnixd with its default printer, in its own network namespace ---
ip netns add "$ns"
ip -n "$ns" link set lo up
mkdir -p "$work/tarnix/state"
echo '{"version": 1, "shareMacPrinters": false, "printers": [{"name": "Idle", "folder": "'"$work"'/tarnix/out"}]}' \
  > "$work/tarnix/state/tarnix.json"
HOME=$work/tarnix XDG_DATA_HOME=$work/tarnix/data XDG_STATE_HOME=$work/tarnix/logs \
  ip netns exec "$ns" "$tarnixd" --state-dir "$work/tarnix/state" --port 8631 --no-bonjour --no-cups --quiet \
  > "$work/tarnix/console.txt" 2>&1 &
tarnixd_pid=$!
ip netns exec "$ns" "$client" ready --port 8631 --path /ipp/print --timeout 60
read -r tarnix_before tarnix_after < <(measure "$tarnixd_pid" "$ns" 8631 /ipp/print)

# --- cupsd with one raw queue ---
cups_port=$(free_port)
CUPSD_MAX_CLIENTS=$((connections + 100)) bash "$root/tests/integration/ipp/private-cupsd.sh" "$work/cups" "$cups_port" >&2
cupsd_pid=$(cat "$work/cups/pid")
lpadmin -h "$work/cups/cups.sock" -p idle -E -v file:/dev/null >/dev/null 2>&1
read -r cups_before cups_after < <(measure "$cupsd_pid" "" "$cups_port" /printers/idle)

mb() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }
tarnix_more=$((tarnix_after - tarnix_before))
cups_more=$((cups_after - cups_before))
echo "Resident memory with 1 and with $connections idle kept-alive connections ($(nproc) cores; cups $(dpkg-query -W -f='${Version}' cups 2>/dev/null || echo unknown))"
printf '%-22s %12s %14s %12s %16s\n' server "1 conn MB" "$connections conn MB" "more MB" "per connection kB"
printf '%-22s %12s %14s %12s %16s\n' tarnixd "$(mb "$tarnix_before")" "$(mb "$tarnix_after")" "$(mb "$tarnix_more")" \
  "$((tarnix_more / (connections - 1)))"
printf '%-22s %12s %14s %12s %16s\n' "cupsd (raw queue)" "$(mb "$cups_before")" "$(mb "$cups_after")" "$(mb "$cups_more")" \
  "$((cups_more / (connections - 1)))"
awk -v a="$tarnix_more" -v b="$cups_more" 'BEGIN { if (b > 0) printf "ratio: tarnixd needs %.2f x the memory cupsd needs for them\n", a / b }'
awk -v a="$tarnix_more" 'BEGIN { if (a < 64 * 1024) print "target met: under 64 MB more"; else print "target missed: 64 MB more or above" }'
