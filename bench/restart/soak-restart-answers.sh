#!/usr/bin/env bash
# A soak of restarts in place under traffic: tarnixd (Release build) gets SIGHUP while four uploads are under way
# (plain, chunked, two over IPPS; each had its head taken in, "100 Continue", before the signal) and new clients
# arrive every 50 ms, alternately plain and over IPPS, each sending a small Print-Job; ROUNDS times over (default
# 10). Every request must get an HTTP answer (the work asked for, or 503 with Retry-After): none reset, closed
# without an answer or refused. Every accepted document must be saved once. Prints the rounds, the requests,
# the answers by status, the failures, the time taken and the load average.
#
#   BENCH_BUILD=build-bench bash bench/restart/soak-restart-answers.sh
#
# Environment: BENCH_BUILD (the Release build folder, default build-bench), ROUNDS (default 10), TARNIXD (another
# tarnixd to run, the sanitizer build's say). Needs root (a network namespace, where tarnixd may listen on every
# address) and python3.
set -euo pipefail
. "$(dirname "$0")/../common.sh"
tarnixd=${TARNIXD:-$build/src/service/tarnixd}
bench_built "$tarnixd"
bench_tools python3
rounds=${ROUNDS:-10}

bench_work soakanswers
bench_netns tnxanswers
port=$(free_port "$ns")
mkdir -p "$work/state" "$work/saved" "$work/home"
cat > "$work/state/tarnix.json" <<JSON
{"version": 1, "shareMacPrinters": false, "remoteAccess": {"ipps": true},
 "printers": [{"name": "Soak", "folder": "$work/saved", "fileName": "{job}"}]}
JSON

HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_STATE_HOME="$work/home/logs" \
  ip netns exec "$ns" env -u INVOCATION_ID -u XPC_SERVICE_NAME "$tarnixd" --state-dir "$work/state" \
  --port "$port" --no-bonjour --no-cups > "$work/tarnixd.out" 2>&1 < /dev/null &
daemon=$!
bench_at_exit 'bench_stop "$daemon"'

ip netns exec "$ns" python3 - "$daemon" "$port" "$rounds" "$work" <<'PY'
import os, signal, socket, ssl, struct, sys, threading, time

pid, port, rounds, work = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
out = os.path.join(work, "tarnixd.out")
tls = ssl.create_default_context()
tls.check_hostname = False
tls.verify_mode = ssl.CERT_NONE

def output():
    with open(out, errors="replace") as f:
        return f.read()

def wait(condition, limit, what):
    end = time.monotonic() + limit
    while not condition():
        if time.monotonic() > end:
            sys.exit(f"restart soak: timed out waiting for {what}\n" + output()[-2000:])
        try:
            os.kill(pid, 0)
        except OSError:
            sys.exit("restart soak: tarnixd ended\n" + output()[-2000:])
        time.sleep(0.05)

def attribute(tag, name, value):
    name, value = name.encode(), value.encode()
    return struct.pack(">BH", tag, len(name)) + name + struct.pack(">H", len(value)) + value

def print_job(name, size):
    ipp = struct.pack(">BBHI", 2, 0, 2, 1) + b"\x01"
    ipp += attribute(0x47, "attributes-charset", "utf-8") + attribute(0x48, "attributes-natural-language", "en")
    ipp += attribute(0x45, "printer-uri", f"ipp://127.0.0.1:{port}/ipp/print")
    ipp += attribute(0x42, "requesting-user-name", "soak") + attribute(0x42, "job-name", name)
    ipp += attribute(0x49, "document-format", "application/pdf") + b"\x03"
    content = f"BT /F1 24 Tf 72 700 Td ({name}) Tj ET\n%" + "p" * size
    objects = ["<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
               "/Resources << /Font << /F1 5 0 R >> >> >>",
               f"<< /Length {len(content)} >>\nstream\n{content}\nendstream",
               "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    pdf, offsets = "%PDF-1.4\n", []
    for number, body in enumerate(objects, 1):
        offsets.append(len(pdf))
        pdf += f"{number} 0 obj\n{body}\nendobj\n"
    xref = len(pdf)
    pdf += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n" + "".join(f"{o:010d} 00000 n \n" for o in offsets)
    pdf += f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n"
    return ipp + pdf.encode()

def head(length, chunked, expect):
    return (f"POST /ipp/print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\n"
            + ("Expect: 100-continue\r\n" if expect else "")
            + ("Transfer-Encoding: chunked\r\n" if chunked else f"Content-Length: {length}\r\n") + "\r\n").encode()

def connect(secure):
    s = socket.create_connection(("127.0.0.1", port + (1 if secure else 0)), timeout=120)
    return tls.wrap_socket(s) if secure else s

def answer(s):
    """The status line and headers of the final answer, and its IPP status for a 200; raises when none came."""
    data = b""
    while True:
        while b"\r\n\r\n" not in data:
            more = s.recv(65536)
            if not more:
                raise ConnectionError("closed without an answer")
            data += more
        top, _, data = data.partition(b"\r\n\r\n")
        lines = top.decode(errors="replace").split("\r\n")
        status = int(lines[0].split()[1])
        if status == 100:
            continue
        headers = {l.split(":", 1)[0].strip().lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
        length = int(headers.get("content-length", "0"))
        while len(data) < length:
            more = s.recv(65536)
            if not more:
                raise ConnectionError("closed inside the answer")
            data += more
        ipp = struct.unpack(">H", data[2:4])[0] if status == 200 and length >= 8 else -1
        return status, headers, ipp

lock = threading.Lock()
heard = []  # (name, http status or 0, ipp status, retry-after present, failure)

def record(*entry):
    with lock:
        heard.append(entry)

def arrival(n):
    secure = n % 2 == 1
    name = f"new-{n}-{'ipps' if secure else 'ipp'}"
    try:
        s = connect(secure)
        body = print_job(name, 2000)
        s.sendall(head(len(body), False, False) + body)
        status, headers, ipp = answer(s)
        record(name, status, ipp, "retry-after" in headers, "")
        s.close()
    except Exception as error:  # a reset, a refusal, a close without an answer: each one a failure
        record(name, 0, -1, False, f"{type(error).__name__}: {error}")

stopping = False
clients = []
def arrivals():
    n = 0
    while not stopping:
        t = threading.Thread(target=arrival, args=(n,))
        t.start()
        clients.append(t)
        n += 1
        time.sleep(0.05)

class Upload(threading.Thread):
    def __init__(self, name, secure, chunked):
        super().__init__()
        self.name_, self.secure, self.chunked = name, secure, chunked
        self.begun, self.go = threading.Event(), threading.Event()
        self.result = None
        self.start()

    def run(self):
        try:
            body = print_job(self.name_, 384 * 1024)
            s = connect(self.secure)
            s.sendall(head(len(body), self.chunked, True))
            if not s.recv(64).startswith(b"HTTP/1.1 100"):
                raise ConnectionError("no 100 Continue")
            self.begun.set()
            self.go.wait()
            piece = len(body) // 8 + 1
            for at in range(0, len(body), piece):
                part = body[at:at + piece]
                s.sendall(b"%x\r\n%s\r\n" % (len(part), part) if self.chunked else part)
                time.sleep(0.12)
            if self.chunked:
                s.sendall(b"0\r\n\r\n")
            status, headers, ipp = answer(s)
            self.result = (self.name_, status, ipp, "retry-after" in headers, "")
        except Exception as error:
            self.result = (self.name_, 0, -1, False, f"{type(error).__name__}: {error}")
        self.begun.set()

starts = lambda: output().count("  Bonjour:  off\n")
restarts = lambda: output().count(" Restarting to apply new settings\n")
wait(lambda: starts() >= 1, 120, "the first start")
began = time.monotonic()
launcher = threading.Thread(target=arrivals)
launcher.start()
uploads = []
for round in range(rounds):
    under_way = [Upload(f"r{round}-plain", False, False), Upload(f"r{round}-chunked", False, True),
                 Upload(f"r{round}-ipps-1", True, False), Upload(f"r{round}-ipps-2", True, True)]
    for upload in under_way:
        upload.begun.wait(120)
    os.kill(pid, signal.SIGHUP)
    wait(lambda: restarts() >= round + 1, 60, "the restart line")
    for upload in under_way:
        upload.go.set()
    for upload in under_way:
        upload.join()
        uploads.append(upload.result)
    wait(lambda: starts() >= round + 2, 120, "the fresh start")
    time.sleep(1)
stopping = True
launcher.join()
for client in clients:
    client.join()
took = time.monotonic() - began

accepted = {f"{name}.pdf" for name, http, ipp, _, _ in heard + uploads if http == 200 and ipp == 0}
end = time.monotonic() + 60
while len([n for n in os.listdir(os.path.join(work, "saved")) if not n.startswith(".")]) < len(accepted):
    if time.monotonic() > end:
        break
    time.sleep(0.2)
time.sleep(1)
saved = sorted(n for n in os.listdir(os.path.join(work, "saved")) if not n.startswith("."))
failures = [entry for entry in heard + uploads if entry[1] == 0]
statuses = {}
for entry in heard + uploads:
    statuses[entry[1]] = statuses.get(entry[1], 0) + 1
no_retry = [entry for entry in heard if entry[1] == 503 and not entry[3]]
print(f"restart soak: {rounds} restarts in place under traffic, {os.cpu_count()} cores, {took:.1f} s")
print(f"  requests: {len(heard)} arrivals (one every 50 ms) and {len(uploads)} uploads under way at the signal")
print("  answers by status: " + ", ".join(f"{s}: {c}" for s, c in sorted(statuses.items()) if s != 0))
print(f"  without an answer (reset, closed or refused): {len(failures)}")
for entry in failures[:5]:
    print(f"    {entry[0]}: {entry[4]}")
print(f"  documents accepted: {len(accepted)}, files saved: {len(saved)}, each once: "
      f"{'yes' if sorted(accepted) == saved else 'no'}")
with open("/proc/loadavg") as f:
    print("  load average: " + " ".join(f.read().split()[:3]))
if failures or no_retry or sorted(accepted) != saved or any(u[1] != 200 for u in uploads):
    sys.exit("restart soak: a request went unanswered, an upload under way was not taken, or a document was "
             "lost or doubled")
PY
