#!/usr/bin/env bash
# Times the JSON reader on control lines of 0.5 to 4 MiB of small objects: each doubling of the text should
# about double the CPU time, never quadruple it.
set -euo pipefail
. "$(dirname "$0")/../common.sh"
cli="$build/bench/json/tarnix-json-parse"
bench_built "$cli"
"$cli" $((4 << 20))
