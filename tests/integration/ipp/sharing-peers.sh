#!/bin/sh
# Network printers and CUPS schedulers for the CUPS sharing tests and benchmark, all inside a network
# namespace of their own that has only loopback: ippeveprinter listens on every address and cannot be told
# otherwise, so it must not run where another host could reach it.
#
#   sharing-peers.sh up FOLDER      makes the namespace (its name goes to FOLDER/ns), a private D-Bus bus and
#                                   two ippeveprinters, "a" on 127.0.0.1:8701 and "b" on :8702, each recording
#                                   the jobs it gets in FOLDER/jobs-a.log or jobs-b.log; returns once both answer
#   sharing-peers.sh cupsd FOLDER NAME [stock]
#                                   a private cupsd in the namespace, below FOLDER/NAME, on FOLDER/NAME/cups.sock;
#                                   with "stock", under the job policy of this computer's own cupsd.conf; with
#                                   "nofilters", without any filter program
#   sharing-peers.sh down FOLDER    stops everything it started, by the process ids it wrote, and removes the
#                                   namespace
set -eu
action=$1
folder=$2
here=$(cd "$(dirname "$0")" && pwd)

wait_for() {  # wait_for TENTHS COMMAND...: until the command succeeds, at most TENTHS tenths of a second
  n=$1; shift
  i=0
  while [ $i -lt "$n" ]; do "$@" > /dev/null 2>&1 && return 0; sleep 0.1; i=$((i + 1)); done
  return 1
}

case $action in
up)
  mkdir -p "$folder"
  chmod 755 "$folder"
  ns="tx-cups-$$"
  echo "$ns" > "$folder/ns"
  ip netns add "$ns"
  ip -n "$ns" link set lo up

  sed -e "s#<listen>unix:path=/run/dbus/system_bus_socket</listen>#<listen>unix:path=$folder/dbus.sock</listen>#" \
      -e 's#<pidfile>/run/dbus/pid</pidfile>##' -e 's#<user>messagebus</user>##' \
      -e 's#<fork/>##' -e 's#<syslog/>##' \
      -e 's#<includedir>system.d</includedir>#<includedir>/usr/share/dbus-1/system.d</includedir>#' \
      /usr/share/dbus-1/system.conf > "$folder/dbus.conf"
  dbus-daemon --config-file="$folder/dbus.conf" --nofork --nopidfile < /dev/null > "$folder/dbus.log" 2>&1 &
  echo $! > "$folder/dbus.pid"
  wait_for 50 test -S "$folder/dbus.sock" || { echo "sharing-peers: no D-Bus bus" >&2; exit 1; }

  for printer in a b; do
    port=8701; [ $printer = b ] && port=8702
    mkdir -p "$folder/spool-$printer"
    cat > "$folder/record-$printer.sh" <<HOOK
#!/bin/sh
# ippeveprinter's print command: one line per job with what arrived.
echo "job=\$IPP_JOB_ID format=\$CONTENT_TYPE user=\$IPP_JOB_ORIGINATING_USER_NAME name=\$IPP_JOB_NAME media=\$IPP_MEDIA bytes=\$(stat -c %s "\$1") head=\$(head -c 4 "\$1" | od -An -c | tr -d ' ')" >> "$folder/jobs-$printer.log"
exit 0
HOOK
    chmod 755 "$folder/record-$printer.sh"
    : > "$folder/jobs-$printer.log"
    chmod 666 "$folder/jobs-$printer.log"
    DBUS_SYSTEM_BUS_ADDRESS="unix:path=$folder/dbus.sock" ip netns exec "$ns" ippeveprinter -r off -p $port -k \
      -d "$folder/spool-$printer" -c "$folder/record-$printer.sh" \
      -f application/pdf,image/jpeg,image/pwg-raster,image/urf "Printer $printer" \
      < /dev/null > "$folder/eve-$printer.log" 2>&1 &
    echo $! > "$folder/eve-$printer.pid"
  done
  for port in 8701 8702; do
    wait_for 100 ip netns exec "$ns" ipptool -q -T 1 "ipp://127.0.0.1:$port/ipp/print" \
      /usr/share/cups/ipptool/get-printer-attributes.test || {
      echo "sharing-peers: ippeveprinter on $port did not answer" >&2; cat "$folder"/eve-*.log >&2; exit 1; }
  done
  ;;
cupsd)
  name=$3
  ns=$(cat "$folder/ns")
  if [ "${4:-}" = stock ]; then
    # Debian's own job policy (owners and administrators may cancel a job) with its Basic authentication.
    [ -f /etc/cups/cupsd.conf ] || { echo "sharing-peers: /etc/cups/cupsd.conf is missing" >&2; exit 1; }
    mkdir -p "$folder/$name"
    { echo "DefaultAuthType Basic"; sed -n '/^<Policy default>/,/^<\/Policy>/p' /etc/cups/cupsd.conf; } > "$folder/$name.policy"
    CUPSD_POLICY="$folder/$name.policy" ip netns exec "$ns" sh "$here/private-cupsd.sh" "$folder/$name"
  elif [ "${4:-}" = nofilters ]; then
    # CUPS's own programs but no filter at all: a queue takes only what its PPD passes straight on.
    bin="$folder/$name-bin"
    mkdir -p "$bin/filter"
    for part in backend cgi-bin daemon driver monitor notifier; do ln -sfn "/usr/lib/cups/$part" "$bin/$part"; done
    CUPSD_SERVERBIN="$bin" ip netns exec "$ns" sh "$here/private-cupsd.sh" "$folder/$name"
  else
    ip netns exec "$ns" sh "$here/private-cupsd.sh" "$folder/$name"
  fi
  ;;
down)
  for pidfile in "$folder"/*/pid "$folder"/eve-*.pid "$folder/dbus.pid"; do
    [ -f "$pidfile" ] || continue
    pid=$(cat "$pidfile")
    kill "$pid" 2> /dev/null || true
    i=0
    while [ $i -lt 40 ] && [ -d "/proc/$pid" ] && ! grep -q ') Z' "/proc/$pid/stat" 2> /dev/null; do sleep 0.05; i=$((i + 1)); done
    [ -d "/proc/$pid" ] && ! grep -q ') Z' "/proc/$pid/stat" 2> /dev/null && kill -9 "$pid" 2> /dev/null || true
    rm -f "$pidfile"
  done
  [ -f "$folder/ns" ] && ip netns del "$(cat "$folder/ns")" 2> /dev/null || true
  rm -f "$folder/ns"
  ;;
esac
