# The start every compare script shares; sourced, never run. It sets `root` (the repository) and `build` (the
# Release build folder with the benchmark binaries: BENCH_BUILD, default build-bench, taken from `root` unless
# absolute), and offers the checks for binaries and tools, a work folder removed on exit after every process
# the script started has stopped, network namespaces, free loopback ports and a private cupsd.
#
#   . "$(dirname "$0")/../common.sh"

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD:-build-bench}
case $build in /*) ;; *) build=$root/$build ;; esac
# Messages name the script that failed.
bench_name=$(basename "$0" .sh)

bench_fail() {  # message...: says what stopped the benchmark and ends it
  echo "$bench_name: $*" >&2
  exit 1
}

bench_built() {  # binary...: each benchmark binary must be built
  local binary
  for binary in "$@"; do
    [ -x "$binary" ] || bench_fail "$binary is missing; build with -DTARNIX_BENCH=ON"
  done
}

bench_tools() {  # tool...: each must be on PATH (or in /usr/sbin, which a non-root PATH may lack)
  local tool
  for tool in "$@"; do
    command -v "$tool" > /dev/null || [ -x "/usr/sbin/$tool" ] ||
      bench_fail "$tool is missing; install the packages of scripts/packages"
  done
}

bench_stop() {  # pid: ends a process the script started and waits until it is gone
  local pid=${1:-} state
  [ -n "$pid" ] && kill "$pid" 2> /dev/null || return 0
  wait "$pid" 2> /dev/null || true
  # A process that is not this shell's child (cupsd, started by its own script) cannot be waited for: poll until
  # it is gone (or a zombie), so that it writes nothing into the work folder after the folder is removed.
  for _ in $(seq 1 200); do
    state=$(ps -o stat= -p "$pid" 2> /dev/null || true)
    case $state in "" | Z*) return 0 ;; esac
    sleep 0.025
  done
}

# Steps run on exit, the last given first (what was made last goes first: a server before the namespace it runs
# in), and then the work folder is removed. Each is evaluated then, so it sees the values its variables have at
# the end (a process started again has a new id).
bench_exit_steps=()
bench_at_exit() {  # command: a step for the exit
  bench_exit_steps+=("$1")
}

bench_cleanup() {
  local i
  for ((i = ${#bench_exit_steps[@]} - 1; i >= 0; i--)); do
    eval "${bench_exit_steps[i]}" || true
  done
  [ -z "${work:-}" ] || rm -rf "$work"
}
trap bench_cleanup EXIT

bench_work() {  # name: makes the work folder `work` (tarnix-bench-NAME.XXXXXX in TMPDIR or /tmp)
  work=$(mktemp -d "${TMPDIR:-/tmp}/tarnix-bench-$1.XXXXXX")
}

bench_netns() {  # name: a network namespace `ns` (NAME and this script's id) with loopback up, deleted on exit
  # A server that listens on every address, or speaks mDNS, runs only in there. Needs root.
  [ "$(id -u)" -eq 0 ] || bench_fail "needs root for its network namespace"
  ns=$1$$
  bench_at_exit 'ip netns delete "$ns" 2> /dev/null'
  ip netns add "$ns"
  ip -n "$ns" link set lo up
}

free_port() {  # [namespace]: a port on 127.0.0.1 that is free now (in the network namespace, when named)
  ${1:+ip netns exec "$1"} python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

bench_measure() {  # [--fresh folder] runs label command...: times the command `runs` times
  # Prints the median seconds and the largest peak resident memory (KiB) of the runs. The command's output is
  # dropped; a failed run shows its standard error and ends the benchmark. --fresh empties the folder before each
  # run, so that no run finds the files of the one before.
  local fresh=
  if [ "$1" = --fresh ]; then
    fresh=$2
    shift 2
  fi
  local runs=$1 label=$2
  shift 2
  : > "$work/$label.times"
  for _ in $(seq 1 "$runs"); do
    [ -z "$fresh" ] || { rm -rf "$fresh" && mkdir "$fresh"; }
    /usr/bin/time -f "%e %M" -o "$work/$label.time" "$@" > /dev/null 2> "$work/$label.err" || {
      cat "$work/$label.err" >&2
      exit 1
    }
    cat "$work/$label.time" >> "$work/$label.times"
  done
  local median peak
  median=$(sort -n "$work/$label.times" | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }')
  peak=$(sort -n -k2 "$work/$label.times" | tail -1 | awk '{ print $2 }')
  echo "$median $peak"
}

bench_cupsd() {  # [--netns] [queue]: a private cupsd in $work/cups on 127.0.0.1, with a raw queue to /dev/null
  # Sets cups_port and cupsd_pid; the cupsd is stopped on exit. With --netns it runs in the namespace `ns`
  # (bench_netns). The environment reaches private-cupsd.sh (CUPSD_LOG_LEVEL and the like).
  local inside=
  if [ "${1:-}" = --netns ]; then
    inside=$ns
    shift
  fi
  chmod 755 "$work"  # cupsd's helpers run as lp and must reach its folders
  cups_port=$(free_port "$inside")
  ${inside:+ip netns exec "$inside"} bash "$root/tests/integration/ipp/private-cupsd.sh" "$work/cups" "$cups_port" >&2
  cupsd_pid=$(cat "$work/cups/pid")
  bench_at_exit 'bench_stop "$cupsd_pid"'
  # A raw queue (no PPD, no filters): cupsd answers from its own printer record.
  [ -z "${1:-}" ] || lpadmin -h "$work/cups/cups.sock" -p "$1" -E -v file:/dev/null > /dev/null 2>&1
}

bench_lines_pdf() {  # pages, file[, padding]: a PDF of that many US Letter pages of one line each, in Helvetica, not
  # embedded; with a padding, an object no page uses holds that many more bytes (one page as large as many)
  python3 - "$1" "$2" "${3:-0}" <<'PY'
import sys
pages, path, padding = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
objects = ["<< /Type /Catalog /Pages 2 0 R >>", None, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
kids = []
for n in range(pages):
    text = "BT /F1 12 Tf 72 720 Td (Page %d: the quick brown fox jumps over the lazy dog.) Tj ET" % (n + 1)
    objects.append("<< /Length %d >>\nstream\n%s\nendstream" % (len(text), text))
    content = len(objects)
    objects.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents %d 0 R >>" % content)
    kids.append("%d 0 R" % len(objects))
objects[1] = "<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join(kids), pages)
if padding > 0:
    objects.append("<< /Length %d >>\nstream\n%s\nendstream" % (padding, "%" * padding))
out, offsets = bytearray(b"%PDF-1.4\n"), []
for i, body in enumerate(objects):
    offsets.append(len(out))
    out += b"%d 0 obj\n%s\nendobj\n" % (i + 1, body.encode())
xref = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
open(path, "wb").write(out)
PY
}
