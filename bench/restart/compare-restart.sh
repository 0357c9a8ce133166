#!/usr/bin/env bash
# How long a restart for new settings takes: tarnixd (Release build) restarting in place on SIGHUP against a
# private cupsd reloading its configuration on SIGHUP, both on 127.0.0.1, side by side in one run. Each is
# timed from the signal until its fresh start has announced itself (tarnixd's banner, cupsd's "Full reload
# complete.") and a GET / is answered again. Prints each side's median and worst over RUNS restarts, the ratio,
# and tarnixd's open descriptors before and after (they must be equal). Target: tarnixd back within 1 s.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BENCH_BUILD:-build-bench}
tarnixd="$build/src/service/tarnixd"
[ -x "$tarnixd" ] || { echo "restart bench: $tarnixd is not built" >&2; exit 1; }
command -v cupsd >/dev/null || [ -x /usr/sbin/cupsd ] || { echo "restart bench: cupsd is missing" >&2; exit 1; }

work=$(mktemp -d /tmp/tarnix-bench-restart.XXXXXX)
chmod 755 "$work"  # cupsd's helpers run as lp and must reach its folders
ours_pid=
cupsd_pid=
cleanup() {
  [ -n "$ours_pid" ] && kill "$ours_pid" 2>/dev/null && wait "$ours_pid" 2>/dev/null || true
  if [ -n "$cupsd_pid" ] && kill "$cupsd_pid" 2>/dev/null; then
    for _ in $(seq 1 200); do
      state=$(ps -o stat= -p "$cupsd_pid" 2>/dev/null || true)
      case $state in ""|Z*) break ;; esac
      sleep 0.025
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

cups_port=$(free_port)
CUPSD_LOG_LEVEL=info bash "$root/tests/integration/ipp/private-cupsd.sh" "$work/cups" "$cups_port" >&2
cupsd_pid=$(cat "$work/cups/pid")

port=$(free_port)
HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_STATE_HOME="$work/home/logs" \
  "$tarnixd" --state-dir "$work/state" --port "$port" --no-bonjour --no-cups > "$work/tarnixd.out" 2>&1 &
ours_pid=$!

python3 - "$ours_pid" "$work/tarnixd.out" "$port" "$cupsd_pid" "$work/cups/log/error_log" "$cups_port" "${RUNS:-10}" <<'PY'
import os, signal, socket, statistics, sys, time

ours_pid, ours_log, ours_port, cups_pid, cups_log, cups_port, runs = sys.argv[1:]
ours_pid, ours_port, cups_pid, cups_port, runs = int(ours_pid), int(ours_port), int(cups_pid), int(cups_port), int(runs)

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
print(f"tarnixd back within 1 s: {'yes' if max(ours) < 1 else 'no'} ({runs} restarts, same process id {ours_pid})")
print(f"tarnixd descriptors: {fds_before} before, {fds_after} after")
PY
