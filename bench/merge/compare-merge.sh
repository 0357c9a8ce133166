#!/usr/bin/env bash
# Merges 50 distinct 4-page PDFs (made here with Ghostscript) with tarnix-merge and with qpdf, and prints
# the wall and CPU time and peak memory of each, their ratios, and the inputs' and output's sizes.
set -euo pipefail
. "$(dirname "$0")/../common.sh"
cli="$build/bench/merge/tarnix-merge"
bench_built "$cli"
bench_work merge

# Each document: four pages of text in a standard font, filled shapes and a 300x300 colour image of noise
# seeded by the document number (it does not compress, like a photo), so no two inputs are alike.
for d in $(seq 1 50); do
  cat > "$work/doc$d.ps" <<PS
%!PS
<< /PageSize [595 842] >> setpagedevice
/Helvetica findfont 11 scalefont setfont
/doc $d def
$d srand
1 1 4 {
  /page exch def
  0 1 60 { /line exch def
    72 770 line 11 mul sub moveto
    (Document ) show doc 3 string cvs show ( page ) show page 3 string cvs show
    ( line ) show line 3 string cvs show ( - the quick brown fox jumps over the lazy dog.) show
  } for
  doc 50 div page 4 div 0.5 setrgbcolor 300 80 doc 3 mul 100 add 120 rectfill
  gsave 72 80 translate 300 300 scale
  /row 900 string def
  300 300 8 [300 0 0 -300 0 300]
  { 0 1 899 { row exch rand -16 bitshift 255 and put } for row }
  false 3 colorimage
  grestore
  showpage
} for
PS
done
for d in $(seq 1 50); do
  gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -o "$work/doc$d.pdf" "$work/doc$d.ps" &
  if (( d % 8 == 0 )); then wait; fi
done
wait
inputs=()
for d in $(seq 1 50); do
  [ "$(pdfinfo "$work/doc$d.pdf" 2>/dev/null | awk '/^Pages:/ {print $2}')" = 4 ] || {
    echo "merge bench: Ghostscript did not make doc$d.pdf" >&2; exit 1; }
  inputs+=("$work/doc$d.pdf")
done
input_bytes=$(cat "${inputs[@]}" | wc -c)

runs=${MERGE_RUNS:-5}
measure() {  # label, command...: runs it $runs times, its output being $work/LABEL.pdf; prints the median wall
  # seconds, the median CPU seconds (user + system) and the largest peak KiB
  local label=$1
  shift
  : > "$work/$label.times"
  for _ in $(seq 1 "$runs"); do
    # Each run makes a new file, as the combining destination does (its merged file has a fresh name): replacing
    # a large file costs either program tens of milliseconds of file-system work that measures neither merger.
    rm -f "$work/$label.pdf"
    /usr/bin/time -f "%e %U %S %M" -o "$work/$label.time" "$@" > /dev/null 2> "$work/$label.err" || {
      cat "$work/$label.err" >&2
      exit 1
    }
    cat "$work/$label.time" >> "$work/$label.times"
  done
  local wall cpu peak
  wall=$(awk '{ print $1 }' "$work/$label.times" | sort -n | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }')
  cpu=$(awk '{ printf "%.2f\n", $2 + $3 }' "$work/$label.times" | sort -n | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }')
  peak=$(awk '{ print $4 }' "$work/$label.times" | sort -n | tail -1)
  echo "$wall $cpu $peak"
}
# One warm-up each so that both read their inputs from the page cache.
"$cli" "$work/warm.pdf" "${inputs[@]}"
qpdf --empty --pages "${inputs[@]}" -- "$work/warm.pdf"

read -r ours_s ours_cpu ours_kb < <(measure tarnix "$cli" "$work/tarnix.pdf" "${inputs[@]}")
read -r qpdf_s qpdf_cpu qpdf_kb < <(measure qpdf qpdf --empty --pages "${inputs[@]}" -- "$work/qpdf.pdf")
# What the program itself takes without documents worth counting: the merge of one empty page.
echo showpage | gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -o "$work/tiny.pdf" -
read -r _ _ base_kb < <(measure base "$cli" "$work/base.pdf" "$work/tiny.pdf")
output_bytes=$(wc -c < "$work/tarnix.pdf")
pages=$(pdfinfo "$work/tarnix.pdf" | awk '/^Pages:/ {print $2}')
qpdf --check "$work/tarnix.pdf" >/dev/null || { echo "merge bench: qpdf --check rejects our output" >&2; exit 1; }
[ "$pages" = 200 ] || { echo "merge bench: the output has $pages pages, not 200" >&2; exit 1; }

echo "merge bench: 50 documents of 4 pages, inputs $((input_bytes / 1024)) KiB, output $((output_bytes / 1024)) KiB, $pages pages"
echo "  tarnix-merge: ${ours_s} s wall, ${ours_cpu} s CPU (medians of $runs), peak ${ours_kb} KiB (one small document: ${base_kb} KiB)"
echo "  qpdf:         ${qpdf_s} s wall, ${qpdf_cpu} s CPU (medians of $runs), peak ${qpdf_kb} KiB"
awk -v a="$ours_s" -v b="$qpdf_s" -v c="$ours_cpu" -v d="$qpdf_cpu" 'BEGIN {
  if (a > 0 && c > 0) printf "  ratio (qpdf time / tarnix time): %.2f wall, %.2f CPU (target 2)\n", b / a, d / c
  else print "  ratio: tarnix time below the clock resolution" }'
above=$((ours_kb - base_kb))
awk -v a="$above" -v i="$((input_bytes / 1024))" -v q="$qpdf_kb" 'BEGIN {
  printf "  tarnix-merge peak above its own baseline: %d KiB = %.2f x the inputs (target at most 1.0), %.2f x qpdf'"'"'s peak\n", a, a / i, a / q }'
echo "  inputs + output: $(((input_bytes + output_bytes) / 1024)) KiB"
