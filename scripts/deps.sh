#!/usr/bin/env bash
# Installs the Debian packages a mode needs: "run" (make run) only what tarnixd is built with and uses while
# running, scripts/packages/run.txt; "test" (the default: make test, bench, fuzz) every list in scripts/packages.
# "--list" prints the packages of the mode instead of installing them.
# Idempotent: apt-get runs only when a listed package is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mode=${1:-test}
case "$mode" in
  run) lists=("$here"/packages/run.txt) ;;
  test) lists=("$here"/packages/*.txt) ;;
  *) echo "deps: unknown mode $mode (run or test)" >&2; exit 2 ;;
esac
mapfile -t wanted < <(cat "${lists[@]}" | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
if [ "${2:-}" = "--list" ]; then
  printf '%s\n' "${wanted[@]}"
  exit 0
fi
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "deps: installing ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
