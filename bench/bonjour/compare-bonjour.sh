#!/usr/bin/env bash
# Advertises 100 printers with their IPPS twins (200 registrations) with the service's advertiser and, side by
# side, with 200 avahi-publish processes, each against a fresh avahi-daemon on a private system bus in a
# network namespace of its own. Prints the seconds until avahi-browse lists every record, the bus connections
# and memory each side uses and the ratio; then raises the count until the bus's per-user connection limit
# (256 by default) stops registrations, and says how many printers fit and what the service does beyond.
set -euo pipefail
. "$(dirname "$0")/../common.sh"
load="$build/bench/bonjour/tarnix-bonjour-load"
here=$(cd "$(dirname "$0")" && pwd)
bench_built "$load"
bench_tools avahi-daemon avahi-browse avahi-publish dbus-daemon busctl ip
count=${BONJOUR_PRINTERS:-100}
bench_work bonjour
bench_netns tarnix-bjbench-
bus_pid=""; avahi_pid=""
bench_at_exit 'bench_stop "$bus_pid"'
bench_at_exit 'bench_stop "$avahi_pid"'

sed -e "s#<listen>unix:path=/run/dbus/system_bus_socket</listen>#<listen>unix:path=$work/bus</listen>#" \
    -e 's#<pidfile>/run/dbus/pid</pidfile>##' -e 's#<user>messagebus</user>##' -e 's#<fork/>##' -e 's#<syslog/>##' \
    -e 's#<includedir>system.d</includedir>#<includedir>/usr/share/dbus-1/system.d</includedir>#' \
    /usr/share/dbus-1/system.conf > "$work/dbus.conf"
dbus-daemon --config-file="$work/dbus.conf" --nofork --nopidfile > "$work/dbus.log" 2>&1 &
bus_pid=$!
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/bus"
for _ in $(seq 100); do [ -S "$work/bus" ] && break; sleep 0.05; done
cat > "$work/avahi.conf" <<'CONF'
[server]
host-name=bench-host
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
mkdir -p /run/avahi-daemon
start_avahi() {
  : > "$work/avahi.log"
  ip netns exec "$ns" sh -c "mount -t tmpfs tmpfs /run/avahi-daemon && exec avahi-daemon -f $work/avahi.conf --no-drop-root --no-chroot --no-rlimits" \
    > "$work/avahi.log" 2>&1 &
  avahi_pid=$!
  for _ in $(seq 200); do grep -q 'Server startup complete' "$work/avahi.log" && return 0; sleep 0.05; done
  echo "bonjour bench: avahi-daemon did not start" >&2; cat "$work/avahi.log" >&2; exit 1
}
stop_avahi() { kill "$avahi_pid"; wait "$avahi_pid" 2>/dev/null || true; avahi_pid=""; }
field() { tr ' ' '\n' <<<"$2" | awk -F= -v k="$1" '$1 == k { print $2 }'; }

start_avahi
ours=$(AVAHI_PID=$avahi_pid python3 "$here/watch_browse.py" ours "$count" 60 "$load" 8)
stop_avahi; start_avahi
peer=$(AVAHI_PID=$avahi_pid python3 "$here/watch_browse.py" peer "$count" 60)
stop_avahi; start_avahi
limit_count=${BONJOUR_LIMIT_PRINTERS:-140}
# Held longer than the watch, so that what is registered is still there when it is counted; at the limit the
# bus refuses busctl too, so the count of connections may read 0 there.
limit=$(AVAHI_PID=$avahi_pid python3 "$here/watch_browse.py" ours "$limit_count" 12 "$load" 20)

echo "Bonjour: $count printers with IPPS ($((2 * count)) registrations), fresh avahi-daemon each, loopback namespace"
printf '  %-28s %10s %12s %10s %8s %14s\n' side "seconds" "connections" "RSS MiB" threads "avahi RSS MiB"
for side in ours peer; do
  line=${!side}
  label=$([ "$side" = ours ] && echo "tarnix advertiser" || echo "avahi-publish x $((2 * count))")
  printf '  %-28s %10s %12s %10.1f %8s %14.1f\n' "$label" "$(field seconds "$line")" "$(field connections "$line")" \
    "$(echo "$(field rss_kb "$line") / 1024" | bc -l)" "$(field threads "$line")" \
    "$(echo "$(field avahi_rss_kb "$line") / 1024" | bc -l)"
done
echo "  advertiser: $(field calls "$ours") ms in advertise calls; registered=$(field registered "$ours") lost=$(field lost "$ours") failed=$(field failed "$ours") after 8 s"
ours_s=$(field seconds "$ours"); peer_s=$(field seconds "$peer")
if [ "$ours_s" != none ] && [ "$peer_s" != none ]; then
  echo "  time ratio (avahi-publish / tarnix): $(printf '%.2f' "$(echo "$peer_s / $ours_s" | bc -l)")   target: tarnix under 5 s, none lost"
fi
echo "Per-user bus limit: $limit_count printers ($((2 * limit_count)) registrations) from one process"
first=$(head -1 <<<"$limit")
echo "  registered=$(field registered "$first") failed=$(field failed "$first") lost=$(field lost "$first"); seen by avahi-browse: ipp=$(field ipp "$first") ipps=$(field ipps "$first")"
echo "  the bus's own connections of this user besides the advertiser: avahi-daemon and the two avahi-browse watchers (3)"
sed -n '2p' <<<"$limit" | sed 's/^/  /'
echo "  => one user's 256 connections hold at most 256 - (other connections of that user) registrations, two per printer with IPPS"
