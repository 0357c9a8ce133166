#!/usr/bin/env bash
# What `make install` does (the build's install rules, as `cmake --install` runs them): tarnixd, the systemd units,
# the sysusers entry and the login agent's autostart entry land where the units and systemd look for them, and
# the installed units pass `systemd-analyze verify` with the tarnixd installed beside them, both for a staged
# install (DESTDIR, looked at as the installed system would see it) and for another prefix.
set -euo pipefail
build=$1
built=$2
work=$(mktemp -d /tmp/tarnix-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "$*" >&2; failed=1; }

command -v systemd-analyze >/dev/null || { echo "no systemd-analyze" >&2; exit 77; }
mkdir -m 0700 "$work/runtime"
strip -o "$work/stripped" "$built"

# Runs systemd-analyze verify on the unit files given, system units as the system manager, user units (below
# lib/systemd/user) as a user's; it must pass and say nothing.
verify() {
  local unit scope
  for unit in "$@"; do
    scope=()
    [[ $unit == */systemd/user/* ]] && scope=(--user)
    if ! out=$(XDG_RUNTIME_DIR="$work/runtime" systemd-analyze verify "${scope[@]}" "$unit" 2>&1) || [[ -n $out ]]; then
      fail "systemd-analyze verify ${scope[*]} $unit: $out"
    fi
  done
}

expect_files() {
  local root=$1 prefix=$2 path
  for path in "$prefix/bin/tarnixd"; do
    [[ -x $root$path && -f $root$path ]] || fail "$path is not installed as an executable"
  done
  for path in "$prefix/lib/systemd/system/tarnix.service" "$prefix/lib/systemd/user/tarnix.service" \
              "$prefix/lib/systemd/user/tarnix-agent.service" "$prefix/lib/sysusers.d/tarnix.conf" \
              /etc/xdg/autostart/tarnix-agent.desktop /usr/share/polkit-1/actions/org.tarnix.settings.policy; do
    [[ -f $root$path ]] || fail "$path is not installed"
  done
  grep -qx "ExecStart=$prefix/bin/tarnixd --system" "$root$prefix/lib/systemd/system/tarnix.service" ||
    fail "the system unit does not start $prefix/bin/tarnixd --system"
  grep -qx "ExecStart=$prefix/bin/tarnixd agent" "$root$prefix/lib/systemd/user/tarnix-agent.service" ||
    fail "the agent unit does not start $prefix/bin/tarnixd agent"
  grep -qx "Exec=$prefix/bin/tarnixd agent" "$root/etc/xdg/autostart/tarnix-agent.desktop" ||
    fail "the autostart entry does not start $prefix/bin/tarnixd agent"
  # The built tarnixd, stripped of its debug information: the same bytes as what strip makes of the build's file.
  cmp -s "$work/stripped" "$root$prefix/bin/tarnixd" || fail "the installed tarnixd is not the built one, stripped"
  if readelf -S "$root$prefix/bin/tarnixd" | grep -q '\.debug_'; then fail "the installed tarnixd has debug information"; fi
}

units() {
  echo "$1/lib/systemd/system/tarnix.service" "$1/lib/systemd/user/tarnix.service" \
       "$1/lib/systemd/user/tarnix-agent.service"
}

# A staged install for /usr/local, the units' own default, as a package build would make it.
stage="$work/stage"
DESTDIR="$stage" cmake --install "$build" --prefix /usr/local >"$work/install.txt" 2>&1 ||
  { cat "$work/install.txt" >&2; exit 1; }
expect_files "$stage" /usr/local
# The staged tree is looked at from where it will be: its /usr/local over this computer's, in a mount
# namespace of this test's own, so that verify finds /usr/local/bin/tarnixd as the installed system would.
if unshare -m true 2>/dev/null; then enter=(unshare -m); elif unshare -rm true 2>/dev/null; then enter=(unshare -rm); else enter=(); fi
if ((${#enter[@]})); then
  export -f verify fail
  export work
  # shellcheck disable=SC2046
  if ! "${enter[@]}" bash -c 'set -e; mount --bind "$1" /usr/local; shift; failed=0; verify "$@"; exit $failed' \
      _ "$stage/usr/local" $(units /usr/local); then
    failed=1
  fi
else
  echo "cannot make a mount namespace; the staged units are verified only through the prefix install" >&2
fi

# Another prefix: the units start the tarnixd of that prefix, and verify finds it there.
prefix="$work/opt/tarnix"
DESTDIR="$work/etc-root" cmake --install "$build" --prefix "$prefix" >"$work/install.txt" 2>&1 ||
  { cat "$work/install.txt" >&2; exit 1; }
expect_files "$work/etc-root" "$prefix"
# The autostart entry and the polkit action have fixed places, so this install is staged too; the prefix is then
# made to lead to the staged one.
mkdir -p "$(dirname "$prefix")"
ln -s "$work/etc-root$prefix" "$prefix"
# shellcheck disable=SC2046
verify $(units "$prefix")
exit $failed
