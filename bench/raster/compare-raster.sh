#!/usr/bin/env bash
# Raster to PDF: our converter (raster_to_pdf) against cups-filters' rastertopdf on one 4-page 300 dpi
# sRGB Letter PWG raster file made by Ghostscript. Prints pages per second of each (best of RUNS runs, by
# wall clock and by CPU time), the ratio, and each one's peak memory (maximum resident set size).
# BENCH_BUILD is the Release build folder with the benchmark binaries.
set -euo pipefail
. "$(dirname "$0")/../common.sh"
ours="$build/bench/raster/raster_to_pdf"
theirs=/usr/lib/cups/filter/rastertopdf
runs=${RUNS:-5}
pages=4

bench_built "$ours"
bench_tools "$theirs" /usr/bin/time gs pdfinfo qpdf

bench_work raster
doc="$root/tests/fixtures/raster/document.ps"
raster="$work/letter-4-pages-300dpi-srgb.pwg"
# The two-page document twice: four Letter pages.
gs -q -dSAFER -dBATCH -dNOPAUSE -r300 -sDEVICE=pwgraster -dcupsColorSpace=19 -dcupsBitsPerColor=8 \
  -o "$raster" "$doc" "$doc" 2>/dev/null

# measure NAME OUTPUT COMMAND...: runs the command $runs times; sets best_wall, best_cpu (seconds) and
# peak_kb (largest maximum resident set size of the runs). The command's standard output goes to OUTPUT.
measure() {
  local name=$1 output=$2
  shift 2
  best_wall="" best_cpu="" peak_kb=0
  for ((i = 0; i < runs; i++)); do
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

rate() { awk -v p="$pages" -v t="$1" 'BEGIN { if (t <= 0) t = 0.01; printf "%.2f", p / t }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

measure tarnix /dev/null "$ours" "$raster" "$work/ours.pdf"
ours_wall=$best_wall ours_cpu=$best_cpu ours_kb=$peak_kb
# rastertopdf is a CUPS filter: job id, user, title, copies, options, file; the PDF comes on stdout.
measure rastertopdf "$work/theirs.pdf" "$theirs" 1 bench "raster benchmark" 1 "" "$raster"
theirs_wall=$best_wall theirs_cpu=$best_cpu theirs_kb=$peak_kb

# Both made all four pages, and ours passes qpdf's check.
for pdf in "$work/ours.pdf" "$work/theirs.pdf"; do
  got=$(pdfinfo "$pdf" | awk '/^Pages:/ { print $2 }')
  [ "$got" = "$pages" ] || { echo "compare-raster: $(basename "$pdf") has $got pages, not $pages" >&2; exit 1; }
done
qpdf --check "$work/ours.pdf" >/dev/null || { echo "compare-raster: qpdf rejects our PDF" >&2; exit 1; }

ours_rate=$(rate "$ours_wall") theirs_rate=$(rate "$theirs_wall")
ours_cpu_rate=$(rate "$ours_cpu") theirs_cpu_rate=$(rate "$theirs_cpu")
ratio=$(awk -v a="$ours_rate" -v b="$theirs_rate" 'BEGIN { printf "%.2f", a / b }')
cpu_ratio=$(awk -v a="$ours_cpu_rate" -v b="$theirs_cpu_rate" 'BEGIN { printf "%.2f", a / b }')
# One decoded page: 2550 x 3300 pixels, 3 bytes each.
page_kb=$(( 2550 * 3300 * 3 / 1024 ))
verdict=$([ "$ours_kb" -lt $((2 * page_kb)) ] && echo "under" || echo "NOT under")

echo "raster to PDF: 4-page 300 dpi sRGB Letter PWG raster from Ghostscript, best of $runs runs"
printf '  %-26s %8s pages/s wall (%s s), %8s pages/s CPU (%s s), peak memory %s MiB\n' \
  "tarnix raster_to_pdf:" "$ours_rate" "$ours_wall" "$ours_cpu_rate" "$ours_cpu" "$(mib "$ours_kb")"
printf '  %-26s %8s pages/s wall (%s s), %8s pages/s CPU (%s s), peak memory %s MiB\n' \
  "cups-filters rastertopdf:" "$theirs_rate" "$theirs_wall" "$theirs_cpu_rate" "$theirs_cpu" "$(mib "$theirs_kb")"
echo "  ratio tarnix / rastertopdf: ${ratio}x wall, ${cpu_ratio}x CPU (target 2x)"
echo "  decoded page $(mib "$page_kb") MiB: tarnix peak is $verdict two decoded pages ($(mib $((2 * page_kb))) MiB)"
