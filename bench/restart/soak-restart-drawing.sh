#!/usr/bin/env bash
# A soak of restarts in place while pages are drawn: tarnixd (Release build) saves a 40-page PDF as page images,
# and as soon as its first page is there it gets SIGHUP; ROUNDS times over (default 20). At the end every
# document must be saved whole and once (ROUNDS x 40 images), none kept as failed and no "rendering failed" on
# the console. Prints the rounds, the images, the time taken and the load average.
#
#   BENCH_BUILD=build-bench bash bench/restart/soak-restart-drawing.sh
#
# Environment: BENCH_BUILD (the Release build folder, default build-bench), ROUNDS (default 20). Needs root (a
# network namespace, where tarnixd may listen on every address) and ipptool.
set -euo pipefail
. "$(dirname "$0")/../common.sh"
tarnixd="$build/src/service/tarnixd"
bench_built "$tarnixd"
bench_tools ipptool
rounds=${ROUNDS:-20}
pages=40

bench_work soakdraw
bench_netns tnxsoak
port=$(free_port "$ns")
mkdir -p "$work/state" "$work/images" "$work/home"
cat > "$work/state/tarnix.json" <<JSON
{"printers": [{"name": "Images", "path": "ipp/images", "folder": "$work/images", "save": "images"}]}
JSON
bench_lines_pdf "$pages" "$work/doc.pdf"
cat > "$work/print.test" <<'TEST'
{
 NAME "Print-Job"
 OPERATION Print-Job
 GROUP operation-attributes-tag
 ATTR charset attributes-charset utf-8
 ATTR language attributes-natural-language en
 ATTR uri printer-uri $uri
 ATTR name requesting-user-name soak
 ATTR name job-name $jobname
 ATTR mimeMediaType document-format application/pdf
 FILE $filename
 STATUS successful-ok
}
TEST

HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_STATE_HOME="$work/home/logs" \
  ip netns exec "$ns" env -u INVOCATION_ID -u XPC_SERVICE_NAME "$tarnixd" --state-dir "$work/state" \
  --port "$port" --no-bonjour --no-cups > "$work/tarnixd.out" 2>&1 < /dev/null &
daemon=$!
bench_at_exit 'bench_stop "$daemon"'
starts() { grep -c '  Control:  ' "$work/tarnixd.out" || true; }
images() { find "$work/images" -name '*.png' | wc -l; }
wait_until() {  # seconds, condition...
  local limit=$1
  shift
  for _ in $(seq 1 $((limit * 10))); do
    "$@" && return 0
    kill -0 "$daemon" 2> /dev/null || bench_fail "tarnixd ended: $(tail -5 "$work/tarnixd.out")"
    sleep 0.1
  done
  bench_fail "timed out: $*"
}
started() { [ "$(starts)" -ge "$1" ]; }
at_least() { [ "$(images)" -ge "$1" ]; }
wait_until 60 started 1

began=$(date +%s.%N)
for round in $(seq 1 "$rounds"); do
  before=$(images)
  ip netns exec "$ns" ipptool -T 60 -d "jobname=Soak $round" -f "$work/doc.pdf" \
    "ipp://127.0.0.1:$port/ipp/images" "$work/print.test" > /dev/null
  wait_until 120 at_least $((before + 1))
  kill -HUP "$daemon"
  wait_until 120 started $((round + 1))
  wait_until 300 at_least $((before + pages))
done
sleep 2
ended=$(date +%s.%N)
total=$(images)
failed=$(grep -c 'rendering failed' "$work/tarnixd.out" || true)
echo "restart soak: $rounds restarts in place while pages were drawn, $(nproc) cores"
awk -v t="$total" -v w="$((rounds * pages))" -v f="$failed" -v s="$(echo "$ended - $began" | bc)" \
  'BEGIN { printf "  images saved: %d of %d (each page once), failures on the console: %d, %.1f s\n", t, w, f, s }'
echo "  load average: $(cut -d' ' -f1-3 /proc/loadavg)"
[ "$total" = "$((rounds * pages))" ] && [ "$failed" = 0 ] || bench_fail "a document was lost, doubled or failed"
