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
. "$(dirname "$0")/../common.sh"
tarnixd=$build/src/service/tarnixd
client=$build/bench/service/service_client
connections=${CONNECTIONS:-512}
bench_built "$tarnixd" "$client"

bench_work idle
bench_netns tnxidle
ulimit -n 4096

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
mkdir -p "$work/tarnix/state"
echo '{"version": 1, "shareMacPrinters": false, "printers": [{"name": "Idle", "folder": "'"$work"'/tarnix/out"}]}' \
  > "$work/tarnix/state/tarnix.json"
HOME=$work/tarnix XDG_DATA_HOME=$work/tarnix/data XDG_STATE_HOME=$work/tarnix/logs \
  ip netns exec "$ns" "$tarnixd" --state-dir "$work/tarnix/state" --port 8631 --no-bonjour --no-cups --quiet \
  > "$work/tarnix/console.txt" 2>&1 &
tarnixd_pid=$!
bench_at_exit 'bench_stop "$tarnixd_pid"'
ip netns exec "$ns" "$client" ready --port 8631 --path /ipp/print --timeout 60
read -r tarnix_before tarnix_after < <(measure "$tarnixd_pid" "$ns" 8631 /ipp/print)

# --- cupsd with one raw queue ---
CUPSD_MAX_CLIENTS=$((connections + 100)) bench_cupsd idle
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
