#!/usr/bin/env bash
# The service's own memory for a long document: a PDF of 100,000 one-line pages (about 28 MB) printed to the real
# tarnixd's printers of each kind (one saving the document, one adding searchable text, one combining, one saving
# images), against a one-page PDF of the same size on the same printer, one run each. The figure is the service's
# peak (VmHWM, started again at the current figure before each print) while the document is saved; the target is
# the long document's within 10 MB of the one-page one's. The images printer's figure is given twice: once its
# first pages are saved (all the service does before drawing is done then), and once all 100,000 PNGs are saved,
# which adds what the service keeps of each file saved (the names the save wrote and what tells each file from
# another, held a few dozen bytes a file; the job table and the spool record keep no list in memory).
#
#   BENCH_BUILD=build-bench bash bench/pages/compare-pages-memory.sh
#
# Environment: BENCH_BUILD (the Release build folder, default build-bench). Needs root (tarnixd listens on every
# address, so it runs in a network namespace).
set -euo pipefail
. "$(dirname "$0")/../common.sh"
tarnixd=$build/src/service/tarnixd
client=$build/bench/service/service_client
bench_built "$tarnixd" "$client"
pages=100000
bench_work pages-memory
bench_netns tnxmemory

# --- The documents: the long one, and one page padded with an object no page uses to the same size ---
bench_lines_pdf "$pages" "$work/long.pdf"
bench_lines_pdf 1 "$work/one.pdf"
bench_lines_pdf 1 "$work/one.pdf" $(( $(stat -c %s "$work/long.pdf") - $(stat -c %s "$work/one.pdf") ))

# --- tarnixd: one printer of each kind, files named by their job ---
mkdir -p "$work/tarnix/state" "$work/out"
printers=""
for entry in "plain:" "text:, \"searchable\": true" "combine:, \"combineMinutes\": 600" \
  "images:, \"save\": \"images\", \"resolution\": 36"; do
  name=${entry%%:*}
  mkdir -p "$work/out/$name"
  printers="$printers${printers:+, }{\"name\": \"$name\", \"path\": \"ipp/$name\", \"folder\": \"$work/out/$name\", \"fileName\": \"{job}\"${entry#*:}}"
done
cat > "$work/tarnix/state/tarnix.json" <<JSON
{"version": 1, "shareMacPrinters": false, "keepDocumentsDays": 0, "printers": [$printers]}
JSON
log=$work/tarnix/jobs.jsonl
HOME=$work/tarnix XDG_DATA_HOME=$work/tarnix/data XDG_STATE_HOME=$work/tarnix/logs \
  ip netns exec "$ns" "$tarnixd" --state-dir "$work/tarnix/state" --log "$log" --port 8631 --no-bonjour --no-cups \
  --quiet > "$work/tarnix/console.txt" 2>&1 &
tarnixd_pid=$!
bench_at_exit 'bench_stop "$tarnixd_pid"'
ip netns exec "$ns" "$client" ready --port 8631 --path /ipp/plain --timeout 30
service=$tarnixd_pid

kib() { awk -v f="$2" '$1 == f":" { print $2 }' "/proc/$1/status"; }
print() { ip netns exec "$ns" "$client" print --port 8631 --path "/ipp/$1" --file "$2" --name "$3" > /dev/null; }
wait_until() {  # limit-seconds description command...
  local limit=$1 what=$2 start
  shift 2
  start=$(date +%s)
  until "$@"; do
    [ $(( $(date +%s) - start )) -lt "$limit" ] || bench_fail "$what not done after $limit s"
    sleep 0.05
  done
}
# The client names its job NAME-0.
logged() { grep -F "\"jobName\":\"$1-0\"" "$log" 2>/dev/null | grep -qF "$2"; }
saved() { logged "$1" '"status":"saved"'; }
named_files() { find "$1" -maxdepth 1 -type f ! -name '.*' | wc -l; }
at_least() { [ "$(named_files "$1")" -ge "$2" ]; }

# Starts a measure: the peak begins again at the current figure. Then `peak` says where it went.
begin() { echo 5 > "/proc/$service/clear_refs"; }
peak() { kib "$service" VmHWM; }

echo "the service's peak memory for $pages one-line pages ($(( $(stat -c %s "$work/long.pdf") / 1024 )) KiB) against one page of the same size, $(nproc) cores"
echo "  load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
report() {  # printer one-page-peak-KiB long-peak-KiB
  awk -v p="$1" -v a="$2" -v b="$3" 'BEGIN {
    printf "  %-16s peak with one page %7d KiB, with %d pages %7d KiB: %+7d KiB (target under +10240)\n", p, a, '"$pages"', b, b - a }'
}
echo "  the service holds $(kib "$service" VmRSS) KiB at rest"
for kind in plain text; do
  begin; print "$kind" "$work/one.pdf" "one $kind"; wait_until 600 "one $kind" saved "one $kind"; one=$(peak)
  begin; print "$kind" "$work/long.pdf" "long $kind"; wait_until 1800 "long $kind" saved "long $kind"; many=$(peak)
  report "$kind" "$one" "$many"
done
combine() {  # job file
  print combine "$2" "$1"
  wait_until 600 "holding $1" logged "$1" "Kept to combine"
  "$tarnixd" control release --printer ipp/combine --state-dir "$work/tarnix/state" > /dev/null
  wait_until 1800 "combining $1" grep -qF "\"savedTo\":\"$work/out/combine/$1-0.pdf\"" "$log"
}
begin; combine "one combined" "$work/one.pdf"; one=$(peak)
begin; combine "long combined" "$work/long.pdf"; many=$(peak)
report combine "$one" "$many"
begin; print images "$work/one.pdf" "one image"; wait_until 600 "one image" saved "one image"; one=$(peak)
begin; print images "$work/long.pdf" "long image"
wait_until 1800 "the first pages of long image" at_least "$work/out/images" 11
report "images, drawing" "$one" "$(peak)"
wait_until 3600 "long image" saved "long image"
report "images, saved" "$one" "$(peak)"
echo "  load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
