#!/usr/bin/env bash
# Get-Printer-Attributes requests per second over kept-alive connections, 1 and 8 at a time: the test printer
# server (the same code the integration tests serve ipptool with) against a private cupsd serving one raw
# queue, both on 127.0.0.1 on this machine, measured by the same load generator (ipp_load). Two requests are
# timed: the whole description (no requested-attributes) and the few state attributes a client polls while it
# prints. The targets, judged on the whole description, are 15 x cupsd at 8 connections on 4 or more cores and
# 5 x cupsd at 1 connection. The machine's load is printed with the figures: other work on it skews both sides.
#
#   BENCH_BUILD=build-bench bash bench/ipp/compare-ipp.sh
#
# Environment: BENCH_BUILD (the Release build folder, default build-bench), REQUESTS (requests per connection
# with one connection, default 20000; with 8 connections each sends a quarter of it).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BENCH_BUILD:-build-bench}
case $build in /*) ;; *) build=$root/$build ;; esac
server_bin=$build/bench/ipp/ipp_test_server
load_bin=$build/bench/ipp/ipp_load
requests=${REQUESTS:-20000}

for tool in "$server_bin" "$load_bin"; do
  [ -x "$tool" ] || { echo "compare-ipp: $tool is missing; build with -DTARNIX_BENCH=ON" >&2; exit 1; }
done
cupsd=$(command -v cupsd || echo /usr/sbin/cupsd)
if [ ! -x "$cupsd" ] || ! command -v lpadmin >/dev/null; then
  echo "compare-ipp: cupsd or lpadmin is missing; install the packages of scripts/packages" >&2
  exit 1
fi

work=$(mktemp -d /tmp/tarnix-bench-ipp.XXXXXX)
server_pid=
cupsd_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  if [ -n "$cupsd_pid" ] && kill "$cupsd_pid" 2>/dev/null; then
    # Not our child: wait until it is gone (or a zombie) so it writes nothing into $work after the rm.
    for _ in $(seq 1 200); do
      state=$(ps -o stat= -p "$cupsd_pid" 2>/dev/null || true)
      case $state in ""|Z*) break ;; esac
      sleep 0.025
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# --- A private cupsd: its own configuration and folders, listening on 127.0.0.1 and a socket in $work ---
cups_port=$(free_port)
bash "$root/tests/integration/ipp/private-cupsd.sh" "$work/cups" "$cups_port" >&2
cupsd_pid=$(cat "$work/cups/pid")
# A raw queue (no PPD, no filters) that prints to /dev/null: cupsd answers from its own printer record.
lpadmin -h "$work/cups/cups.sock" -p bench -E -v file:/dev/null >/dev/null 2>&1

# --- The test printer server ---
mkfifo "$work/server.out"
"$server_bin" --folder "$work/saved" > "$work/server.out" 2> "$work/server.err" &
server_pid=$!
read -r _ server_port < "$work/server.out"

measure() {  # port path connections requests-per-connection [requested] -> "rps answer-bytes"
  local line
  line=$("$load_bin" --port "$1" --path "$2" --connections "$3" --requests "$4" --warmup 200 ${5:+--requested "$5"})
  awk '{ for (i = 1; i < NF; i++) { if ($i == "rps") r = $(i + 1); if ($i == "answer-bytes") b = $(i + 1) } }
       END { print r, b }' <<< "$line"
}

# Two requests: the whole description (no requested-attributes), and the state a client polls while it prints.
polled=printer-state,printer-state-reasons,printer-state-message,printer-is-accepting-jobs
cores=$(nproc)
version=$(dpkg-query -W -f='${Version}' cups 2>/dev/null || echo unknown)
echo "IPP Get-Printer-Attributes over kept-alive connections on 127.0.0.1 ($cores cores; cups $version)"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-12s %-12s %-22s %12s %14s\n' connections request server requests/s answer-bytes
declare -A rps
for connections in 1 8; do
  per=$(( connections == 1 ? requests : requests / 4 ))
  for request in all state; do
    wanted=
    [ "$request" = state ] && wanted=$polled
    read -r ours ours_bytes < <(measure "$server_port" /ipp/print "$connections" "$per" "$wanted")
    read -r theirs theirs_bytes < <(measure "$cups_port" /printers/bench "$connections" "$per" "$wanted")
    rps[ours$request$connections]=$ours
    rps[cups$request$connections]=$theirs
    printf '%-12s %-12s %-22s %12s %14s\n' "$connections" "$request" "tarnix test server" "$ours" "$ours_bytes"
    printf '%-12s %-12s %-22s %12s %14s\n' "$connections" "$request" "cupsd (raw queue)" "$theirs" "$theirs_bytes"
  done
done
for request in all state; do
  for connections in 1 8; do
    awk -v a="${rps[ours$request$connections]}" -v b="${rps[cups$request$connections]}" -v c="$connections" \
      -v r="$request" 'BEGIN { printf "ratio (%s) at %d connection%s: %.2f x cupsd\n", r, c, (c == 1 ? "" : "s"), a / b }'
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v a="${rps[oursall8]}" -v b="${rps[cupsall8]}" -v n="$cores" 'BEGIN {
  if (n < 4) print "target (15 x cupsd at 8 connections, whole description) not judged: fewer than 4 cores";
  else if (a >= 15 * b) print "target met: at least 15 x cupsd at 8 connections (whole description)";
  else print "target missed: below 15 x cupsd at 8 connections (whole description)" }'
awk -v a="${rps[oursall1]}" -v b="${rps[cupsall1]}" 'BEGIN {
  if (a >= 5 * b) print "target met: at least 5 x cupsd at 1 connection (whole description)";
  else print "target missed: below 5 x cupsd at 1 connection (whole description)" }'
