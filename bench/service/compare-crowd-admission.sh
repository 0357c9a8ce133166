#!/usr/bin/env bash
# A phone's time to print while a crowd on the LAN tries to hold every connection of the real tarnixd, and what
# the crowd costs the service. Crowds one after the other, each reconnecting at once whatever ends:
#   slow:       21 addresses x 32 connections, each sending a Print-Job body at 600 bytes a second (just above the
#               slowest pace the service takes), more than its 512 slots;
#   idle:       512 IPv6 /64s with one idle connection each;
#   readers:    21 addresses x 32 slow readers: 12 pipelined GETs of the largest icon with a receive buffer as small
#               as the system allows, never read;
#   readers512: 512 /64s with one slow reader each;
#   heads512:   512 /64s with one request head each that never ends, 20 bytes a second;
#   home64:     8 addresses of the phone's own /64 x 32 slow bodies, beside the 21 addresses x 32 of "slow".
# While each holds (PERIOD seconds, default 60), a phone sends a Print-Job of a one-page PDF every second on a new
# connection, at another address of the crowd's /24 (of the /64 for home64); its time to a successful answer is
# measured. Printed per crowd: the phone's median and longest time and its failures (target: none failed, median
# under 2 s on a quiet machine), the service's peak resident memory, open descriptors and threads while the crowd
# held, and the same 15 s after it stopped. Then a restart in place (SIGHUP) under the slow readers and under the
# slow bodies: the time until the new image's banner (target: within 10 s).
#
#   BENCH_BUILD=build-bench bash bench/service/compare-crowd-admission.sh
#
# Environment: BENCH_BUILD (the Release build folder, default build-bench), PERIOD (default 60), CROWDS (the crowds
# to run, default all: "slow idle readers readers512 heads512 home64"; the restarts run under those of "readers"
# and "slow" named). Needs root.
set -euo pipefail
. "$(dirname "$0")/../common.sh"
tarnixd=$build/src/service/tarnixd
period=${PERIOD:-60}
crowds=${CROWDS:-slow idle readers readers512 heads512 home64}
bench_built "$tarnixd"
bench_tools ip python3

bench_work crowd
bench_netns tnxcrowd
server_ns=$ns
# bench_netns's own exit step names the namespace made last.
bench_at_exit 'ip netns delete "$server_ns" 2> /dev/null'
bench_netns tnxlan
lan_ns=$ns
ulimit -n 8192

# The LAN: the service at 10.77.0.1, fd79::1 and fd7a::1, the crowds at 10.77.0.10-30, fd79:0:0:N::2 (N = 1..512,
# each its own /64) and fd7a::10-17 (one device of a home's /64), the phone at 10.77.0.3 and fd7a::3.
veth=tnxv$$
ip link add "${veth}a" address 02:77:00:00:00:0a netns "$server_ns" type veth peer name "${veth}b" \
  address 02:77:00:00:00:0b netns "$lan_ns"
ip -n "$server_ns" addr add 10.77.0.1/24 dev "${veth}a"
ip -n "$server_ns" addr add fd79::1/48 dev "${veth}a" nodad
ip -n "$server_ns" addr add fd7a::1/64 dev "${veth}a" nodad
ip -n "$server_ns" link set "${veth}a" up
ip -n "$lan_ns" link set "${veth}b" up
{
  echo "addr add 10.77.0.3/24 dev ${veth}b"
  for i in $(seq 10 30); do echo "addr add 10.77.0.$i/24 dev ${veth}b"; done
  for i in $(seq 1 512); do printf 'addr add fd79:0:0:%x::2/48 dev %sb nodad\n' "$i" "$veth"; done
  for i in 3 $(seq 10 17); do echo "addr add fd7a::$i/64 dev ${veth}b nodad"; done
} > "$work/addresses"
ip -n "$lan_ns" -batch "$work/addresses"
# The ends know each other's addresses as permanent neighbours: the kernel's neighbour tables, shared by every
# namespace, hold about a thousand learnt entries in all, and a crowd's hundreds beside anything else running would
# overflow them.
sed -e 's|^addr add \([^/]*\)/.*|neigh replace \1 lladdr 02:77:00:00:00:0b dev '"${veth}"'a nud permanent|' \
  "$work/addresses" > "$work/neighbours"
ip -n "$server_ns" -batch "$work/neighbours"
printf 'neigh replace %s lladdr 02:77:00:00:00:0a dev %sb nud permanent\n' 10.77.0.1 "$veth" fd79::1 "$veth" \
  fd7a::1 "$veth" | ip -n "$lan_ns" -batch -

mkdir -p "$work/tarnix/state" "$work/tarnix/saved"
echo '{"version": 1, "shareMacPrinters": false, "remoteAccess": {"ipps": false},
 "printers": [{"name": "Crowd", "folder": "'"$work"'/tarnix/saved"}]}' > "$work/tarnix/state/tarnix.json"
HOME=$work/tarnix XDG_DATA_HOME=$work/tarnix/data XDG_STATE_HOME=$work/tarnix/logs \
  ip netns exec "$server_ns" "$tarnixd" --state-dir "$work/tarnix/state" --port 8631 --no-bonjour --no-cups --quiet \
  > "$work/tarnix/console.txt" 2>&1 &
tarnixd_pid=$!
bench_at_exit 'bench_stop "$tarnixd_pid"'

# The clients, in Python: `crowd KIND` runs until it is killed and writes how many of its connections have been
# open for a second to the file given; `phone SECONDS SOURCE` prints every second and writes one time (ms) or
# "failed" a line; `ready` waits for the first answer.
cat > "$work/clients.py" <<'PY'
import os, select, socket, struct, sys, time

SERVER4, PORT = "10.77.0.1", 8631

def server_for(source):
    if source.startswith("fd7a:"):
        return "fd7a::1"
    return "fd79::1" if ":" in source else SERVER4

def attribute(tag, name, value):
    value = value.encode()
    return bytes([tag]) + struct.pack(">H", len(name)) + name.encode() + struct.pack(">H", len(value)) + value

def print_job(name, request_id):
    pdf = (b"%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
           b"2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
           b"3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >> endobj\n"
           b"trailer << /Root 1 0 R >>\n%%EOF\n")
    body = (b"\x02\x00\x00\x02" + struct.pack(">I", request_id) + b"\x01" +
            attribute(0x47, "attributes-charset", "utf-8") +
            attribute(0x48, "attributes-natural-language", "en") +
            attribute(0x45, "printer-uri", "ipp://10.77.0.1:8631/ipp/print") +
            attribute(0x42, "requesting-user-name", "phone") +
            attribute(0x42, "job-name", name) +
            attribute(0x49, "document-format", "application/pdf") + b"\x03" + pdf)
    return (b"POST /ipp/print HTTP/1.1\r\nHost: 10.77.0.1:8631\r\nContent-Type: application/ipp\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body)) + body

def answer(sock, limit):
    data = b""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            more = sock.recv(65536)
        except socket.timeout:
            break
        if not more:
            break
        data += more
        head, sep, rest = data.partition(b"\r\n\r\n")
        if sep:
            length = 0
            for line in head.split(b"\r\n")[1:]:
                key, _, value = line.partition(b":")
                if key.strip().lower() == b"content-length":
                    length = int(value)
            if len(rest) >= length:
                return head.split(b"\r\n")[0], rest[:length]
    return b"", b""

SLOW_BODY = b"POST /ipp/print HTTP/1.1\r\nHost: x\r\nContent-Type: application/ipp\r\nContent-Length: 100000\r\n\r\n"
SLOW_HEAD = b"POST /ipp/print HTTP/1.1\r\nHost: x\r\nX-Trickle: "
READS = b"GET /icons/tarnix-512.png HTTP/1.1\r\nHost: x\r\n\r\n" * 12

def crowd(kind, status):
    twenty_one = [("10.77.0.%d" % i, 32) for i in range(10, 31)]
    slash64s = [("fd79:0:0:%x::2" % i, 1) for i in range(1, 513)]
    plan = {"slow": (twenty_one, "body"), "idle": (slash64s, "idle"), "readers": (twenty_one, "reader"),
            "readers512": (slash64s, "reader"), "heads512": (slash64s, "head"),
            "home64": ([("fd7a::%d" % i, 32) for i in range(10, 18)] + twenty_one, "body")}
    addresses, what = plan[kind]
    sources = [source for source, count in addresses for _ in range(count)]
    pace = {"body": 600, "head": 20}.get(what, 0)
    first = {"body": SLOW_BODY, "head": SLOW_HEAD, "reader": READS}.get(what, b"")
    conns = [None] * len(sources)
    last = 0.0
    while True:
        now = time.monotonic()
        settled = 0
        for i, source in enumerate(sources):
            c = conns[i]
            if c is None:
                s = socket.socket(socket.AF_INET6 if ":" in source else socket.AF_INET, socket.SOCK_STREAM)
                try:
                    if what == "reader":
                        # Before connecting, so that the window it offers is as small as it is.
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
                    s.bind((source, 0))
                    s.connect((server_for(source), PORT))
                    s.setblocking(False)
                    if first:
                        s.send(first)
                except OSError:
                    s.close()
                    continue
                conns[i] = c = [s, now, 0]
            s, opened, sent = c
            if what == "reader":
                # Never read: the end shows only as the service's close or reset.
                poller = select.poll()
                poller.register(s, select.POLLRDHUP)
                ended = any(events & (select.POLLRDHUP | select.POLLHUP | select.POLLERR)
                            for _, events in poller.poll(0))
            else:
                try:
                    s.recv(4096)
                    ended = True
                except BlockingIOError:
                    ended = False
                except OSError:
                    ended = True
            if ended:
                s.close()
                conns[i] = None
                continue
            if now - opened >= 1:
                settled += 1
            owed = int(pace * (now - opened)) - sent
            if owed > 0:
                try:
                    c[2] += s.send((b"h" if what == "head" else b"%") * min(owed, 4096))
                except OSError:
                    pass
        if now - last >= 0.5:
            with open(status + ".tmp", "w") as out:
                out.write("%d\n" % settled)
            os.replace(status + ".tmp", status)
            last = now
        time.sleep(0.1)

def phone(seconds, source):
    until = time.monotonic() + seconds
    n = 0
    while time.monotonic() < until:
        n += 1
        began = time.monotonic()
        result = "failed"
        try:
            s = socket.create_connection((server_for(source), PORT), timeout=30, source_address=(source, 0))
            s.sendall(print_job("phone %d" % n, n))
            status, body = answer(s, 30)
            s.close()
            if status.startswith(b"HTTP/1.1 200") and body[2:4] == b"\x00\x00":
                result = "%d" % ((time.monotonic() - began) * 1000)
        except OSError:
            pass
        print(result, flush=True)
        time.sleep(max(0, began + 1 - time.monotonic()))

def ready():
    for _ in range(600):
        try:
            s = socket.create_connection((SERVER4, PORT), timeout=2)
            s.close()
            return
        except OSError:
            time.sleep(0.1)
    sys.exit("tarnixd did not answer")

if sys.argv[1] == "crowd":
    crowd(sys.argv[2], sys.argv[3])
elif sys.argv[1] == "phone":
    phone(float(sys.argv[2]), sys.argv[3])
else:
    ready()
PY
ip netns exec "$lan_ns" python3 "$work/clients.py" ready

rss_kb() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$tarnixd_pid/status"; }
fds() { ls "/proc/$tarnixd_pid/fd" | wc -l; }
threads() { ls "/proc/$tarnixd_pid/task" | wc -l; }
# Samples descriptors and threads every half second for SECONDS; prints the most of each, "descriptors threads"
# (VmHWM is read apart).
sample() {  # seconds
  local until=$((SECONDS + $1)) most=0 most_threads=0 n t
  while [ $SECONDS -lt $until ]; do
    n=$(fds)
    t=$(threads)
    [ "$n" -gt "$most" ] && most=$n
    [ "$t" -gt "$most_threads" ] && most_threads=$t
    sleep 0.5
  done
  echo "$most $most_threads"
}
# Starts crowd KIND and waits, a minute at most, until it holds what it can; sets crowd_pid and held.
start_crowd() {  # kind
  local enough=490
  case $1 in idle | readers512 | heads512) enough=400 ;; esac
  ip netns exec "$lan_ns" python3 "$work/clients.py" crowd "$1" "$work/settled" &
  crowd_pid=$!
  bench_at_exit 'bench_stop "$crowd_pid"'
  for _ in $(seq 1 120); do
    [ -f "$work/settled" ] && [ "$(cat "$work/settled")" -ge "$enough" ] && break
    sleep 0.5
  done
  held=$(cat "$work/settled" 2> /dev/null || echo 0)
}
stop_crowd() {
  bench_stop "$crowd_pid"
  rm -f "$work/settled"
}
describe() {  # kind
  case $1 in
    slow) echo "21 addresses x 32 bodies at 600 B/s" ;;
    idle) echo "512 /64s x 1 idle connection" ;;
    readers) echo "21 addresses x 32 slow readers" ;;
    readers512) echo "512 /64s x 1 slow reader" ;;
    heads512) echo "512 /64s x 1 slow head" ;;
    home64) echo "8 addresses of the phone's /64 x 32 and 21 addresses x 32 bodies at 600 B/s" ;;
  esac
}
load() { cut -d' ' -f1-3 /proc/loadavg; }

echo "tarnixd beside crowds of the LAN, $period s each (load average $(load))"
echo "before: resident $(( $(rss_kb VmRSS) / 1024 )) MB, $(fds) descriptors, $(threads) threads"
for kind in $crowds; do
  echo 5 > "/proc/$tarnixd_pid/clear_refs"
  start_crowd "$kind"
  source=10.77.0.3
  [ "$kind" = home64 ] && source=fd7a::3
  ip netns exec "$lan_ns" python3 "$work/clients.py" phone "$period" "$source" > "$work/phone-$kind" &
  phone_pid=$!
  read -r during during_threads < <(sample "$period")
  wait "$phone_pid" || true
  peak_during=$(rss_kb VmHWM)
  stop_crowd
  echo 5 > "/proc/$tarnixd_pid/clear_refs"
  read -r after after_threads < <(sample 15)
  rss_after=$(rss_kb VmRSS)
  sort -n "$work/phone-$kind" | awk -v what="$(describe "$kind")" -v held="$held" '
    /^[0-9]/ { t[n++] = $1 } /failed/ { failed++ }
    END {
      printf "%s (%d connections held): phone Print-Jobs %d, failed %d", what, held, n + failed, failed
      if (n > 0) printf ", median %d ms, longest %d ms", t[int(n / 2)], t[n - 1]
      printf "; target none failed, median under 2000 ms: %s\n", (n > 0 && t[int(n / 2)] < 2000 && failed == 0) ? "met" : "missed" }'
  echo "  service: peak resident $((peak_during / 1024)) MB, $during descriptors and $during_threads threads while it" \
       "held; 15 s after: resident $((rss_after / 1024)) MB, at most $after descriptors and $after_threads threads" \
       "(load average $(load))"
done

# A restart in place under a crowd: from the SIGHUP to the new image's banner, the same process.
banners() { grep -c '^  Bonjour:' "$work/tarnix/console.txt" || true; }
for kind in readers slow; do
  case " $crowds " in *" $kind "*) ;; *) continue ;; esac
  start_crowd "$kind"
  before=$(banners)
  began=$(date +%s%N)
  kill -HUP "$tarnixd_pid"
  back=""
  for _ in $(seq 1 1200); do
    if [ "$(banners)" -gt "$before" ]; then
      back=$(( ($(date +%s%N) - began) / 1000000 ))
      break
    fi
    sleep 0.1
  done
  if [ -z "$back" ]; then
    echo "restart in place under $(describe "$kind"): no banner within 120 s; target within 10 s missed"
  else
    echo "restart in place under $(describe "$kind") ($held connections held): the new image's banner after" \
         "$back ms; target within 10 s $([ "$back" -lt 10000 ] && echo met || echo missed) (load average $(load))"
  fi
  stop_crowd
  ip netns exec "$lan_ns" python3 "$work/clients.py" ready
done
