#!/bin/sh
# Network printers and CUPS schedulers for the CUPS sharing tests and benchmark, all inside a network
# namespace of their own that has only loopback: ippeveprinter listens on every address and cannot be told
# otherwise, so it must not run where another host could reach it.
#
#   sharing-peers.sh up FOLDER [NS BUS]
#                                   makes the namespace (its name goes to FOLDER/ns), a private D-Bus bus and
#                                   two ippeveprinters, "a" on 127.0.0.1:8701 and "b" on :8702, each recording
#                                   the jobs it gets in FOLDER/jobs-a.log or jobs-b.log; returns once both answer.
#                                   With NS and BUS (a D-Bus address), the printers join that namespace and bus,
#                                   which the caller made and takes down
#   sharing-peers.sh printer FOLDER NAME PORT [tls] [slow] [ARGS...]
#                                   one more ippeveprinter NAME on 127.0.0.1:PORT with ippeveprinter's ARGS; with
#                                   "tls" it answers IPPS too, with a self-signed certificate for "localhost" in
#                                   FOLDER/certs-NAME/localhost.crt; with "slow" it records nothing and prints
#                                   each job for about ten seconds (jobs stay open to be followed and cancelled),
#                                   keeping what it got in FOLDER/spool-NAME; PRINTER_FORMATS, when set, is
#                                   its list of document formats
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

# start_printer NAME PORT [tls] [slow | long] [ARGS...]: slow, each job printed for 5 to 15 s by ippeveprinter
# itself; long, each job recorded and then printed for a minute
start_printer() {
  printer=$1 port=$2; shift 2
  ns=$(cat "$folder/ns")
  bus=$(cat "$folder/bus")
  tls="" record=yes long=""
  while [ $# -gt 0 ]; do
    case $1 in tls) tls=yes; shift ;; slow) record=""; shift ;; long) long=yes; shift ;; *) break ;; esac
  done
  mkdir -p "$folder/spool-$printer"
  set -- -r off -p "$port" -k -d "$folder/spool-$printer" "$@"
  if [ -n "$tls" ]; then
    # ippeveprinter takes HOST.crt and HOST.key from -K for the name given with -n.
    mkdir -p "$folder/certs-$printer"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$folder/certs-$printer/localhost.key" \
      -out "$folder/certs-$printer/localhost.crt" -days 30 -subj "/CN=localhost" \
      -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" > /dev/null 2>&1
    set -- "$@" -n localhost -K "$folder/certs-$printer"
  fi
  if [ -n "$record" ]; then
    cat > "$folder/record-$printer.sh" <<HOOK
#!/bin/sh
# ippeveprinter's print command: one line per job with what arrived.
echo "job=\$IPP_JOB_ID format=\$CONTENT_TYPE user=\$IPP_JOB_ORIGINATING_USER_NAME name=\$IPP_JOB_NAME media=\$IPP_MEDIA sides=\$IPP_SIDES bytes=\$(stat -c %s "\$1") head=\$(head -c 4 "\$1" | od -An -c | tr -d ' ')" >> "$folder/jobs-$printer.log"
${long:+sleep 60}
exit 0
HOOK
    chmod 755 "$folder/record-$printer.sh"
    set -- "$@" -c "$folder/record-$printer.sh"
  fi
  : > "$folder/jobs-$printer.log"
  chmod 666 "$folder/jobs-$printer.log"
  DBUS_SYSTEM_BUS_ADDRESS="$bus" ip netns exec "$ns" ippeveprinter "$@" \
    -f "${PRINTER_FORMATS:-application/pdf,image/jpeg,image/pwg-raster,image/urf}" "Printer $printer" \
    < /dev/null > "$folder/eve-$printer.log" 2>&1 &
  echo $! > "$folder/eve-$printer.pid"
  wait_for 100 ip netns exec "$ns" ipptool -q -T 1 "ipp://127.0.0.1:$port/ipp/print" \
    /usr/share/cups/ipptool/get-printer-attributes.test || {
    echo "sharing-peers: ippeveprinter on $port did not answer" >&2; cat "$folder/eve-$printer.log" >&2; exit 1; }
}

case $action in
up)
  mkdir -p "$folder"
  chmod 755 "$folder"
  if [ $# -ge 4 ]; then
    echo "$3" > "$folder/ns"
    echo "$4" > "$folder/bus"
    : > "$folder/ns-borrowed"
    for printer in a b; do
      port=8701; [ $printer = b ] && port=8702
      start_printer $printer $port
    done
    exit 0
  fi
  ns="tx-cups-$$"
  echo "$ns" > "$folder/ns"
  echo "unix:path=$folder/dbus.sock" > "$folder/bus"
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
    start_printer $printer $port
  done
  ;;
printer)
  shift 2
  start_printer "$@"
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
  if [ ! -f "$folder/ns-borrowed" ]; then
    [ -f "$folder/ns" ] && ip netns del "$(cat "$folder/ns")" 2> /dev/null || true
  fi
  rm -f "$folder/ns" "$folder/ns-borrowed"
  ;;
esac
