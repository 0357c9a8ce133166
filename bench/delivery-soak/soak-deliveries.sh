#!/usr/bin/env bash
# Stops at random moments against documents in flight: tarnixd with five printers of its own (two saving
# documents, two saving each page as an image, one combining the jobs of each minute into one PDF) takes JOBS
# print jobs of 1 to 12 pages while the script sends it
# SIGTERM (a stop, then a start), SIGHUP (a restart in place) and SIGKILL (a crash, then a start) at random. At
# the end a last start delivers whatever the spool still holds, and the script checks that every document the
# service acknowledged was saved exactly once and whole (a document printer's file byte for byte, an images
# printer's pages each once, a combining printer's pages each once across its combined PDFs, read with
# pdftotext), that no stray or repeated page and no half-written file stays in any folder, and
# that nothing was kept as a failed save (none of these documents can fail) but a document the service was killed
# twice delivering alone, which a SIGKILL from outside cannot be told from a document that crashes it: that one
# must have left nothing in the folder and lie whole where reprint finds it. Prints its figures; exits 1 when a
# check fails.
#
#   BENCH_BUILD=build-bench bash bench/delivery-soak/soak-deliveries.sh
#
# Environment: BENCH_BUILD (the build folder with src/service/tarnixd, default build-bench; a Debug build works,
# more slowly), JOBS (default 200), SEED (default: the time). Needs root for its network namespace.
set -euo pipefail
. "$(dirname "$0")/../common.sh"
tarnixd="$build/src/service/tarnixd"
bench_built "$tarnixd"
bench_tools python3 pdftotext

bench_work soak
bench_netns tnxsoak
port=$(free_port "$ns")
ip netns exec "$ns" python3 - "$tarnixd" "$work" "$port" "${JOBS:-200}" "${SEED:-$(date +%s)}" <<'PY'
import json, os, random, signal, socket, struct, subprocess, sys, time, zlib

tarnixd, work, port, jobs, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
rng = random.Random(seed)
state = os.path.join(work, "state")
home = os.path.join(work, "home")
folders = {name: os.path.join(work, "saved", name) for name in ("doc1", "doc2", "img1", "img2", "comb")}
for folder in folders.values():
    os.makedirs(folder, exist_ok=True)
os.makedirs(state, exist_ok=True)
printers = [{"name": name, "path": "ipp/" + name, "folder": folder} for name, folder in folders.items()]
for entry in printers:
    if entry["name"].startswith("img"):
        entry.update({"save": "images", "resolution": 36})
    if entry["name"] == "comb":
        entry.update({"combineMinutes": 1})
with open(os.path.join(state, "tarnix.json"), "w") as f:
    json.dump({"version": 1, "shareMacPrinters": False, "remoteAccess": {"ipps": False}, "printers": printers}, f)
environment = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_STATE_HOME=os.path.join(home, "logs"))
for name in ("INVOCATION_ID", "XPC_SERVICE_NAME"):
    environment.pop(name, None)  # a restart in place, not an exit for a service manager
log_path = os.path.join(work, "tarnixd.out")

def pdf(marker, pages):
    objects = ["<< /Type /Catalog /Pages 2 0 R >>", "", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    kids = []
    for page in range(pages):
        number = 4 + 2 * page
        kids.append("%d 0 R" % number)
        objects.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R "
                       "/Resources << /Font << /F1 3 0 R >> >> >>" % (number + 1))
        text = "BT /F1 24 Tf 72 700 Td (%s page %d) Tj ET" % (marker, page + 1)
        objects.append("<< /Length %d >>\nstream\n%s\nendstream" % (len(text), text))
    objects[1] = "<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join(kids), pages)
    out = b"%PDF-1.4\n"
    offsets = []
    for i, body in enumerate(objects):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (i + 1, body.encode())
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return out

def attribute(tag, name, value):
    return struct.pack(">BH", tag, len(name)) + name.encode() + struct.pack(">H", len(value)) + value

def print_job(path, name, document):
    body = struct.pack(">BBHI", 2, 0, 2, 1) + b"\x01"
    body += attribute(0x47, "attributes-charset", b"utf-8")
    body += attribute(0x48, "attributes-natural-language", b"en")
    body += attribute(0x45, "printer-uri", ("ipp://127.0.0.1:%d/%s" % (port, path)).encode())
    body += attribute(0x42, "requesting-user-name", b"soak")
    body += attribute(0x42, "job-name", name.encode())
    body += attribute(0x49, "document-format", b"application/pdf")
    body += b"\x03" + document
    head = ("POST /%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/ipp\r\nContent-Length: %d\r\n"
            "Connection: close\r\n\r\n" % (path, port, len(body))).encode()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            s.sendall(head + body)
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
        split = answer.find(b"\r\n\r\n")
        if not answer.startswith(b"HTTP/1.1 200") or split < 0:
            return False
        ipp = answer[split + 4:]
        return len(ipp) >= 4 and struct.unpack(">H", ipp[2:4])[0] == 0
    except OSError:
        return False

def answers():
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            return s.recv(12).startswith(b"HTTP/1.1 ")
    except OSError:
        return False

def banners():
    try:
        with open(log_path, errors="replace") as f:
            return f.read().count("  Bonjour:  off")
    except OSError:
        return 0

def wait(condition, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return False

daemon = None
def start():
    global daemon
    before = banners()
    log = open(log_path, "ab")
    daemon = subprocess.Popen([tarnixd, "--state-dir", state, "--port", str(port), "--no-bonjour", "--no-cups"],
                              stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=environment,
                              close_fds=True)
    if not wait(lambda: banners() > before and answers(), 120):
        sys.exit("soak-deliveries: tarnixd did not start")

def spool_empty():
    spool = os.path.join(state, "spool")
    for top, _, names in os.walk(spool):
        if any(name.startswith("job-") for name in names):
            return False
    return True

start()
began = time.monotonic()
sent = {}          # marker: (printer, pages, bytes, acknowledged)
stops = {"SIGTERM": 0, "SIGHUP": 0, "SIGKILL": 0}
for number in range(jobs):
    entry = rng.choice(printers)
    pages = rng.randint(1, 12)
    marker = "soak-%05d" % number
    document = pdf(marker, pages)
    sent[marker] = (entry["name"], pages, document, print_job(entry["path"], marker, document))
    if rng.random() < 0.12:
        # A moment later, while that delivery (or the one before) may be anywhere on its way.
        time.sleep(rng.random() * 1.5)
        kind = rng.choice(["SIGTERM", "SIGHUP", "SIGKILL"])
        stops[kind] += 1
        if kind == "SIGHUP":
            before = banners()
            daemon.send_signal(signal.SIGHUP)
            if not wait(lambda: banners() > before and answers(), 180):
                sys.exit("soak-deliveries: tarnixd did not come back from a restart in place")
        else:
            daemon.send_signal(signal.SIGTERM if kind == "SIGTERM" else signal.SIGKILL)
            status = daemon.wait(120)
            if kind == "SIGTERM" and status != 0:
                print("stop ended with status %d" % status)
            start()
def combined_text():
    text = ""
    for name in sorted(os.listdir(folders["comb"])):
        if name.endswith(".pdf") and not name.startswith("."):
            text += subprocess.run(["pdftotext", os.path.join(folders["comb"], name), "-"], capture_output=True,
                                   text=True, errors="replace").stdout
    return text

def combined_all():
    text = combined_text()
    return all(marker + " page 1" in text for marker, facts in sent.items() if facts[0] == "comb" and facts[3])

# The combining printer saves a minute after its last job; its held documents have left the spool by then.
finished = wait(spool_empty, 600) and wait(combined_all, 300)
elapsed = time.monotonic() - began
daemon.send_signal(signal.SIGTERM)
daemon.wait(120)

problems = []
acknowledged = [marker for marker, facts in sent.items() if facts[3]]
saved_once = 0
names = {printer: sorted(os.listdir(folder)) for printer, folder in folders.items()}
for printer, listing in names.items():
    for name in listing:
        if name.startswith("."):
            problems.append("%s: half-written %s" % (printer, name))
        if " (" in name:
            problems.append("%s: repeated %s" % (printer, name))
# Saved names begin with the date and time of the default pattern; what follows is the job's name.
def own_part(name, marker):
    at = name.find(marker)
    rest = name[at:] if at >= 0 else ""
    return rest if rest[len(marker):len(marker) + 1] in (" ", ".") else None
# A document the service was killed twice delivering while nothing else was in flight is kept to be printed
# again: a SIGKILL from outside cannot be told from a document that crashes the service. It must have left no page
# behind and lie whole where reprint finds it.
interrupted = set()
failed_lines = []
try:
    with open(os.path.join(home, "logs", "tarnix", "jobs.jsonl"), errors="replace") as f:
        for line in f:
            if '"failed"' not in line:
                continue
            entry = json.loads(line)
            if "delivery was interrupted twice" in entry.get("message", ""):
                interrupted.add(entry.get("jobName", ""))
            else:
                failed_lines.append(line.strip()[:300])
except OSError:
    pass
kept_files = []
for top, _, files in os.walk(state):
    if os.sep + "spool" in top:
        continue
    for name in files:
        if name.endswith(".pdf"):
            with open(os.path.join(top, name), "rb") as f:
                kept_files.append(f.read())
combined = combined_text()
for marker, (printer, pages, document, ok) in sent.items():
    if printer == "comb":
        counts = [combined.count("%s page %d\n" % (marker, page)) for page in range(1, pages + 1)]
        if marker in interrupted:
            if any(counts):
                problems.append("comb: %s kept as interrupted but combined too" % marker)
            continue
        if all(count == 1 for count in counts):
            saved_once += 1
        elif ok or any(counts):
            problems.append("comb: %s pages combined %s times, expected once each" % (marker, counts))
        continue
    mine = [part for part in (own_part(name, marker) for name in names[printer]) if part]
    if marker in interrupted:
        if mine:
            problems.append("%s: %s kept as interrupted but left %s" % (printer, marker, mine))
        if document not in kept_files:
            problems.append("%s: %s kept as interrupted but not kept whole" % (printer, marker))
        continue
    if printer.startswith("doc"):
        expected = [marker + ".pdf"]
    elif pages == 1:
        expected = [marker + ".png"]
    else:
        width = len(str(pages))
        expected = ["%s - page %s.png" % (marker, str(page).zfill(width)) for page in range(1, pages + 1)]
    if sorted(mine) == sorted(expected):
        if printer.startswith("doc"):
            saved = [name for name in names[printer] if own_part(name, marker)][0]
            with open(os.path.join(folders[printer], saved), "rb") as f:
                if f.read() != document:
                    problems.append("%s: %s is not the document sent" % (printer, expected[0]))
        saved_once += 1
    elif ok or mine:
        # Unacknowledged documents may be saved (accepted just before a stop) but only ever whole.
        problems.append("%s: %s saved as %s, expected %s" % (printer, marker, mine, expected))
for line in failed_lines:
    problems.append("kept as failed: " + line)
print("seed %d: %d jobs sent, %d acknowledged, %d saved whole and once; stops: %d SIGTERM, %d SIGHUP, %d SIGKILL"
      % (seed, len(sent), len(acknowledged), saved_once, stops["SIGTERM"], stops["SIGHUP"], stops["SIGKILL"]))
print("spool %s after %.0f s; %d kept after two SIGKILLs while delivered alone; %d other failures; %d problems"
      % ("emptied" if finished else "NOT emptied", elapsed, len(interrupted), len(failed_lines), len(problems)))
for problem in problems[:40]:
    print("  " + problem)
sys.exit(0 if finished and not problems else 1)
PY
