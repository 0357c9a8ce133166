#!/usr/bin/env python3
# watch_browse.py ours|peer COUNT TIMEOUT [LOAD HOLD]: starts avahi-browse on _ipp._tcp and _ipps._tcp, then the
# side under test (ours: LOAD COUNT HOLD, the service's advertiser in one process; peer: one avahi-publish
# process per record), and prints one line of figures: the seconds until both browsers list COUNT services,
# the bus connections (counted while the side runs) and memory the side uses, avahi-daemon's memory, and (ours) what the advertiser reports.
import os, select, subprocess, sys, time

mode, count, timeout = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
types = ["_ipp._tcp", "_ipps._tcp"]
browsers = {t: subprocess.Popen(["avahi-browse", "-p", "-k", t], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            for t in types}
pending = {t: b"" for t in types}
seen = {t: set() for t in types}
time.sleep(1.5)  # both browsers are connected and have seen whatever was there before

def rss_kb(pid, field="VmRSS"):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0

start = time.monotonic()
if mode == "ours":
    side = [subprocess.Popen([sys.argv[4], str(count), sys.argv[5]], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)]
else:
    side = []
    for i in range(1, count + 1):
        for t, port, extra in (("_ipp._tcp", 8631, []), ("_ipps._tcp", 8632, ["TLS=1.2"])):
            side.append(subprocess.Popen(
                ["avahi-publish", "-s", "--subtype", "_universal._sub." + t, "--subtype", "_print._sub." + t,
                 f"Bench Printer {i:03d}", t, str(port), "txtvers=1", "qtotal=1", f"rp=ipp/bench/{i:03d}",
                 "ty=Tarnix Virtual Printer", "note=Bench room", "product=(Tarnix Virtual Printer)",
                 "pdl=application/pdf,image/urf,image/jpeg,image/pwg-raster", "Color=T", "Duplex=F",
                 "URF=CP1,IS1,MT1-2-3-5-12,OB10,PQ4,RS300,SRGB24,V1.4,W8", "UUID=00000000-0000-4000-8000-%012d" % i,
                 "kind=document,envelope,photo", "PaperMax=legal-A4", "mopria-certified=2.0"] + extra,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

fds = {browsers[t].stdout.fileno(): t for t in types}
elapsed = None
while time.monotonic() - start < timeout:
    ready, _, _ = select.select(list(fds), [], [], 0.05)
    for fd in ready:
        t = fds[fd]
        pending[t] += os.read(fd, 65536)
        *lines, pending[t] = pending[t].split(b"\n")
        for line in lines:
            parts = line.decode(errors="replace").split(";")
            if len(parts) >= 5 and parts[0] == "+":
                seen[t].add(parts[3])
            elif len(parts) >= 5 and parts[0] == "-":
                seen[t].discard(parts[3])
    if elapsed is None and all(len(seen[t]) >= count for t in types):
        elapsed = time.monotonic() - start
        break

pids = {p.pid for p in side}
out = subprocess.run(["busctl", "--system", "list", "--unique", "--no-legend", "--no-pager"], capture_output=True,
                     text=True).stdout.splitlines()
connections = sum(1 for line in out if len(line.split()) > 1 and line.split()[1].isdigit() and int(line.split()[1]) in pids)
rss = sum(rss_kb(pid) for pid in pids)
threads = sum(rss_kb(pid, "Threads") for pid in pids)
avahi = rss_kb(int(os.environ.get("AVAHI_PID", "0")))
figures = (f"seconds={elapsed:.2f}" if elapsed is not None else "seconds=none") + \
          f" ipp={len(seen['_ipp._tcp'])} ipps={len(seen['_ipps._tcp'])} connections={connections}" \
          f" bus_total={len(out)} rss_kb={rss} threads={threads} avahi_rss_kb={avahi}"
if mode == "ours":
    result, errors = side[0].communicate(timeout=timeout + 120)
    figures += " " + " ".join(line for line in result.splitlines())
    failures = [line for line in errors.splitlines() if "could not advertise" in line]
    if failures:
        figures += "\nfirst failure (%d in all): %s" % (len(failures), failures[0])
else:
    for p in side:
        p.terminate()
    for p in side:
        p.wait()
for b in browsers.values():
    b.terminate()
    b.wait()
print(figures, flush=True)
