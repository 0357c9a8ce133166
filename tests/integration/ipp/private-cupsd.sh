#!/bin/sh
# Starts a private cupsd with its own configuration and folders below FOLDER, listening on FOLDER/cups.sock
# and, when PORT is given, on 127.0.0.1:PORT. Waits until it answers, writes its process id to FOLDER/pid and
# returns; stop it with: kill "$(cat FOLDER/pid)". Never touches the system's CUPS.
#
#   private-cupsd.sh FOLDER [PORT]
#
# With CUPSD_SERVERBIN naming a folder, cupsd takes its backends and filters from there.
# With CUPSD_POLICY naming a file, that file's text (a DefaultAuthType line and <Policy default> block) takes
# the place of the open policy below.
# Environment: CUPSD_LOG_LEVEL (default warn); CUPSD_MAX_CLIENTS (cupsd's MaxClients, default its own 100);
# CUPSD_CUPS_PDF_CONF, a cups-pdf configuration that cupsd's backends see in place of /etc/cups/cups-pdf.conf
# (cups-pdf reads only that path): cupsd then runs in a mount namespace of its own with the file bound over it,
# so the system's file stays as it is.
set -eu
folder=$1
port=${2:-}
cupsd=$(command -v cupsd || echo /usr/sbin/cupsd)
[ -x "$cupsd" ] || { echo "private-cupsd: cupsd is missing" >&2; exit 1; }
mkdir -p "$folder/log" "$folder/spool/tmp" "$folder/cache" "$folder/state" "$folder/ppd" "$folder/ssl"

{
  echo "LogLevel ${CUPSD_LOG_LEVEL:-warn}"
  echo "MaxLogSize 0"
  [ -z "${CUPSD_MAX_CLIENTS:-}" ] || echo "MaxClients $CUPSD_MAX_CLIENTS"
  echo "Listen $folder/cups.sock"
  [ -z "$port" ] || echo "Listen 127.0.0.1:$port"
  cat <<'CONF'
Browsing No
BrowseLocalProtocols none
WebInterface No
<Location />
  Order allow,deny
  Allow from 127.0.0.1
  Allow from @LOCAL
</Location>
CONF
  if [ -n "${CUPSD_POLICY:-}" ]; then
    cat "$CUPSD_POLICY"
  else
    cat <<'CONF'
DefaultAuthType None
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
  fi
} > "$folder/cupsd.conf"

cat > "$folder/cups-files.conf" <<CONF
ServerRoot $folder
RequestRoot $folder/spool
TempDir $folder/spool/tmp
CacheDir $folder/cache
StateDir $folder/state
ServerKeychain $folder/ssl
ServerBin ${CUPSD_SERVERBIN:-/usr/lib/cups}
DataDir /usr/share/cups
DocumentRoot /usr/share/cups/doc-root
AccessLog $folder/log/access_log
ErrorLog $folder/log/error_log
PageLog $folder/log/page_log
SystemGroup root
FileDevice Yes
CONF

# Its own output goes to a file, so no caller's pipe stays open while it runs.
if [ -n "${CUPSD_CUPS_PDF_CONF:-}" ]; then
  # unshare and sh both exec, so $! is cupsd's own process id.
  unshare -m --propagation private sh -c 'mount --bind "$0" /etc/cups/cups-pdf.conf && exec "$@"' \
    "$CUPSD_CUPS_PDF_CONF" "$cupsd" -f -c "$folder/cupsd.conf" -s "$folder/cups-files.conf" \
    < /dev/null > "$folder/log/stdout" 2>&1 &
else
  "$cupsd" -f -c "$folder/cupsd.conf" -s "$folder/cups-files.conf" < /dev/null > "$folder/log/stdout" 2>&1 &
fi
echo $! > "$folder/pid"
i=0
while [ $i -lt 200 ]; do
  # lpstat -r exits 0 also when it says "scheduler is not running": its words are the answer.
  if lpstat -h "$folder/cups.sock" -r 2> /dev/null | grep -q '^scheduler is running'; then exit 0; fi
  sleep 0.05
  i=$((i + 1))
done
echo "private-cupsd: cupsd did not start" >&2
cat "$folder/log/stdout" "$folder/log/error_log" >&2 2>/dev/null || true
kill "$(cat "$folder/pid")" 2>/dev/null || true
exit 1
