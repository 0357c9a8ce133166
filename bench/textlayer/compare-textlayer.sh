#!/usr/bin/env bash
# Makes a 10-page image-only US Letter PDF scanned at 300 dpi (pages of English text set by Ghostscript, drawn
# by pdftoppm, wrapped by img2pdf), adds a searchable text layer with ours and with Debian's
# `ocrmypdf --output-type pdf`, each given the same number of parallel jobs, and prints each one's pages per
# second and words recalled (the share of the fixture's words that pdftotext gives back), and the ratios.
set -euo pipefail
. "$(dirname "$0")/../common.sh"
cli="$build/bench/textlayer/tarnix-text-layer"
bench_built "$cli"
bench_tools ocrmypdf
bench_work textlayer
pages=10
jobs=${TEXTLAYER_JOBS:-2}
runs=${TEXTLAYER_RUNS:-1}

cat > "$work/doc.ps" <<'PS'
%!PS
<< /PageSize [612 792] >> setpagedevice
/words [(the) (report) (invoice) (customer) (shipping) (order) (number) (account) (balance) (payment)
        (delivered) (warehouse) (quarterly) (meeting) (printer) (document) (service) (network) (office)
        (January) (February) (Thursday) (because) (between) (through) (general) (question) (answer)
        (morning) (evening) (contract) (agreement) (summary) (project) (schedule) (budget) (review)
        (approved) (pending) (signature) (address) (telephone) (company) (product) (quality) (several)
        (important) (following) (available) (received) (complete) (information) (section) (table)] def
11 srand
1 1 10 {
  /page exch def
  /Times-Roman findfont 16 scalefont setfont
  72 730 moveto (Page ) show page 3 string cvs show
  /Helvetica findfont 11 scalefont setfont
  0 1 40 { /line exch def
    72 700 line 15 mul sub moveto
    0 1 8 { pop words rand words length mod get show ( ) show } for
  } for
  showpage
} for
PS
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -o "$work/text.pdf" "$work/doc.ps"
pdftoppm -r 300 -gray -png "$work/text.pdf" "$work/scan"
img2pdf -o "$work/scan.pdf" "$work"/scan-*.png
[ "$(pdfinfo "$work/scan.pdf" | awk '/^Pages:/ {print $2}')" = "$pages" ] || { echo "text layer bench: no $pages-page scan" >&2; exit 1; }
[ -z "$(pdftotext "$work/scan.pdf" - | tr -d '[:space:]\f')" ] || { echo "text layer bench: the scan has text" >&2; exit 1; }
pdftotext "$work/text.pdf" "$work/words.txt"

recall() {  # the share of the fixture's words (counted with repeats) that the PDF gives back
  pdftotext "$1" "$work/found.txt"
  python3 - "$work/words.txt" "$work/found.txt" <<'PY'
import collections, re, sys
words = lambda path: collections.Counter(re.findall(r"[a-z]+", open(path, encoding="utf-8", errors="replace").read().lower()))
want, got = words(sys.argv[1]), words(sys.argv[2])
print("%.4f" % (sum(min(n, got[w]) for w, n in want.items()) / sum(want.values())))
PY
}

measure() {  # label, command...: runs it $runs times; prints the median seconds
  bench_measure "$runs" "$@" | awk '{ print $1 }'
}

ours_s=$(measure tarnix "$cli" "$jobs" "$work/scan.pdf" "$work/ours.pdf")
ours_recall=$(recall "$work/ours.pdf")
peer_s=$(measure ocrmypdf ocrmypdf --output-type pdf --jobs "$jobs" --quiet "$work/scan.pdf" "$work/peer.pdf")
peer_recall=$(recall "$work/peer.pdf")

echo "text layer bench: $pages US Letter pages scanned at 300 dpi, $jobs parallel jobs each, $(nproc) cores, $(tesseract --version 2>&1 | head -1)"
echo "  load average: $(cut -d" " -f1-3 /proc/loadavg)"
awk -v s="$ours_s" -v p="$pages" -v r="$ours_recall" 'BEGIN { printf "  tarnix text layer (200 dpi):       %6.2f s, %.2f pages/s, words recalled %.1f%%\n", s, p / s, 100 * r }'
awk -v s="$peer_s" -v p="$pages" -v r="$peer_recall" 'BEGIN { printf "  ocrmypdf --output-type pdf:        %6.2f s, %.2f pages/s, words recalled %.1f%%\n", s, p / s, 100 * r }'
awk -v a="$ours_s" -v b="$peer_s" 'BEGIN { printf "  ratio (our pages/s / ocrmypdf pages/s): %.2f (target at least 1.5)\n", b / a }'
awk -v a="$ours_recall" -v b="$peer_recall" 'BEGIN { printf "  words recalled, ours - ocrmypdf: %+.1f points (target at least 0)\n", 100 * (a - b) }'
