#!/usr/bin/env bash
# Access benchmarks, each side by side with its peer in one run:
#  - Get-Printer-Attributes over IPPS at 8 kept-alive connections, and full TLS handshakes per second (a new
#    connection for every request, 8 at a time): the test printer behind our IPPS listener against a private
#    cupsd serving TLS (its own self-signed certificate) with one raw queue, both on 127.0.0.1, driven by the same
#    load generator (ipp_load --tls). Targets: requests at least 3 x cupsd, handshakes at least 1.5 x cupsd.
#  - PBKDF2-HMAC-SHA256 at the printing password's 60,000 rounds against OpenSSL's PKCS5_PBKDF2_HMAC. Target:
#    at most 1.5 x OpenSSL's time.
#
#   BENCH_BUILD=build-bench bash bench/access/compare-access.sh
#
# Environment: BENCH_BUILD (the Release build folder, default build-bench), REQUESTS (kept-alive requests per
# connection, default 2500), HANDSHAKES (new connections per connection, default 250).
set -euo pipefail
. "$(dirname "$0")/../common.sh"
server_bin=$build/bench/access/ipps_test_server
load_bin=$build/bench/ipp/ipp_load
pbkdf2_bin=$build/bench/access/pbkdf2_compare
requests=${REQUESTS:-2500}
handshakes=${HANDSHAKES:-250}
bench_built "$server_bin" "$load_bin" "$pbkdf2_bin"
bench_tools cupsd lpadmin

bench_work ipps
# --- A private cupsd on 127.0.0.1: ipp and ipps share its port; it makes its certificate at the first TLS use ---
bench_cupsd bench

# --- The test printer behind the IPPS listener ---
mkfifo "$work/server.out"
"$server_bin" "$work/tarnix" > "$work/server.out" 2> "$work/server.err" &
server_pid=$!
bench_at_exit 'bench_stop "$server_pid"'
read -r _ server_port < "$work/server.out"

measure() {  # port path connections requests [--new-connection] -> "rps answer-bytes"
  local line
  line=$("$load_bin" --tls --port "$1" --path "$2" --connections "$3" --requests "$4" --warmup 20 ${5:-})
  awk '{ for (i = 1; i < NF; i++) { if ($i == "rps") r = $(i + 1); if ($i == "answer-bytes") b = $(i + 1) } }
       END { print r, b }' <<< "$line"
}

cores=$(nproc)
version=$(dpkg-query -W -f='${Version}' cups 2>/dev/null || echo unknown)
echo "IPPS Get-Printer-Attributes on 127.0.0.1, 8 connections ($cores cores; cups $version; $(openssl version))"
printf '%-22s %-22s %12s %14s\n' mode server requests/s answer-bytes
read -r ours ours_bytes < <(measure "$server_port" /ipp/print 8 "$requests")
read -r theirs theirs_bytes < <(measure "$cups_port" /printers/bench 8 "$requests")
printf '%-22s %-22s %12s %14s\n' kept-alive "tarnix IPPS" "$ours" "$ours_bytes"
printf '%-22s %-22s %12s %14s\n' kept-alive "cupsd TLS (raw queue)" "$theirs" "$theirs_bytes"
read -r ours_new _ < <(measure "$server_port" /ipp/print 8 "$handshakes" --new-connection)
read -r theirs_new _ < <(measure "$cups_port" /printers/bench 8 "$handshakes" --new-connection)
printf '%-22s %-22s %12s\n' "new TLS connection" "tarnix IPPS" "$ours_new"
printf '%-22s %-22s %12s\n' "new TLS connection" "cupsd TLS (raw queue)" "$theirs_new"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio, kept-alive requests: %.2f x cupsd (target >= 3)\n", a / b }'
awk -v a="$ours_new" -v b="$theirs_new" 'BEGIN { printf "ratio, full handshakes: %.2f x cupsd (target >= 1.5)\n", a / b }'
"$pbkdf2_bin" "${PBKDF2_ROUNDS:-9}"
