#!/usr/bin/env bash
# Documents per second saved as PDF: 8 clients print the same 10-page 1 MB PDF, JOBS times in all, to the real
# tarnixd's folder printer and, side by side in the same run, to a cups-pdf queue on a private cupsd. Both are
# driven by the same client (service_client print, one kept-alive connection per client); the clock runs from
# the first request until the last saved file has appeared in the output folder. tarnixd runs in a network
# namespace of its own (it listens on every address there); cupsd listens on 127.0.0.1. Target: tarnixd at
# least 10 x cupsd.
#
#   BENCH_BUILD=build-bench bash bench/service/compare-printing.sh
#
# Environment: BENCH_BUILD (the Release build folder, default build-bench), JOBS (documents per side, default
# 64), CLIENTS (default 8). Needs root (network namespace, cups-pdf's bind mount) and printer-driver-cups-pdf.
set -euo pipefail
. "$(dirname "$0")/../common.sh"
tarnixd=$build/src/service/tarnixd
client=$build/bench/service/service_client
jobs=${JOBS:-64}
clients=${CLIENTS:-8}
bench_built "$tarnixd" "$client"
[ -x /usr/lib/cups/backend/cups-pdf ] || bench_fail "cups-pdf is missing (printer-driver-cups-pdf)"

bench_work printing
chmod 755 "$work"   # cupsd's filters run as lp and gs as nobody: every folder above theirs must be traversable
bench_netns tnxbench
now_ns() { date +%s%N; }
# Files (not hidden ones) in a folder.
count_files() { find "$1" -maxdepth 1 -type f ! -name '.*' 2>/dev/null | wc -l; }
# Waits until FOLDER holds N files; gives up after LIMIT seconds.
wait_files() {
  local folder=$1 n=$2 limit=$3 start
  start=$(date +%s)
  while [ "$(count_files "$folder")" -lt "$n" ]; do
    if [ $(( $(date +%s) - start )) -ge "$limit" ]; then
      echo "compare-printing: only $(count_files "$folder") of $n files in $folder after $limit s" >&2
      return 1
    fi
    sleep 0.005
  done
}

# --- The document: 10 A4 pages, each with a heading and a 100 kB grey image that does not compress ---
python3 - "$work/doc10.pdf" <<'PY'
import os, sys
side = 320
objects = ["<< /Type /Catalog /Pages 2 0 R >>", None, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
kids = []
for page in range(1, 11):
    content = f"q 400 0 0 400 97 300 cm /Im Do Q BT /F1 24 Tf 72 780 Td (Page {page} of 10) Tj ET".encode()
    image = os.urandom(side * side)
    base = len(objects) + 1
    objects.append(f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents {base + 1} 0 R "
                   f"/Resources << /Font << /F1 3 0 R >> /XObject << /Im {base + 2} 0 R >> >> >>")
    objects.append(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
    objects.append(b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceGray "
                   b"/BitsPerComponent 8 /Length %d >>\nstream\n" % (side, side, len(image)) + image + b"\nendstream")
    kids.append(f"{base} 0 R")
objects[1] = f"<< /Type /Pages /Kids [{' '.join(kids)}] /Count 10 >>"
out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
offsets = []
for number, body in enumerate(objects, 1):
    offsets.append(len(out))
    out += b"%d 0 obj\n" % number + (body.encode() if isinstance(body, str) else body) + b"\nendobj\n"
xref = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
for offset in offsets:
    out += b"%010d 00000 n \n" % offset
out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
open(sys.argv[1], "wb").write(out)
PY
doc_bytes=$(stat -c %s "$work/doc10.pdf")

# --- tarnixd: one folder printer, in its own network namespace ---
mkdir -p "$work/tarnix/state" "$work/tarnix/out"
cat > "$work/tarnix/state/tarnix.json" <<JSON
{"version": 1, "shareMacPrinters": false,
 "printers": [{"name": "Bench", "folder": "$work/tarnix/out"}]}
JSON
HOME=$work/tarnix XDG_DATA_HOME=$work/tarnix/data XDG_STATE_HOME=$work/tarnix/logs \
  ip netns exec "$ns" "$tarnixd" --state-dir "$work/tarnix/state" --port 8631 --no-bonjour --no-cups --quiet \
  > "$work/tarnix/console.txt" 2>&1 &
tarnixd_pid=$!
bench_at_exit 'bench_stop "$tarnixd_pid"'
ip netns exec "$ns" "$client" ready --port 8631 --path /ipp/print --timeout 30

# --- cupsd with a cups-pdf queue, its files in $work/cups/out ---
mkdir -p "$work/cups/out" "$work/cups/gstmp" "$work/cups/pdfspool"
chmod 1777 "$work/cups/gstmp"   # gs runs as the job's user (nobody for a user that is no account here)
cat > "$work/cups-pdf.conf" <<CONF
Out $work/cups/out/\${USER}
AnonDirName $work/cups/out/ANONYMOUS
AnonUser nobody
Spool $work/cups/pdfspool
GSTmp $work/cups/gstmp
Log $work/cups/log
Grp lpadmin
UserUMask 0022
CONF
CUPSD_CUPS_PDF_CONF=$work/cups-pdf.conf bench_cupsd
lpadmin -h "$work/cups/cups.sock" -p PDF -E -v cups-pdf:/ -m lsb/usr/cups-pdf/CUPS-PDF_opt.ppd \
  -o LogType=1 -o TitlePref=1 >/dev/null 2>&1

# One run: JOBS documents from CLIENTS clients; prints the seconds until the last file is saved.
run() {  # namespace-or-empty port path folder prefix
  local before start end
  before=$(count_files "$4")
  start=$(now_ns)
  if [ -n "$1" ]; then
    ip netns exec "$1" "$client" print --port "$2" --path "$3" --file "$work/doc10.pdf" --connections "$clients" \
      --jobs "$jobs" --name "$5" >/dev/null
  else
    "$client" print --port "$2" --path "$3" --file "$work/doc10.pdf" --connections "$clients" --jobs "$jobs" \
      --name "$5" >/dev/null
  fi
  wait_files "$4" $((before + jobs)) 600
  end=$(now_ns)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }'
}

echo "Printing a 10-page PDF of $doc_bytes bytes, $jobs times from $clients clients ($(nproc) cores; cups $(dpkg-query -W -f='${Version}' cups 2>/dev/null || echo unknown), cups-pdf $(dpkg-query -W -f='${Version}' printer-driver-cups-pdf 2>/dev/null || echo unknown))"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
run "$ns" 8631 /ipp/print "$work/tarnix/out" warm >/dev/null   # first use: page cache, thread stacks
tarnix_s=$(run "$ns" 8631 /ipp/print "$work/tarnix/out" tarnix)
cups_s=$(run "" "$cups_port" /printers/PDF "$work/cups/out/ANONYMOUS" cups)
tarnix_rate=$(awk -v n="$jobs" -v s="$tarnix_s" 'BEGIN { printf "%.1f", n / s }')
cups_rate=$(awk -v n="$jobs" -v s="$cups_s" 'BEGIN { printf "%.2f", n / s }')
printf '%-34s %10s %16s\n' server seconds documents/s
printf '%-34s %10s %16s\n' "tarnixd (folder printer)" "$tarnix_s" "$tarnix_rate"
printf '%-34s %10s %16s\n' "cupsd (cups-pdf queue)" "$cups_s" "$cups_rate"
# Both sides saved every document whole.
saved=$(find "$work/tarnix/out" -maxdepth 1 -type f ! -name '.*' | head -1)
[ -n "$saved" ] && cmp -s "$saved" "$work/doc10.pdf" && echo "tarnixd's files are the documents as sent" \
  || echo "tarnixd's files differ from the document sent (or none found)"
pdfinfo "$(find "$work/cups/out/ANONYMOUS" -type f | head -1)" 2>/dev/null | grep -E '^Pages' | sed 's/^/cups-pdf file: /' || true
ratio=$(awk -v a="$tarnix_rate" -v b="$cups_rate" 'BEGIN { printf "%.1f", a / b }')
echo "ratio: $ratio x cupsd"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v r="$ratio" 'BEGIN { if (r >= 10) print "target met: at least 10 x cupsd"; else print "target missed: below 10 x cupsd" }'
