#!/usr/bin/env bash
# Page images as a user waits for them: a PDF printed to the real tarnixd's images printer, timed from the print
# until every PNG is in the folder, against `pdftoppm -r 150 -png` on the same file, side by side in one run. Two
# documents: the 20-page US Letter bench document of compare-pages.sh (text, shapes and a photo-like image on every
# page; target at least 3 x pdftoppm) and 200 one-line pages in Helvetica, not embedded (target at least 2.5 x).
# Then how long a one-page job waits to be saved while two documents of 20,000 pages are drawn on two other
# printers, against the same job alone (target at most 3 x); and, one run each right after a kill -9 of the render
# helper drawing those two, the same one-page job and a PDF to a plain printer, each against itself alone (target
# at most 3 x): the documents the helper's end cut are drawn again in the suspects' helper and hold nothing back.
#
#   BENCH_BUILD=build-bench bash bench/pages/compare-pages-service.sh
#
# Environment: BENCH_BUILD (the Release build folder, default build-bench), PAGES_SERVICE_RUNS (runs of each
# side, median taken; default 3). Needs root (tarnixd listens on every address, so it runs in a network namespace)
# and Ghostscript for the bench document.
set -euo pipefail
. "$(dirname "$0")/../common.sh"
tarnixd=$build/src/service/tarnixd
client=$build/bench/service/service_client
bench_built "$tarnixd" "$client"
bench_tools gs pdftoppm
runs=${PAGES_SERVICE_RUNS:-3}
dpi=150
bench_work pages-service
bench_netns tnxpages
now_ns() { date +%s%N; }
count_files() { find "$1" -maxdepth 1 -type f -name "*.$2" ! -name '.*' 2>/dev/null | wc -l; }
count_png() { count_files "$1" png; }
wait_files() {  # folder extension count limit-seconds
  local start
  start=$(date +%s)
  while [ "$(count_files "$1" "$2")" -lt "$3" ]; do
    [ $(( $(date +%s) - start )) -lt "$4" ] || bench_fail "only $(count_files "$1" "$2") of $3 .$2 files in $1 after $4 s"
    sleep 0.005
  done
}
wait_png() { wait_files "$1" png "$2" "$3"; }  # folder count limit-seconds

# --- The documents ---
cat > "$work/doc.ps" <<'PS'
%!PS
<< /PageSize [612 792] >> setpagedevice
/Helvetica findfont 10 scalefont setfont
7 srand
1 1 20 {
  /page exch def
  0 1 55 { /line exch def
    54 740 line 12 mul sub moveto
    (Page ) show page 3 string cvs show ( line ) show line 3 string cvs show
    ( - The quick brown fox jumps over the lazy dog; pack my box with five dozen liquor jugs.) show
  } for
  page 20 div 0.3 0.6 setrgbcolor 330 60 220 160 rectfill
  0.2 setgray 3 setlinewidth newpath 400 500 90 0 360 arc stroke
  gsave 60 60 translate 240 180 scale
  /row 600 string def
  200 150 8 [200 0 0 -150 0 150]
  { 0 1 599 { row exch rand -16 bitshift 255 and put } for row }
  false 3 colorimage
  grestore
  showpage
} for
PS
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -o "$work/doc.pdf" "$work/doc.ps"
bench_lines_pdf 200 "$work/lines200.pdf"
bench_lines_pdf 1 "$work/one.pdf"
bench_lines_pdf 20000 "$work/long.pdf"

# --- tarnixd: an images printer for the timed documents, one for the one-page job, two for the long ones ---
mkdir -p "$work/tarnix/state" "$work/out"
printers=""
for name in images short longa longb; do
  mkdir -p "$work/out/$name"
  printers="$printers${printers:+, }{\"name\": \"$name\", \"path\": \"ipp/$name\", \"folder\": \"$work/out/$name\", \"save\": \"images\"}"
done
# A plain printer, which saves the PDF as it came.
mkdir -p "$work/out/plain"
printers="$printers, {\"name\": \"plain\", \"path\": \"ipp/plain\", \"folder\": \"$work/out/plain\"}"
cat > "$work/tarnix/state/tarnix.json" <<JSON
{"version": 1, "shareMacPrinters": false, "keepDocumentsDays": 0, "printers": [$printers]}
JSON
HOME=$work/tarnix XDG_DATA_HOME=$work/tarnix/data XDG_STATE_HOME=$work/tarnix/logs \
  ip netns exec "$ns" "$tarnixd" --state-dir "$work/tarnix/state" --port 8631 --no-bonjour --no-cups --quiet \
  > "$work/tarnix/console.txt" 2>&1 &
tarnixd_pid=$!
bench_at_exit 'bench_stop "$tarnixd_pid"'
ip netns exec "$ns" "$client" ready --port 8631 --path /ipp/images --timeout 30

print() {  # printer file name
  ip netns exec "$ns" "$client" print --port 8631 --path "/ipp/$1" --file "$2" --name "$3" > /dev/null
}

# Seconds from the print until the folder holds every page's PNG (the folder emptied first).
service_run() {  # printer file pages [extension]
  local start end extension=${4:-png}
  rm -f "$work/out/$1"/*."$extension"
  start=$(now_ns)
  print "$1" "$2" bench
  wait_files "$work/out/$1" "$extension" "$3" 600
  end=$(now_ns)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.3f\n", ns / 1e9 }'
}
# The render helper of that name (its first argument) among tarnixd's children.
helper_pid() {  # name
  pgrep -P "$tarnixd_pid" -f "^$1 --" | head -1
}
peer_run() {  # file
  local start end
  rm -rf "$work/peer" && mkdir "$work/peer"
  start=$(now_ns)
  pdftoppm -r "$dpi" -png "$1" "$work/peer/p"
  end=$(now_ns)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.3f\n", ns / 1e9 }'
}
median() { sort -n | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }'; }

echo "pages through tarnixd: print to an images printer until every PNG is in the folder, $dpi dpi, $(nproc) cores"
echo "  load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
# Warm-up of both: the helper, the page cache, fontconfig's cache.
service_run images "$work/doc.pdf" 20 > /dev/null
peer_run "$work/doc.pdf" > /dev/null
for doc in doc:20 lines200:200; do
  file=$work/${doc%%:*}.pdf
  pages=${doc##*:}
  ours=$(for _ in $(seq 1 "$runs"); do service_run images "$file" "$pages"; done | median)
  peer=$(for _ in $(seq 1 "$runs"); do peer_run "$file"; done | median)
  target=3
  [ "${doc%%:*}" = lines200 ] && target=2.5
  awk -v n="${doc%%:*}" -v p="$pages" -v a="$ours" -v b="$peer" -v t="$target" 'BEGIN {
    printf "  %-9s %3d pages: tarnixd %.2f s, pdftoppm %.2f s, ratio %.2f (target at least %s)\n", n, p, a, b, b / a, t }'
done

# The one-page job alone, then beside two documents of 20,000 pages on two other printers.
alone=$(for _ in $(seq 1 "$runs"); do service_run short "$work/one.pdf" 1; done | median)
plain_alone=$(for _ in $(seq 1 "$runs"); do service_run plain "$work/one.pdf" 1 pdf; done | median)
print longa "$work/long.pdf" longa
print longb "$work/long.pdf" longb
wait_png "$work/out/longa" 1 600
wait_png "$work/out/longb" 1 600
beside=$(for _ in $(seq 1 "$runs"); do service_run short "$work/one.pdf" 1; done | median)
drawn_a=$(count_png "$work/out/longa")
drawn_b=$(count_png "$work/out/longb")
awk -v a="$alone" -v b="$beside" 'BEGIN {
  printf "  one-page job to saved: alone %.3f s, beside two 20,000-page documents %.3f s, ratio %.2f (target at most 3)\n", a, b, b / a }'
echo "  the long documents were still drawn: $drawn_a and $drawn_b of 20,000 pages saved by then"

# kill -9 of the render helper drawing the two long documents, then at once one run of each job.
shared=$(helper_pid tarnixd-render)
[ -n "$shared" ] || bench_fail "no render helper runs beside the long documents"
echo "  load average before the helper's end: $(cut -d' ' -f1-3 /proc/loadavg)"
kill -9 "$shared"
after_death=$(service_run short "$work/one.pdf" 1)
plain_after=$(service_run plain "$work/one.pdf" 1 pdf)
suspects=$(helper_pid tarnixd-render-suspects)
awk -v a="$alone" -v b="$after_death" 'BEGIN {
  printf "  one-page job to saved right after the helper'"'"'s end beside them: %.3f s against %.3f s alone, ratio %.2f (target at most 3)\n", b, a, b / a }'
awk -v a="$plain_alone" -v b="$plain_after" 'BEGIN {
  printf "  plain PDF save right after the helper'"'"'s end: %.3f s against %.3f s alone, ratio %.2f (target at most 3)\n", b, a, b / a }'
if [ -n "$suspects" ]; then
  echo "  the cut documents were drawn again in the suspects' helper meanwhile (pid $suspects)"
else
  echo "  no suspects' helper ran: the cut documents were not being drawn again"
fi
echo "  load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
