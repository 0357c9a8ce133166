#!/usr/bin/env bash
# Memory of the test printer server while clients upload large documents at once: CLIENTS connections each send
# one Print-Job of a SIZE_MB megabyte PDF to the server (the same code the integration tests serve ipptool with)
# without a spool, so every document is delivered inside its request. Prints the server's resident memory
# before and at its peak, and judges the target: a peak of at most 1.3 x (CLIENTS x SIZE_MB) + 100 MB, that is
# one copy of each document in memory and little else.
#
#   BENCH_BUILD=build-bench bash bench/upload/compare-upload-memory.sh
#
# Environment: BENCH_BUILD (the Release build folder, default build-bench), CLIENTS (default 8), SIZE_MB
# (default 100).
set -euo pipefail
. "$(dirname "$0")/../common.sh"
server_bin=$build/bench/ipp/ipp_test_server
clients=${CLIENTS:-8}
size_mb=${SIZE_MB:-100}
bench_built "$server_bin"

bench_work upload

# One request body: a Print-Job header and a one-page PDF whose page is an uncompressed image of SIZE_MB MB.
python3 - "$work/request.ipp" "$size_mb" <<'PY'
import struct, sys
path, size_mb = sys.argv[1], int(sys.argv[2])
def attribute(tag, name, value):
    value = value.encode()
    return bytes([tag]) + struct.pack(">H", len(name)) + name.encode() + struct.pack(">H", len(value)) + value
header = (b"\x02\x00\x00\x02" + struct.pack(">I", 1) + b"\x01" +
          attribute(0x47, "attributes-charset", "utf-8") +
          attribute(0x48, "attributes-natural-language", "en") +
          attribute(0x45, "printer-uri", "ipp://127.0.0.1/ipp/print") +
          attribute(0x42, "requesting-user-name", "bench") +
          attribute(0x42, "job-name", "large upload") +
          attribute(0x49, "document-format", "application/pdf") + b"\x03")
side = int((size_mb * 1000 * 1000 / 3) ** 0.5)
pixels = side * side * 3
content = b"q 612 0 0 792 0 0 cm /Im0 Do Q\n"
objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
           b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
           b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im0 5 0 R >> >> "
           b"/Contents 4 0 R >>",
           b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
           None]
with open(path, "wb") as out:
    out.write(header)
    start = out.tell()
    out.write(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(out.tell() - start)
        out.write(b"%d 0 obj\n" % number)
        if body is None:
            out.write(b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
                      b"/BitsPerComponent 8 /Length %d >>\nstream\n" % (side, side, pixels))
            row = bytes((x * 7) & 0xFF for x in range(side * 3))
            for _ in range(side):
                out.write(row)
            out.write(b"\nendstream")
        else:
            out.write(body)
        out.write(b"\nendobj\n")
    xref = out.tell() - start
    out.write(b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1))
    for offset in offsets:
        out.write(b"%010d 00000 n \n" % offset)
    out.write(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref))
PY
body_bytes=$(stat -c %s "$work/request.ipp")

mkfifo "$work/server.out"
"$server_bin" --folder "$work/saved" > "$work/server.out" 2> "$work/server.err" &
server_pid=$!
bench_at_exit 'bench_stop "$server_pid"'
read -r _ port < "$work/server.out"
rss_kb() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$server_pid/status"; }
before=$(rss_kb VmRSS)

# All clients connect first and then send at once, each streaming the body from the file.
python3 - "$port" "$work/request.ipp" "$clients" <<'PY'
import http.client, os, sys, threading
port, path, clients = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
size = os.path.getsize(path)
start = threading.Barrier(clients)
failures = []
def upload():
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    connection.connect()
    start.wait()
    with open(path, "rb") as body:
        connection.request("POST", "/ipp/print", body=body,
                           headers={"Content-Type": "application/ipp", "Content-Length": str(size)})
    answer = connection.getresponse()
    data = answer.read()
    # HTTP 200 and IPP status successful-ok (bytes 2 and 3 of the answer).
    if answer.status != 200 or len(data) < 4 or data[2:4] != b"\x00\x00":
        failures.append((answer.status, data[:8].hex()))
threads = [threading.Thread(target=upload) for _ in range(clients)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
if failures:
    sys.exit("compare-upload-memory: uploads failed: %r" % failures)
PY
peak=$(rss_kb VmHWM)
saved=$(find "$work/saved" -type f | wc -l)
[ "$saved" -eq "$clients" ] || { echo "compare-upload-memory: $saved of $clients documents were saved" >&2; exit 1; }

echo "Print-Job uploads at once to the test printer server without a spool (load average $(cut -d' ' -f1-3 /proc/loadavg))"
awk -v c="$clients" -v b="$body_bytes" -v r0="$before" -v p="$peak" 'BEGIN {
  docs = c * b / 1e6; limit = 1.3 * docs + 100
  printf "clients %d, request body %.1f MB each, %.1f MB in all\n", c, b / 1e6, docs
  printf "server resident memory: %.1f MB before, %.1f MB at its peak (%.2f x the documents)\n", r0 * 1024 / 1e6,
         p * 1024 / 1e6, p * 1024 / 1e6 / docs
  if (p * 1024 / 1e6 <= limit) printf "target met: peak at most 1.3 x %.1f MB + 100 MB = %.1f MB\n", docs, limit
  else printf "target missed: peak above 1.3 x %.1f MB + 100 MB = %.1f MB\n", docs, limit }'
