#!/usr/bin/env bash
# The service's own memory for a long document: a PDF of 100,000 one-line pages (about 16 MB) printed to the real
# tarnixd's printers of each kind (one saving the document, one adding searchable text, one combining, one saving
# images), against a one-page PDF of the same size on the same printer, one run each. The figure is how far the
# service's peak (VmHWM, started again before each print) rose above what it held before the print; the target is
# the long document within 10 MB of the one-page one. The images printer's figure is given twice: once its first
# pages are saved (all the service does before drawing is done then), and once all 100,000 PNGs are saved, which
# adds the list of the files saved (the job's, the spool record's), a hundred bytes or so a page.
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
python3 - "$pages" "$work/long.pdf" "$work/one.pdf" <<'PY'
import sys
pages, long_path, one_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def write(path, count, padding=0):
    objects = ["<< /Type /Catalog /Pages 2 0 R >>", None, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    kids = []
    for n in range(count):
        kids.append("%d 0 R" % (len(objects) + 1))
        objects.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 20] /Resources << /Font << /F1 3 0 R >> >> /Contents %d 0 R >>" % (len(objects) + 2))
        text = "BT /F1 9 Tf 4 6 Td (Line %d) Tj ET" % (n + 1)
        objects.append("<< /Length %d >>\nstream\n%s\nendstream" % (len(text), text))
    objects[1] = "<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join(kids), count)
    if padding > 0:
        objects.append("<< /Length %d >>\nstream\n%s\nendstream" % (padding, "%" * padding))
    out, offsets = bytearray(b"%PDF-1.4\n"), []
    for i, body in enumerate(objects):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (i + 1, body.encode())
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    open(path, "wb").write(out)
    return len(out)
size = write(long_path, pages)
write(one_path, 1, size - write(one_path, 1))
PY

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
logged() { grep -F "\"jobName\":\"$1\"" "$log" 2>/dev/null | grep -qF "$2"; }
saved() { logged "$1" '"status":"saved"'; }
named_files() { find "$1" -maxdepth 1 -type f ! -name '.*' | wc -l; }
at_least() { [ "$(named_files "$1")" -ge "$2" ]; }
exists() { [ -e "$1" ]; }

# Starts a measure: the peak begins again at the current figure. Then `grown` says how far it rose above it.
begin() { echo 5 > "/proc/$service/clear_refs"; base=$(kib "$service" VmRSS); }
grown() { echo $(( $(kib "$service" VmHWM) - base )); }

echo "the service's peak memory for $pages one-line pages ($(( $(stat -c %s "$work/long.pdf") / 1024 )) KiB) against one page of the same size, $(nproc) cores"
echo "  load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
report() {  # printer one-page-KiB long-KiB
  awk -v p="$1" -v a="$2" -v b="$3" 'BEGIN {
    printf "  %-16s one page +%6d KiB, %d pages +%6d KiB: %+6d KiB (target under +10240)\n", p, a, '"$pages"', b, b - a }'
}
for kind in plain text; do
  begin; print "$kind" "$work/one.pdf" "one $kind"; wait_until 600 "one $kind" saved "one $kind"; one=$(grown)
  begin; print "$kind" "$work/long.pdf" "long $kind"; wait_until 1800 "long $kind" saved "long $kind"; many=$(grown)
  report "$kind" "$one" "$many"
done
combine() {  # job file
  print combine "$2" "$1"
  wait_until 600 "holding $1" logged "$1" "Kept to combine"
  "$tarnixd" control release --printer ipp/combine --state-dir "$work/tarnix/state" > /dev/null
  wait_until 1800 "combining $1" exists "$work/out/combine/$1.pdf"
}
begin; combine "one combined" "$work/one.pdf"; one=$(grown)
begin; combine "long combined" "$work/long.pdf"; many=$(grown)
report combine "$one" "$many"
begin; print images "$work/one.pdf" "one image"; wait_until 600 "one image" saved "one image"; one=$(grown)
begin; print images "$work/long.pdf" "long image"
wait_until 1800 "the first pages of long image" at_least "$work/out/images" 11
report "images, drawing" "$one" "$(grown)"
wait_until 3600 "long image" saved "long image"
report "images, saved" "$one" "$(grown)"
echo "  load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
