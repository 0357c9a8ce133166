#!/usr/bin/env bash
# Access benchmarks: PBKDF2 at the printing password's 60,000 rounds against OpenSSL's PKCS5_PBKDF2_HMAC.
#
#   BENCH_BUILD=build-bench bash bench/access/compare-access.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BENCH_BUILD:-build-bench}
case $build in /*) ;; *) build=$root/$build ;; esac
pbkdf2=$build/bench/access/pbkdf2_compare
[ -x "$pbkdf2" ] || { echo "compare-access: $pbkdf2 is missing; build with -DTARNIX_BENCH=ON" >&2; exit 1; }
"$pbkdf2" "${PBKDF2_ROUNDS:-9}"
