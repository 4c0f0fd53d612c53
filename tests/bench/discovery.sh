#!/usr/bin/env bash
# What finding controllers costs on a fixture of N emulated 0x7C60
# controllers (default 48):
#   list   the wall time of fwupgrade-cli --list (min, median, max of ROUNDS)
#   calls  the file-system calls (open, stat, readlink, access, getcwd,
#          close... as strace -f -c counts them) of one --list and of one
#          --device run with --dry-run, per controller of the fixture
#   sep    N fwupgrade-cli --device PATH started at once (each writes its
#          controller), against one alone: the ratio of medians (as
#          scale.sh's "N programs", here at N only)
# Each time is taken inside the emulation, from just before the programs
# start to their end, with the machine's cores and load printed beside.
# Figures, not a test.
#
#   tests/bench/discovery.sh BIN_DIR [ROUNDS] [N]
set -euo pipefail
bin=$(cd "${1:?usage: discovery.sh BIN_DIR [ROUNDS] [N]}" && pwd)
rounds=${2:-5}
n=${3:-48}
for f in "$bin/fwupgrade-cli" "$bin/fwupgrade-emulate"; do
  [ -x "$f" ] || { echo "discovery.sh: $f is missing" >&2; exit 1; }
done
have_strace=0
command -v strace >/dev/null && have_strace=1
work=$(mktemp -d "${TMPDIR:-/tmp}/fwupgrade-discovery.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$bin/fwupgrade-cli" "$work/"
results=$work/results.txt
: >"$results"

# The command run inside the emulation: one figure of one kind.
cat >"$work/inside.sh" <<'SH'
#!/usr/bin/env bash
kind=$1 n=$2 cli=$3 have_strace=$4 out=$5
now() { date +%s.%N; }
case $kind in
  list)
    start=$(now); "$cli" --list >"$out.list" 2>/dev/null; end=$(now)
    rows=$(grep -c '^/dev/' "$out.list" || true)
    echo "list $n $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }') $rows" ;;
  calls)
    [ "$have_strace" = 1 ] || exit 0
    strace -f -c -o "$out.strace.list" "$cli" --list >/dev/null 2>&1 || true
    strace -f -c -o "$out.strace.device" "$cli" --device /dev/fwemu/hidraw0 --dry-run --quiet >/dev/null 2>&1 || true
    for what in list device; do
      # The calls that reach the file system (names, metadata, contents).
      calls=$(awk '$NF ~ /^(openat|open|newfstatat|fstat|stat|lstat|statx|readlink|readlinkat|access|faccessat|faccessat2|getcwd|statfs|fstatfs|getdents64|close|read|mkdir)$/ { s += $4 } END { print s + 0 }' "$out.strace.$what")
      echo "calls-$what $n $calls"
    done ;;
  sep)
    start=$(now)
    for i in $(seq 0 $((n - 1))); do "$cli" --device "/dev/fwemu/hidraw$i" --json --quiet >"$out.sep.$i" 2>/dev/null & done
    wait
    end=$(now)
    ok=$(cat "$out".sep.* | grep -c '"result":"pass"' || true)
    echo "sep $n $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }') $ok" ;;
esac
SH
chmod +x "$work/inside.sh"

# one KIND N: appends what the kind printed to the results.
one() {
  local args=() i
  for i in $(seq "$2"); do args+=(--controller); done
  rm -f "$work"/out.*
  timeout -k 5 240 "$bin/fwupgrade-emulate" --quiet --timeout 200 "${args[@]}" -- \
    "$work/inside.sh" "$1" "$2" "$work/fwupgrade-cli" "$have_strace" "$work/out" 2>/dev/null | grep -E "^(list|calls|sep)" >>"$results" || true
}

echo "machine: $(nproc) cores, load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
one calls "$n"
for r in $(seq "$rounds"); do
  one list "$n"
  one sep 1
  one sep "$n"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$results" "$n" <<'PY'
import statistics, sys
n = int(sys.argv[2])
rows = {}
for line in open(sys.argv[1]):
    f = line.split()
    rows.setdefault((f[0], int(f[1])), []).append(f[2:])
def times(key, want):
    return [float(v[0]) for v in rows.get(key, []) if int(v[1]) == want]
l = times(("list", n), n)
if l:
    print(f"  --list of {n}: min {min(l):.3f} s, median {statistics.median(l):.3f} s, max {max(l):.3f} s ({len(l)} runs)")
else:
    print(f"  --list of {n}: no run listed all {n}")
for what in ("list", "device"):
    v = rows.get((f"calls-{what}", n))
    if v:
        calls = int(v[0][0])
        name = "--list" if what == "list" else "--device PATH --dry-run"
        print(f"  {name}: {calls} file-system calls, {calls / n:.0f} per controller of the fixture")
one, many = times(("sep", 1), 1), times(("sep", n), n)
if one and many:
    print(f"  {n} programs --device PATH at once (each writing): median {statistics.median(many):.3f} s, one alone "
          f"{statistics.median(one):.3f} s, ratio {statistics.median(many) / statistics.median(one):.3f}")
else:
    print("  separate programs: a run failed")
PY
