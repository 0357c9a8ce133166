#!/bin/sh
# Makes the sample documents CUPS's IPP test files name, in FOLDER: three-page A4 and Letter PDFs and
# PostScript, one-page PDFs, colour and grey JPEGs, one PWG raster file (300 dpi, sRGB 8 bit) and the raster
# samples of ipp-everywhere.test that the test printer takes. Every other FILE that ipp-everywhere.test names
# (its other raster samples) becomes an empty placeholder: ipptool reads each FILE while it parses the test
# file, before it decides to skip the tests that use it.
#
#   make-documents.sh FOLDER [TEST-FILE...]
set -eu
folder=$1
shift
mkdir -p "$folder"
cd "$folder"

cat > mkdoc.ps <<'PS'
%!PS-Adobe-3.0
/W currentpagedevice /PageSize get 0 get def
/H currentpagedevice /PageSize get 1 get def
1 1 3 {
  /pg exch def
  /Helvetica-Bold findfont 28 scalefont setfont
  72 H 100 sub moveto (Test document page ) show pg 3 string cvs show
  /Times-Roman findfont 12 scalefont setfont
  0 1 30 { /i exch def 72 H 140 sub i 16 mul sub moveto (The quick brown fox jumps over the lazy dog. Line ) show i 3 string cvs show } for
  1 0 0 setrgbcolor 72 120 100 100 rectfill  0 1 0 setrgbcolor 192 120 100 100 rectfill  0 0 1 setrgbcolor 312 120 100 100 rectfill
  0 setgray 2 setlinewidth 36 36 W 72 sub H 72 sub rectstroke
  showpage
} for
PS

gs_run() { gs -q -dSAFER -dBATCH -dNOPAUSE "$@" >/dev/null 2>&1; }
# Independent runs go in parallel; each later group reads what the earlier one wrote.
gs_run -sPAPERSIZE=a4 -sDEVICE=pdfwrite -o document-a4.pdf mkdoc.ps &
gs_run -sPAPERSIZE=letter -sDEVICE=pdfwrite -o document-letter.pdf mkdoc.ps &
gs_run -sPAPERSIZE=a4 -sDEVICE=ps2write -o document-a4.ps mkdoc.ps &
gs_run -sPAPERSIZE=letter -sDEVICE=ps2write -o document-letter.ps mkdoc.ps &
wait
gs_run -dFirstPage=1 -dLastPage=1 -r100 -sDEVICE=jpeg -o color.jpg document-a4.pdf &
gs_run -dFirstPage=1 -dLastPage=1 -r100 -sDEVICE=jpeggray -o gray.jpg document-a4.pdf &
gs_run -dFirstPage=1 -dLastPage=1 -sDEVICE=pdfwrite -o onepage-a4.pdf document-a4.pdf &
gs_run -dFirstPage=1 -dLastPage=1 -sDEVICE=pdfwrite -o onepage-letter.pdf document-letter.pdf &
gs_run -r300 -sDEVICE=pwgraster -dcupsColorSpace=19 -dcupsBitsPerColor=8 -o document-a4-srgb-8-300dpi.pwg \
  document-a4.pdf &
wait

# One mkdir and one touch for all placeholders: a process per file costs seconds on a busy machine.
if [ $# -gt 0 ]; then
  grep -hoE '^[[:space:]]*FILE[[:space:]]+[^$[:space:]]+' "$@" | awk '{print $2}' | sort -u > placeholders.txt
  awk -F/ 'NF > 1 { sub("/[^/]*$", ""); print }' placeholders.txt | sort -u | xargs -r mkdir -p
  # The raster samples in the resolution and colour spaces the test printer lists (300 dpi; black_1, sgray_8,
  # srgb_8) are real PWG raster, since the suite prints them. A sample named after a JPEG is the first page
  # fitted to 4x6 inches; the others are the PDF of the same name.
  grep -E '^pwg-raster-samples-300dpi/(black-1|sgray-8|srgb-8)/' placeholders.txt > samples.txt || true
  while read -r sample; do
    base=${sample##*/}
    base=${base%-300dpi.pwg}
    case $base in
      *-black-1) type=black-1; space=3; bits=1 ;;
      *-sgray-8) type=sgray-8; space=18; bits=8 ;;
      *) type=srgb-8; space=19; bits=8 ;;
    esac
    source=${base%-"$type"}
    case $source in
      *.jpg-4x6) set -- -dDEVICEWIDTHPOINTS=288 -dDEVICEHEIGHTPOINTS=432 -dFIXEDMEDIA -dPDFFitPage onepage-a4.pdf ;;
      *) set -- "$source.pdf" ;;
    esac
    gs_run -r300 -sDEVICE=pwgraster -dcupsColorSpace=$space -dcupsBitsPerColor=$bits -o "$sample" "$@" &
  done < samples.txt
  wait
  while read -r file; do [ -e "$file" ] || echo "$file"; done < placeholders.txt | xargs -r touch
fi

for made in document-a4.pdf document-letter.pdf document-a4.ps color.jpg gray.jpg document-a4-srgb-8-300dpi.pwg; do
  if [ ! -s "$made" ]; then
    echo "make-documents: Ghostscript did not make $made" >&2
    exit 1
  fi
done
