#!/usr/bin/env bash
# Runs each libFuzzer target (or the one named) for the given seconds, starting from a copy of its corpus.
# A finding is written into the build folder; add it to the target's corpus under a telling name.
set -euo pipefail
build=$1 seconds=$2 only=${3:-}
status=0
for dir in fuzz/*/; do
  name=$(basename "$dir")
  [ -n "$only" ] && [ "$only" != "$name" ] && continue
  exe="$build/fuzz/$name/fuzz_$name"
  [ -x "$exe" ] || continue
  work="$build/fuzz-work/$name"
  mkdir -p "$work/corpus" "$work/findings"
  cp -n "$dir"corpus/* "$work/corpus/" 2>/dev/null || true
  echo "fuzz: $name for ${seconds}s"
  if ! "$exe" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/findings/" \
       "$work/corpus" 2>"$work/log.txt"; then
    echo "fuzz: $name found a failure, see $work/findings and $work/log.txt" >&2
    status=1
  fi
  grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$work/log.txt" | sed "s/^/  $name /" || true
done
exit $status
