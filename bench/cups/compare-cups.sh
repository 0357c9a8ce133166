#!/usr/bin/env bash
# 200 small PDFs printed through a shared printer to a CUPS queue, side by side in one run with the same
# documents sent straight to that queue. The same client (ipptool, one Print-Job per document, one after the
# other) sends both ways; the shared printer forwards each document inside its own request, so its answer
# comes only once CUPS has taken the job. The queue is raw and prints to /dev/null, so CUPS's own work per job
# is small and the shared printer's extra hop weighs as much as it can. Target: the shared path at least 0.8 x
# the direct documents per second. The machine's load is printed with the figures.
#
#   BENCH_BUILD=build-bench bash bench/cups/compare-cups.sh
#
# Environment: BENCH_BUILD (the Release build folder, default build-bench), DOCUMENTS (default 200), ROUNDS
# (default 3; the best round of each side counts).
set -euo pipefail
. "$(dirname "$0")/../common.sh"
server_bin=$build/bench/cups/shared_printer_server
documents=${DOCUMENTS:-200}
rounds=${ROUNDS:-3}
bench_built "$server_bin"
bench_tools cupsd lpadmin ipptool python3

bench_work cups
# --- A private cupsd with a raw queue printing to /dev/null ---
bench_cupsd bench

# --- The documents: small one-page PDFs, each with its own text, and one ipptool file printing them all ---
mkdir -p "$work/docs"
python3 - "$work/docs" "$documents" << 'PY'
import sys
folder, count = sys.argv[1], int(sys.argv[2])
for n in range(1, count + 1):
    text = f"BT /F1 24 Tf 72 700 Td (Document {n}) Tj ET".encode()
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
               b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
               b"/Resources << /Font << /F1 5 0 R >> >> >>",
               b"<< /Length " + str(len(text)).encode() + b" >>\nstream\n" + text + b"\nendstream",
               b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += f"{i} 0 obj\n".encode() + body + b"\nendobj\n"
    xref = len(out)
    out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
    for offset in offsets:
        out += f"{offset:010d} 00000 n \n".encode()
    out += f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
    open(f"{folder}/doc-{n}.pdf", "wb").write(out)
PY
{
  for n in $(seq 1 "$documents"); do
    cat << TEST
{
  NAME "Document $n"
  OPERATION Print-Job
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR language attributes-natural-language en
  ATTR uri printer-uri \$uri
  ATTR name requesting-user-name bench
  ATTR name job-name "doc-$n"
  ATTR mimeMediaType document-format application/pdf
  FILE $work/docs/doc-$n.pdf
  STATUS successful-ok
}
TEST
  done
} > "$work/print-all.test"

# --- The shared printer ---
mkfifo "$work/server.in" "$work/server.out"
"$server_bin" "$work/cups/cups.sock" bench < "$work/server.in" > "$work/server.out" 2> "$work/server.err" &
server_pid=$!
bench_at_exit 'bench_stop "$server_pid"'
exec 3> "$work/server.in"
read -r _ shared_port < "$work/server.out"

seconds() {  # seconds URI: the time ipptool takes to print every document to URI
  local start end
  start=$(date +%s.%N)
  ipptool -q -T 30 "$1" "$work/print-all.test" || { echo "compare-cups: printing to $1 failed" >&2; exit 1; }
  end=$(date +%s.%N)
  python3 -c "print(f'{$end - $start:.3f}')"
}

direct_uri="ipp://127.0.0.1:$cups_port/printers/bench"
shared_uri="ipp://127.0.0.1:$shared_port/ipp/print"
# One warm-up round each (PPD-less queue attributes, the shared printer's capabilities cache).
seconds "$direct_uri" > /dev/null
seconds "$shared_uri" > /dev/null
best_direct=
best_shared=
for round in $(seq 1 "$rounds"); do
  d=$(seconds "$direct_uri")
  s=$(seconds "$shared_uri")
  echo "round $round: direct ${d} s, shared ${s} s"
  best_direct=$(python3 -c "print(min(x for x in [${best_direct:-1e9}, $d]))")
  best_shared=$(python3 -c "print(min(x for x in [${best_shared:-1e9}, $s]))")
done

python3 - "$documents" "$best_direct" "$best_shared" "$(cut -d' ' -f1-3 /proc/loadavg)" "$(nproc)" << 'PY'
import sys
count, direct, shared, load, cores = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), sys.argv[4], sys.argv[5]
d, s = count / direct, count / shared
print(f"{count} small PDFs, best of the rounds; load {load} on {cores} cores")
print(f"  straight to the CUPS queue (ipptool):        {d:8.1f} documents/s")
print(f"  through the shared printer to the queue:     {s:8.1f} documents/s")
print(f"  ratio shared / direct: {s / d:.2f} (target at least 0.80)")
PY
