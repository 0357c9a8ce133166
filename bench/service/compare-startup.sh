#!/usr/bin/env bash
# Start-up time: from starting the real tarnixd to its first answered Get-Printer-Attributes, with 1 and with 100
# virtual printers, and side by side cupsd with 1 and with 100 queues, timed by the same client (service_client
# first-answer, which starts the server itself and asks until it is answered). The first start in a state
# folder (UUID files, the IPPS certificate) is shown apart from the median of RUNS starts after it, on which the
# targets are judged. tarnixd runs in a network namespace of its own (it listens on every address there); cupsd
# listens on 127.0.0.1.
# Targets: under 0.3 s with 1 printer and under 2 s with 100.
#
#   BENCH_BUILD=build-bench bash bench/service/compare-startup.sh
#
# Environment: BENCH_BUILD (the Release build folder, default build-bench), RUNS (default 5). Needs root.
set -euo pipefail
. "$(dirname "$0")/../common.sh"
tarnixd=$build/src/service/tarnixd
client=$build/bench/service/service_client
runs=${RUNS:-5}
bench_built "$tarnixd" "$client"

bench_work startup
chmod 755 "$work"  # cupsd's helpers run as lp and must reach its folders
bench_netns tnxstart
median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
seconds_of() { awk '$1 == "seconds" { printf "%.3f", $2 }'; }

# A settings file with N folder printers; the first one is at ipp/print.
settings() {  # folder count
  {
    echo '{"version": 1, "shareMacPrinters": false, "printers": ['
    for i in $(seq 1 "$2"); do
      printf '  {"name": "Printer %03d", "folder": "%s/out/%03d"}%s\n' "$i" "$1" "$i" "$([ "$i" -lt "$2" ] && echo ,)"
    done
    echo ']}'
  } > "$1/state/tarnix.json"
}

tarnix_start() {  # folder -> seconds to the first answer
  HOME=$1 XDG_DATA_HOME=$1/data XDG_STATE_HOME=$1/logs ip netns exec "$ns" "$client" first-answer --port 8631 \
    --path /ipp/print --timeout 60 -- "$tarnixd" --state-dir "$1/state" --port 8631 --no-bonjour --no-cups --quiet \
    | seconds_of
}

cups_start() {  # folder port -> seconds to the first answer
  "$client" first-answer --port "$2" --path /printers/q001 --timeout 60 -- \
    cupsd -f -c "$1/cupsd.conf" -s "$1/cups-files.conf" | seconds_of
}

declare -A first middle
for count in 1 100; do
  folder=$work/tarnix-$count
  mkdir -p "$folder/state"
  settings "$folder" "$count"
  first[tarnix$count]=$(tarnix_start "$folder")
  middle[tarnix$count]=$(for _ in $(seq 1 "$runs"); do tarnix_start "$folder"; echo; done | median)

  # cupsd with as many raw queues, made once, then started again and again.
  cups=$work/cups-$count
  port=$(free_port)
  bash "$root/tests/integration/ipp/private-cupsd.sh" "$cups" "$port" >&2
  for i in $(seq 1 "$count"); do
    lpadmin -h "$cups/cups.sock" -p "$(printf 'q%03d' "$i")" -E -v file:/dev/null >/dev/null 2>&1
  done
  kill "$(cat "$cups/pid")"
  while ps -o stat= -p "$(cat "$cups/pid")" 2>/dev/null | grep -qv '^Z'; do sleep 0.02; done
  first[cups$count]=$(cups_start "$cups" "$port")
  middle[cups$count]=$(for _ in $(seq 1 "$runs"); do cups_start "$cups" "$port"; echo; done | median)
done

echo "Start-up to the first answered Get-Printer-Attributes ($(nproc) cores; cups $(dpkg-query -W -f='${Version}' cups 2>/dev/null || echo unknown); median of $runs starts after the first)"
printf '%-10s %-26s %14s %16s\n' printers server "first start s" "later starts s"
for count in 1 100; do
  printf '%-10s %-26s %14s %16s\n' "$count" tarnixd "${first[tarnix$count]}" "${middle[tarnix$count]}"
  printf '%-10s %-26s %14s %16s\n' "$count" "cupsd (raw queues)" "${first[cups$count]}" "${middle[cups$count]}"
done
for count in 1 100; do
  awk -v a="${middle[tarnix$count]}" -v b="${middle[cups$count]}" -v n="$count" \
    'BEGIN { printf "ratio with %d printer%s: tarnixd takes %.2f x the time of cupsd\n", n, (n == 1 ? "" : "s"), a / b }'
done
# Judged on the starts after the first; the first start in a state folder also makes the IPPS certificate.
judge() {  # printers limit first later
  awk -v n="$1" -v limit="$2" -v a="$3" -v b="$4" 'BEGIN {
    printf "target %s: under %s s with %d printer%s (later starts %.3f s; first start, which makes the IPPS certificate, %.3f s)\n",
      (b < limit ? "met" : "missed"), limit, n, (n == 1 ? "" : "s"), b, a }'
}
judge 1 0.3 "${first[tarnix1]}" "${middle[tarnix1]}"
judge 100 2 "${first[tarnix100]}" "${middle[tarnix100]}"
