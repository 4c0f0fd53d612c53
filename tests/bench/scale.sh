#!/usr/bin/env bash
# How a fixture scales: the wall time of writing 1, 8, 16, 32, 48 and 64
# emulated 0x7C60 controllers, against that of one, for
#   all   one fwupgrade-cli --all,
#   sep   N fwupgrade-cli --device PATH started at once,
#   bare  fw-bench-bare (paced write reports on every interface, no tool),
# each on a plain disk and on a slow one (fw-bench-fsync-delay.so
# preloaded: 5 ms in every fsync and fdatasync), the runs interleaved so
# that the machine's other load falls on all of them alike; then --all at
# 48 over a result log of 100,000 lines. Each time is taken inside the
# emulation, from just before the programs start to their end. Prints
# min, median and max of each and the ratio of medians to one controller,
# with the load average. Figures, not a test.
#
#   tests/bench/scale.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=$(cd "${1:?usage: scale.sh BUILD_DIR [ROUNDS]}" && pwd)
rounds=${2:-3}
bin=$build/bin
shim=$build/bench/fw-bench-fsync-delay.so
bare=$build/bench/fw-bench-bare
for f in "$bin/fwupgrade-cli" "$bin/fwupgrade-emulate" "$shim" "$bare"; do
  [ -e "$f" ] || { echo "scale.sh: $f is missing (the release preset builds it)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/fwupgrade-scale.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$bin/fwupgrade-cli" "$work/"
results=$work/results.txt
: >"$results"
counts=(1 8 16 32 48 64)

# The command run inside the emulation: times the programs of one mode.
cat >"$work/inside.sh" <<'SH'
#!/usr/bin/env bash
mode=$1 n=$2 slow=$3 shim=$4 cli=$5 bare=$6
[ "$slow" = 1 ] && export LD_PRELOAD="$LD_PRELOAD:$shim"
start=$(date +%s.%N)
case $mode in
  all) "$cli" --all --json --quiet >"$cli.out" 2>/dev/null ;;
  sep) for i in $(seq 0 $((n - 1))); do "$cli" --device "/dev/fwemu/hidraw$i" --json --quiet >"$cli.out.$i" 2>/dev/null & done
       wait ;;
  bare) "$bare" 384 >/dev/null ;;
esac
end=$(date +%s.%N)
awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
SH
chmod +x "$work/inside.sh"

# one MODE N SLOW [TAG]: appends "TAG MODE N SLOW seconds passed" to the results.
one() {
  local mode=$1 n=$2 slow=$3 tag=${4:-fixture} args=() i out passed
  for i in $(seq "$n"); do args+=(--controller); done
  rm -f "$work"/fwupgrade-cli.out*
  [ "$tag" = fixture ] && rm -f "$work/fwupgrade-cli.log" "$work/fwupgrade-cli.log.keys" "$work/fwupgrade-runs.jsonl"
  out=$(timeout -k 5 240 "$bin/fwupgrade-emulate" --quiet --timeout 200 "${args[@]}" -- \
          "$work/inside.sh" "$mode" "$n" "$slow" "$shim" "$work/fwupgrade-cli" "$bare" 2>/dev/null | tail -1) || true
  case $mode in
    bare) passed=$n ;;
    # --all's summary counts its passes; each program of sep says its own.
    all) passed=$(grep -o '"passed":[0-9]*' "$work/fwupgrade-cli.out" 2>/dev/null | head -1 | cut -d: -f2) ;;
    *) passed=$(cat "$work"/fwupgrade-cli.out.* 2>/dev/null | grep -c '"result":"pass"') ;;
  esac
  echo "$tag $mode $n $slow ${out:-failed} ${passed:-0}" >>"$results"
}

# A result log of 100,000 lines, made afresh before each run (no key index).
biglog() {
  python3 - "$work/fwupgrade-cli.log" <<'PY'
import sys, time
with open(sys.argv[1], "w") as f:
    f.write("[Test_Log]\n")
    base = int(time.time()) - 200000
    for i in range(100000):
        f.write(time.strftime("FW_Upgrade_%Y-%m-%d_%H:%M:%S ", time.localtime(base + i)) + "= Pass\n")
PY
  rm -f "$work/fwupgrade-cli.log.keys" "$work/fwupgrade-runs.jsonl"
}

echo "machine: $(nproc) cores, load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq "$rounds"); do
  for n in "${counts[@]}"; do
    for mode in all sep bare; do
      for slow in 0 1; do one "$mode" "$n" "$slow"; done
    done
  done
  for slow in 0 1; do
    one all 48 "$slow" emptylog
    biglog
    one all 48 "$slow" biglog
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$results" "$rounds" <<'PY'
import statistics, sys
rows = {}
failed = []
for line in open(sys.argv[1]):
    tag, mode, n, slow, secs, passed = line.split()
    if secs == "failed" or int(passed) != int(n):
        failed.append(line.strip())
        continue
    rows.setdefault((tag, mode, int(slow), int(n)), []).append(float(secs))
names = {"all": "--all", "sep": "N programs", "bare": "bare loop"}
print(f"  {'':12} {'disk':6} {'N':>3} {'runs':>4} {'min s':>7} {'median s':>8} {'max s':>7} {'ratio':>6}")
for mode in ("all", "sep", "bare"):
    for slow in (0, 1):
        base = rows.get(("fixture", mode, slow, 1))
        for n in (1, 8, 16, 32, 48, 64):
            v = rows.get(("fixture", mode, slow, n))
            if not v:
                print(f"  {names[mode]:12} {'5ms' if slow else 'plain':6} {n:>3}    0")
                continue
            ratio = statistics.median(v) / statistics.median(base) if base else float("nan")
            print(f"  {names[mode]:12} {'5ms' if slow else 'plain':6} {n:>3} {len(v):>4} {min(v):7.3f} "
                  f"{statistics.median(v):8.3f} {max(v):7.3f} {ratio:6.3f}")
print("  --all at 48: an empty result log against one of 100,000 lines (no key index yet)")
for slow in (0, 1):
    e, b = rows.get(("emptylog", "all", slow, 48)), rows.get(("biglog", "all", slow, 48))
    if e and b:
        print(f"  {'5ms' if slow else 'plain':6} empty {statistics.median(e):.3f} s, 100,000 lines "
              f"{statistics.median(b):.3f} s (min {min(b):.3f}, max {max(b):.3f}): "
              f"{statistics.median(b) / statistics.median(e):.3f}")
for f in failed:
    print(f"  failed or not every controller passed: {f}")
PY
