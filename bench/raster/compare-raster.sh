#!/usr/bin/env bash
# Raster to PDF: our converter (raster_to_pdf) against cups-filters' rastertopdf on two 300 dpi sRGB Letter
# PWG raster jobs made by Ghostscript: a mostly white 4-page document, and 10 photo-like pages (a fractal
# picture, which the raster's run-length coding hardly shrinks). For each, on all processors and pinned to one
# (taskset -c 0): pages per second of each (best of RUNS runs, by wall clock and by CPU time), the ratios,
# and each one's peak memory (maximum resident set size). Our PDF must be the same bytes on one processor as
# on all. BENCH_BUILD is the Release build folder with the benchmark binaries.
set -euo pipefail
. "$(dirname "$0")/../common.sh"
ours="$build/bench/raster/raster_to_pdf"
theirs=/usr/lib/cups/filter/rastertopdf
runs=${RUNS:-5}
photo_runs=${PHOTO_RUNS:-1}

bench_built "$ours"
bench_tools "$theirs" /usr/bin/time gs pdfinfo qpdf convert img2pdf taskset

bench_work raster
doc="$root/tests/fixtures/raster/document.ps"
white="$work/letter-4-pages-300dpi-srgb.pwg"
# The two-page document twice: four Letter pages.
gs -q -dSAFER -dBATCH -dNOPAUSE -r300 -sDEVICE=pwgraster -dcupsColorSpace=19 -dcupsBitsPerColor=8 \
  -o "$white" "$doc" "$doc" 2>/dev/null
# A photo-like Letter page at 300 dpi, ten times.
photo="$work/letter-10-photo-pages-300dpi-srgb.pwg"
convert -seed 7 -size 2550x3300 plasma:fractal -blur 0x1 -quality 92 "$work/photo.jpg"
img2pdf --imgsize 300dpi "$work/photo.jpg" -o "$work/photo.pdf"
gs -q -dSAFER -dBATCH -dNOPAUSE -r300 -sDEVICE=pwgraster -dcupsColorSpace=19 -dcupsBitsPerColor=8 \
  -o "$photo" $(for i in $(seq 10); do echo "$work/photo.pdf"; done) 2>/dev/null

# measure NAME OUTPUT COUNT COMMAND...: runs the command COUNT times; sets best_wall, best_cpu (seconds) and
# peak_kb (largest maximum resident set size of the runs). The command's standard output goes to OUTPUT.
measure() {
  local name=$1 output=$2 count=$3
  shift 3
  best_wall="" best_cpu="" peak_kb=0
  for ((i = 0; i < count; i++)); do
    if ! /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >"$output" 2>"$work/$name.log"; then
      echo "compare-raster: $name failed:" >&2
      tail -5 "$work/$name.log" >&2
      exit 1
    fi
    read -r wall user sys kb <"$work/time"
    cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
    if [ -z "$best_wall" ] || awk -v a="$wall" -v b="$best_wall" 'BEGIN { exit !(a < b) }'; then best_wall=$wall; fi
    if [ -z "$best_cpu" ] || awk -v a="$cpu" -v b="$best_cpu" 'BEGIN { exit !(a < b) }'; then best_cpu=$cpu; fi
    if [ "$kb" -gt "$peak_kb" ]; then peak_kb=$kb; fi
  done
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a <= 0) a = 0.01; printf "%.2f", b / a }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# compare LABEL RASTER PAGES COUNT: both converters on all processors and on one, checked and reported.
compare() {
  local label=$1 raster=$2 pages=$3 count=$4
  local pin
  for pin in all one; do
    local prefix=()
    [ "$pin" = one ] && prefix=(taskset -c 0)
    measure "tarnix-$pin" /dev/null "$count" "${prefix[@]}" "$ours" "$raster" "$work/ours-$pin.pdf"
    local ow=$best_wall oc=$best_cpu ok=$peak_kb
    # rastertopdf is a CUPS filter: job id, user, title, copies, options, file; the PDF comes on stdout.
    measure "rastertopdf-$pin" "$work/theirs-$pin.pdf" "$count" "${prefix[@]}" "$theirs" 1 bench "raster benchmark" 1 "" "$raster"
    local tw=$best_wall tc=$best_cpu tk=$peak_kb
    for pdf in "$work/ours-$pin.pdf" "$work/theirs-$pin.pdf"; do
      got=$(pdfinfo "$pdf" | awk '/^Pages:/ { print $2 }')
      [ "$got" = "$pages" ] || { echo "compare-raster: $(basename "$pdf") has $got pages, not $pages" >&2; exit 1; }
    done
    qpdf --check "$work/ours-$pin.pdf" >/dev/null || { echo "compare-raster: qpdf rejects our PDF" >&2; exit 1; }
    echo "$label, $( [ "$pin" = all ] && echo "all $(nproc) processors" || echo "one processor (taskset -c 0)"), best of $count:"
    printf '  %-26s %6.2f s wall, %6.2f s CPU, peak memory %s MiB\n' "tarnix raster_to_pdf:" "$ow" "$oc" "$(mib "$ok")"
    printf '  %-26s %6.2f s wall, %6.2f s CPU, peak memory %s MiB\n' "cups-filters rastertopdf:" "$tw" "$tc" "$(mib "$tk")"
    echo "  ratio tarnix / rastertopdf: $(ratio "$ow" "$tw")x wall, $(ratio "$oc" "$tc")x CPU; peak $(awk -v a="$ok" -v b="$tk" 'BEGIN { printf "%.2f", a / b }')x theirs"
  done
  if cmp -s "$work/ours-all.pdf" "$work/ours-one.pdf"; then
    echo "  our PDF is the same bytes on one processor as on all"
  else
    echo "  our PDF DIFFERS between one processor and all" >&2
    exit 1
  fi
}

compare "mostly white: 4 pages 300 dpi sRGB Letter" "$white" 4 "$runs"
compare "photo-like: 10 pages 300 dpi sRGB Letter ($(mib $(( $(stat -c %s "$photo") / 1024 ))) MiB of raster)" "$photo" 10 "$photo_runs"
echo "  (targets: at least 2x rastertopdf's wall time on all processors, at least 1x on one, peak at most rastertopdf's)"
