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
. "$(dirname "$0")/../common.sh"
server_bin=$build/bench/ipp/ipp_test_server
load_bin=$build/bench/ipp/ipp_load
requests=${REQUESTS:-20000}
bench_built "$server_bin" "$load_bin"
bench_tools cupsd lpadmin

bench_work ipp
# --- A private cupsd: its own configuration and folders, listening on 127.0.0.1 and a socket in $work; a raw
# queue that prints to /dev/null ---
bench_cupsd bench

# --- The test printer server ---
mkfifo "$work/server.out"
"$server_bin" --folder "$work/saved" > "$work/server.out" 2> "$work/server.err" &
server_pid=$!
bench_at_exit 'bench_stop "$server_pid"'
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
