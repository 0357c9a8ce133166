#!/usr/bin/env bash
# How long a restart for new settings takes: tarnixd (Release build) restarting in place on SIGHUP against a
# private cupsd reloading its configuration on SIGHUP, side by side in one run. Each is timed from the signal
# until its fresh start has announced itself (tarnixd's banner, cupsd's "Full reload complete.") and a GET / is
# answered again. Prints each side's median and worst over RUNS restarts, the ratio, and tarnixd's open
# descriptors before the first restart and after the last (they must be equal). Target: tarnixd back within 1 s.
# Both run in a network namespace of their own, where tarnixd may listen on every address; tarnixd is started by
# the timing script with nothing open but its standard streams, so that its descriptors are its own.
#
#   BENCH_BUILD=build-bench bash bench/restart/compare-restart.sh
#
# Environment: BENCH_BUILD (the Release build folder, default build-bench), RUNS (default 10). Needs root.
set -euo pipefail
. "$(dirname "$0")/../common.sh"
tarnixd="$build/src/service/tarnixd"
bench_built "$tarnixd"
bench_tools cupsd

bench_work restart
bench_netns tnxrestart
# Inside the namespace every port is free; the script still asks, as everywhere else.
CUPSD_LOG_LEVEL=info bench_cupsd --netns

port=$(free_port "$ns")
ip netns exec "$ns" python3 - "$tarnixd" "$work" "$port" "$cupsd_pid" "$work/cups/log/error_log" "$cups_port" \
  "${RUNS:-10}" <<'PY'
import os, signal, socket, statistics, subprocess, sys, time

tarnixd, work, ours_port, cups_pid, cups_log, cups_port, runs = sys.argv[1:]
ours_port, cups_pid, cups_port, runs = int(ours_port), int(cups_pid), int(cups_port), int(runs)

# Only the standard streams are passed on (close_fds), as a service manager starts it.
ours_log = os.path.join(work, "tarnixd.out")
home = os.path.join(work, "home")
environment = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_STATE_HOME=os.path.join(home, "logs"))
for name in ("INVOCATION_ID", "XPC_SERVICE_NAME"):
    environment.pop(name, None)  # a service manager's restart is an exit, not a restart in place
with open(ours_log, "wb") as log:
    daemon = subprocess.Popen([tarnixd, "--state-dir", os.path.join(work, "state"), "--port", str(ours_port),
                               "--no-bonjour", "--no-cups"], stdin=subprocess.DEVNULL, stdout=log,
                              stderr=subprocess.STDOUT, env=environment, close_fds=True)
ours_pid = daemon.pid

def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            return s.recv(12).startswith(b"HTTP/1.1 ")
    except OSError:
        return False

def count(path, marker):
    try:
        with open(path, errors="replace") as f:
            return f.read().count(marker)
    except OSError:
        return 0

def wait(condition, limit=60):
    end = time.monotonic() + limit
    while not condition():
        if time.monotonic() > end:
            sys.exit("restart bench: timed out")
        time.sleep(0.002)

def restart(pid, log, marker, port):
    before = count(log, marker)
    start = time.perf_counter()
    os.kill(pid, signal.SIGHUP)
    wait(lambda: count(log, marker) > before)
    wait(lambda: answers(port))
    return time.perf_counter() - start

def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))

try:
    wait(lambda: answers(ours_port) and answers(cups_port))
    time.sleep(0.5)
    fds_before = descriptors(ours_pid)
    ours, theirs = [], []
    for _ in range(runs):
        ours.append(restart(ours_pid, ours_log, "Tarnix service, started ", ours_port))
        theirs.append(restart(cups_pid, cups_log, "Full reload complete.", cups_port))
    time.sleep(0.5)
    fds_after = descriptors(ours_pid)
    print(f"{'restart for new settings':26} {'median ms':>10} {'worst ms':>10}")
    print(f"{'tarnixd (in place)':26} {statistics.median(ours) * 1000:10.1f} {max(ours) * 1000:10.1f}")
    print(f"{'cupsd (SIGHUP reload)':26} {statistics.median(theirs) * 1000:10.1f} {max(theirs) * 1000:10.1f}")
    print(f"ratio, median: tarnixd takes {statistics.median(ours) / statistics.median(theirs):.2f} x cupsd's time")
    alive = "the same process throughout" if daemon.poll() is None else "the process ended"
    print(f"tarnixd back within 1 s: {'yes' if max(ours) < 1 else 'no'} ({runs} restarts, pid {ours_pid}, {alive})")
    print(f"tarnixd descriptors: {fds_before} before, {fds_after} after")
finally:
    daemon.terminate()
    daemon.wait(timeout=30)
PY
