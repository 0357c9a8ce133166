#!/usr/bin/env bash
# Saves a 20-page US Letter PDF (text, shapes and a photo-like image on every page, made here with
# Ghostscript) as PNG images at 150 dpi with the folder destination and with `pdftoppm -r 150 -png`, and
# prints each one's pages per second and peak memory, the ratio, and our peak against four drawn pages.
# Then one-line pages with an unembedded font: 200 against pdftoppm, and the cost of a page at 2,000.
set -euo pipefail
. "$(dirname "$0")/../common.sh"
cli="$build/bench/pages/tarnix-save-images"
bench_built "$cli"
bench_work pages
dpi=150
pages=20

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
[ "$(pdfinfo "$work/doc.pdf" | awk '/^Pages:/ {print $2}')" = "$pages" ] || { echo "pages bench: no $pages-page PDF" >&2; exit 1; }
echo showpage | gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -o "$work/tiny.pdf" -

runs=${PAGES_RUNS:-5}
measure() {  # label, command...: runs it $runs times in a fresh folder; prints the median seconds and the largest peak KiB
  bench_measure --fresh "$work/out" "$runs" "$@"
}
# Warm-up: both read the file and fonts from the page cache.
mkdir -p "$work/out"; "$cli" "$work/out" "$dpi" "$work/doc.pdf" >/dev/null; pdftoppm -r "$dpi" -png "$work/doc.pdf" "$work/out/p"

read -r ours_s ours_kb < <(measure tarnix "$cli" "$work/out" "$dpi" "$work/doc.pdf")
written=$(ls "$work/out" | grep -c '\.png$')
[ "$written" = "$pages" ] || { echo "pages bench: $written PNGs written, not $pages" >&2; exit 1; }
pngcheck -q "$work"/out/*.png >/dev/null || { echo "pages bench: pngcheck rejects our PNGs" >&2; exit 1; }
read -r peer_s peer_kb < <(measure pdftoppm pdftoppm -r "$dpi" -png "$work/doc.pdf" "$work/out/p")
read -r _ base_kb < <(measure base "$cli" "$work/out" 72 "$work/tiny.pdf")

# One drawn page: 1275 x 1650 pixels of four bytes.
page_kb=$(( 1275 * 1650 * 4 / 1024 ))
echo "pages bench: $pages US Letter pages at $dpi dpi, input $(( $(wc -c < "$work/doc.pdf") / 1024 )) KiB, $(nproc) cores"
awk -v s="$ours_s" -v p="$pages" -v k="$ours_kb" 'BEGIN { printf "  folder destination: %.2f s (median), %.1f pages/s, peak %d KiB\n", s, p / s, k }'
awk -v s="$peer_s" -v p="$pages" -v k="$peer_kb" 'BEGIN { printf "  pdftoppm -png:      %.2f s (median), %.1f pages/s, peak %d KiB\n", s, p / s, k }'
awk -v a="$ours_s" -v b="$peer_s" 'BEGIN { printf "  ratio (our pages/s / pdftoppm pages/s): %.2f (target at least 3)\n", b / a }'
awk -v k="$ours_kb" -v b="$base_kb" -v pg="$page_kb" 'BEGIN { printf "  our peak above a one-page run: %d KiB = %.2f drawn pages of %d KiB (target under 4)\n", k - b, (k - b) / pg, pg }'

# One-line text pages in Helvetica, which the PDF names without embedding it (fontconfig finds the face): 200 of
# them against pdftoppm, then 2,000 to see that the cost of a page does not grow with the document.
bench_lines_pdf 200 "$work/lines200.pdf"
bench_lines_pdf 2000 "$work/lines2000.pdf"
line_runs=${PAGES_LINE_RUNS:-3}
read -r lines_ours_s _ < <(bench_measure --fresh "$work/out" "$line_runs" lines200 "$cli" "$work/out" "$dpi" "$work/lines200.pdf")
read -r lines_peer_s _ < <(bench_measure --fresh "$work/out" "$line_runs" lines200-peer pdftoppm -r "$dpi" -png "$work/lines200.pdf" "$work/out/p")
read -r lines2000_s _ < <(bench_measure --fresh "$work/out" 1 lines2000 "$cli" "$work/out" "$dpi" "$work/lines2000.pdf")
written=$(ls "$work/out" | grep -c '\.png$')
[ "$written" = 2000 ] || { echo "pages bench: $written PNGs written for 2,000 pages" >&2; exit 1; }
echo "  one-line pages (Helvetica not embedded), $dpi dpi:"
awk -v s="$lines_ours_s" -v p="$lines_peer_s" 'BEGIN { printf "    200 pages: ours %.2f s, pdftoppm %.2f s, ratio %.2f (target at least 3)\n", s, p, p / s }'
awk -v a="$lines_ours_s" -v b="$lines2000_s" 'BEGIN { printf "    cost per page: %.1f ms at 200 pages, %.1f ms at 2,000 (%+.1f%%, target within 10%%)\n", 1000 * a / 200, 1000 * b / 2000, 100 * ((b / 2000) / (a / 200) - 1) }'
echo "  load average while measured: $(cut -d' ' -f1-3 /proc/loadavg)"
