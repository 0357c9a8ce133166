#!/usr/bin/env bash
# How long the sharing manager's refresh takes with 100 CUPS queues, and how long a phone's request waits while
# one runs. A private cupsd (on its socket and 127.0.0.1) gets 100 queues with a PPD, printing to /dev/null; the
# benchmark binary shares them through the service's own router and listener on 127.0.0.1 and times refreshes
# with nothing changed (after the queues' cached capabilities have expired, as at the daemon's 30-second
# interval) and with every queue's description changed, while a client sends Get-Printer-Attributes to ten of
# the shared printers in turn, one connection per request; a request answered with anything but successful-ok
# counts as failed. No peer does the same work, so the figures are printed against the targets: under 1 s per
# refresh, and no request held more than 100 ms by a refresh.
#
#   BENCH_BUILD=build-bench bash bench/sharing/compare-sharing.sh
#
# Environment: BENCH_BUILD (the Release build folder, default build-bench), QUEUES (default 100), ROUNDS
# (default 3 of each kind), COLD_SECONDS (default 11: the capability cache lives 10 s).
set -euo pipefail
. "$(dirname "$0")/../common.sh"
bench_bin=$build/bench/sharing/refresh_bench
queues=${QUEUES:-100}
rounds=${ROUNDS:-3}
cold=${COLD_SECONDS:-11}
bench_built "$bench_bin"
bench_tools cupsd lpadmin python3

bench_work sharing
bench_cupsd
for n in $(seq -w 1 "$queues"); do
  lpadmin -h "$work/cups/cups.sock" -p "q$n" -E -v file:/dev/null -D "Queue $n" -L "Floor $n" \
    -P "$root/tests/integration/ipp/pdf-and-raster.ppd" > /dev/null 2>&1 || bench_fail "lpadmin failed for q$n"
done

"$bench_bin" "$work/cups/cups.sock" "$work" "$rounds" "$cold" > "$work/figures"

python3 - "$work/figures" "$rounds" "$(cut -d' ' -f1-3 /proc/loadavg)" "$(nproc)" << 'PY'
import sys
figures = {}
for line in open(sys.argv[1]):
    name, value = line.split()
    figures[name] = float(value)
rounds, load, cores = sys.argv[2], sys.argv[3], sys.argv[4]
f = figures
def verdict(ok):
    return "met" if ok else "MISSED"
print(f"{int(f['queues'])} CUPS queues, {rounds} refreshes of each kind; load {load} on {cores} cores")
print(f"{'refresh':34} {'median ms':>10} {'worst ms':>10}   target")
print(f"{'  first (every queue new)':34} {f['first_median_ms']:10.1f} {f['first_worst_ms']:10.1f}")
for phase, label in (("unchanged", "  nothing changed (caches expired)"), ("changed", "  every queue changed")):
    worst = f[phase + '_worst_ms']
    print(f"{label:34} {f[phase + '_median_ms']:10.1f} {worst:10.1f}   under 1000 ms: {verdict(worst < 1000)}")
print("Get-Printer-Attributes while a refresh runs (one connection each, ten shared printers in turn):")
for phase, label in (("unchanged", "  nothing changed"), ("changed", "  every queue changed")):
    longest = f[phase + '_longest_request_ms']
    print(f"{label:34} {int(f[phase + '_requests']):6d} requests, longest {longest:7.1f} ms, "
          f"{int(f[phase + '_failed_requests'])} failed   at most 100 ms: {verdict(longest <= 100)}")
print(f"{'  between refreshes':34} {int(f['quiet_requests']):6d} requests, longest {f['quiet_longest_request_ms']:7.1f} ms")
PY
