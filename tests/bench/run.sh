#!/usr/bin/env bash
# The benchmark table: the programs of a release tree timed against
# emulated controllers at the hidraw level, plus the Google Benchmark
# figures, each printed beside its floor and its goal. Figures, not tests:
# nothing here passes or fails on a number.
#
#   tests/bench/run.sh BUILD_DIR      (./dev.sh bench: the release preset)
#
# BENCH_QUICK=1 takes fewer runs of each figure (for trying the script).
# Every run is bounded; the whole table takes about eleven minutes (four
# with BENCH_QUICK=1), eight of them the scaling runs, one the discovery runs.
set -euo pipefail

build=${1:?usage: run.sh BUILD_DIR}
build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/bin
tools=$build/bench

log() { printf '==> %s\n' "$*" >&2; }
die() { printf 'run.sh: %s\n' "$*" >&2; exit 1; }

for f in "$bin/fwupgrade-cli" "$bin/fwupgrade-emulate" "$tools/fw-bench-launch" "$tools/fw-bench-hidcost" \
         "$tools/fw-micro-bench"; do
  [ -x "$f" ] || die "$f is missing: build the tree with -DFW_BUILD_BENCH=ON (the release preset)"
done
have_window=0
[ -x "$bin/fwupgrade" ] && [ -x "$tools/fw-bench-window" ] && have_window=1
command -v python3 >/dev/null || die "python3 is needed for the table"

if [ "${BENCH_QUICK:-0}" = 1 ]; then
  n_short=2 n_long=1 n_ready=2 n_micro=2
else
  n_short=5 n_long=3 n_ready=5 n_micro=5
fi

# Programs run from a folder of their own, so their logs and settings
# (beside the executable) are the bench's and go with it.
work=$(mktemp -d "${TMPDIR:-/tmp}/fwupgrade-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
prog=$work/prog
mkdir -p "$prog" "$work/xdg"
chmod 0700 "$work/xdg"
cp "$bin/fwupgrade-cli" "$prog/"
[ $have_window = 1 ] && cp "$bin/fwupgrade" "$tools/fw-bench-window" "$prog/"
export XDG_RUNTIME_DIR=$work/xdg QT_QPA_PLATFORM=offscreen
results=$work/results.txt
: >"$results"

# launch TAG LIMIT_S [launcher options] -- PROGRAM ARGS: one timed run;
# appends "TAG <figures>" to the results (or "TAG failed ...").
launch() {
  local tag=$1 limit=$2
  shift 2
  local out
  if out=$(timeout -k 5 $((limit + 20)) "$tools/fw-bench-launch" --timeout "$limit" \
             --child-out "$work/child.out" "$@" 2>"$work/launch.err"); then :; fi
  if [ -z "$out" ]; then
    echo "$tag failed $(tr '\n' ' ' <"$work/launch.err" | cut -c1-200)" >>"$results"
  else
    echo "$tag $out $(grep -o 'result=[a-z]*\|upgrade_enabled=[01]\|shown=[01]' "$work/child.out" | tr '\n' ' ')" \
      >>"$results"
  fi
}

# The emulation's own cost per exchange, measured just before each write so
# that the ratio compares figures taken under the same load.
hidcost() {
  local tag=$1 line
  line=$(timeout -k 5 60 "$bin/fwupgrade-emulate" --pid 7c60 --quiet --timeout 40 -- \
           "$tools/fw-bench-hidcost" 300 50 2>/dev/null | grep '^fw-bench-hidcost' || true)
  echo "$tag ${line:-failed}" >>"$results"
}

log "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"

log "firmware writes through fwupgrade-cli: 0x7C60 x$n_short, 0x7C11 x$n_long"
for i in $(seq "$n_short"); do
  hidcost "cost.7c60.$i"
  launch "cli.7c60" 40 --pid 7c60 -- "$prog/fwupgrade-cli" --json
  grep -q '"result":"pass"' "$work/child.out" || echo "cli.7c60.json failed" >>"$results"
  sed -n 's/.*"write_duration_s":\([0-9.]*\).*/cli.json.7c60 write_duration_s=\1/p' "$work/child.out" >>"$results"
done
# A 0x7C11 takes an image made for it: the stored sample (a 0x7C60 image)
# with its header's product set to 0x7C11, filled to the model's 32 KB.
sample=$(ls "$build"/firmware/*sample*.bin 2>/dev/null | head -1 || true)
image7c11=$work/sample-7c11.bin
if [ -n "$sample" ]; then
  python3 - "$sample" "$image7c11" <<'PY'
import sys
b = bytearray(open(sys.argv[1], "rb").read())
t = b.find(bytes([0x03, 0x5A, 0x3C, 0x7C]))  # the info header's tag; the product's low byte follows
assert t >= 0, "no info header in the sample"
b[t + 4] = 0x11
b += bytes([0xA5]) * (32768 - len(b))
open(sys.argv[2], "wb").write(b)
PY
fi
for i in $(seq "$n_long"); do
  hidcost "cost.7c11.$i"
  launch "cli.7c11" 60 --pid 7c11 -- "$prog/fwupgrade-cli" --image "$image7c11"
done

log "cross-check: one 0x7C60 write under fwupgrade-emulate, timed from its exchange record"
if timeout -k 5 60 "$bin/fwupgrade-emulate" --pid 7c60 --quiet --timeout 40 --save-record "$work/emulate.rec" -- \
     "$prog/fwupgrade-cli" >/dev/null 2>&1; then
  awk '$3 == 13 { if (!n++) first = $1; last = $1 } END { if (n) printf "emulate.7c60 r13=%d write_ms=%.3f\n", n, last - first + 10 }' \
    "$work/emulate.rec" >>"$results"
else
  echo "emulate.7c60 failed" >>"$results"
fi

log "packet gaps of a 0x7C60 write with and without --record (x$n_short each, alternating)"
for i in $(seq "$n_short"); do
  for mode in plain record; do
    extra=()
    [ $mode = record ] && extra=(--record "$work/recording.jsonl")
    if timeout -k 5 60 "$bin/fwupgrade-emulate" --pid 7c60 --quiet --timeout 40 --save-record "$work/gaps.$mode.$i" -- \
         "$prog/fwupgrade-cli" "${extra[@]}" >/dev/null 2>&1; then :; else
      echo "gaps.$mode failed" >>"$results"
    fi
  done
done
python3 - "$work" "$n_short" <<'PY'
import os, statistics, sys
work, n = sys.argv[1], int(sys.argv[2])
print("  packet gaps of a 0x7C60 write (ms between successive firmware packets, as the controller saw them)")
print(f"  {'':10} {'runs':>4} {'min':>7} {'median':>7} {'mean':>7} {'p99':>7} {'max':>7} {'write s':>8}")
for mode in ("plain", "record"):
    gaps, writes = [], []
    for i in range(1, n + 1):
        try:
            rows = [line.split() for line in open(os.path.join(work, f"gaps.{mode}.{i}"))]
        except OSError:
            continue
        t = [float(r[0]) for r in rows if r[1] == "set" and r[2] == "13"]
        gaps += [b - a for a, b in zip(t, t[1:])]
        if t:
            writes.append((t[-1] - t[0]) / 1000)
    if not gaps:
        print(f"  {mode:10} no runs")
        continue
    gaps.sort()
    p99 = gaps[min(len(gaps) - 1, int(len(gaps) * 0.99))]
    print(f"  {'--record' if mode == 'record' else 'without':10} {len(writes):>4} {gaps[0]:7.2f} {statistics.median(gaps):7.2f} "
          f"{statistics.mean(gaps):7.2f} {p99:7.2f} {gaps[-1]:7.2f} {statistics.median(writes):8.3f}")
try:
    print(f"  a recording of one write: {os.path.getsize(os.path.join(work, 'recording.jsonl'))} bytes")
except OSError:
    pass
PY

if [ $have_window = 1 ]; then
  log "window (fwupgrade with a button driver): writes 0x7C60 x$n_long, 0x7C11 x$(( n_long > 1 ? n_long - 1 : 1 )); start to ready x$n_ready each"
  for i in $(seq "$n_long"); do
    hidcost "cost.win7c60.$i"
    launch "win.7c60" 40 --pid 7c60 -- "$prog/fw-bench-window" --write
  done
  for i in $(seq $(( n_long > 1 ? n_long - 1 : 1 ))); do
    hidcost "cost.win7c11.$i"
    launch "win.7c11" 60 --pid 7c11 -- "$prog/fw-bench-window" --write
  done
  for pid in 7c60 7c11; do
    for i in $(seq "$n_ready"); do launch "ready.$pid" 20 --pid $pid -- "$prog/fw-bench-window"; done
  done
  log "fwupgrade itself, no driver: start to identification, memory at ready (ended by SIGTERM)"
  for pid in 7c60 7c11; do
    for i in $(seq "$n_long"); do launch "real.$pid" 20 --pid $pid --term-after-ms 1500 -- "$prog/fwupgrade"; done
  done
fi

log "memory the emulation adds: fwupgrade-cli --help with and without umockdev's preload"
python3 - "$prog/fwupgrade-cli" >>"$results" <<'PY'
import os, subprocess, sys
def peak(env):
    p = subprocess.Popen([sys.argv[1], "--help"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return os.wait4(p.pid, 0)[2].ru_maxrss
plain = dict(os.environ); plain.pop("LD_PRELOAD", None)
pre = dict(plain, LD_PRELOAD="libumockdev-preload.so.0")
a = sorted(peak(plain) for _ in range(3))[1]; b = sorted(peak(pre) for _ in range(3))[1]
print(f"preload plain_kb={a} preload_kb={b}")
PY

log "Google Benchmark: header scan, profile writer, log append (x$n_micro repetitions)"
if ! FW_BENCH_DIR=$work timeout -k 5 180 "$tools/fw-micro-bench" --benchmark_min_time=0.2 \
       --benchmark_repetitions="$n_micro" --benchmark_format=json --benchmark_out="$work/micro.json" \
       --benchmark_out_format=json >/dev/null 2>"$work/micro.err"; then
  echo "micro failed $(head -c 200 "$work/micro.err")" >>"$results"
fi

python3 "$here/table.py" "$results" "$work/micro.json" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"

log "fwupgrade-cli --all over fixtures of 1, 8, 16, 32, 48 and 64 controllers (fastest of $n_long)"
"$here/fixture.sh" "$bin" "$n_long"

log "scaling: --all, N programs and a bare loop over 1 to 64 controllers, plain and with 5 ms per fsync (x$n_long, interleaved)"
"$here/scale.sh" "$build" "$n_long"

log "finding controllers: --list of 48, file-system calls per controller, 48 programs --device PATH (x$n_long)"
"$here/discovery.sh" "$bin" "$n_long" 48

log "fwupgrade-cli --watch: fixtures of 4, 8 and 16 slots, boards arriving 500 ms apart, unplugged 1 s after their write"
"$here/watch.sh" "$bin" 3

if [ -x "$tools/fw-bench-fixture-probe" ]; then
  log "fwupgrade-fixture's window at 16 slots: a board's arrival to its row showing Writing"
  "$here/fixture_window.sh" "$bin" "$tools" 16
fi

if [ -x "$bin/fwupgrade-report" ]; then
  log "fwupgrade-report over 100,000 generated journal records (best of $n_long)"
  python3 "$here/report_bench.py" "$bin/fwupgrade-report" 100000 "$n_long"
  log "fwupgrade-report --db: the same 100,000 records in PostgreSQL, all and a 2-hour window (best of $n_long)"
  python3 "$here/report_db_bench.py" "$bin/fwupgrade-report" "$here/../../deploy" 100000 "$n_long"
fi

# The Windows programs under Wine, when a Windows tree was built (./dev.sh
# bench builds windows-release where the cross compiler and Wine are
# installed): the median gap between firmware packets over the 10 ms pause.
# It checks the code path of the Windows pause only; Wine's timer is not
# Windows' tick.
if [ -n "${FW_WINDOWS_BIN:-}" ] && [ -x "$FW_WINDOWS_BIN/fwupgrade-cli.exe" ] && command -v wine >/dev/null; then
  log "fwupgrade-cli.exe under Wine inside fwupgrade-emulate: packet gaps over 10 ms"
  sample=$(ls "$build"/firmware/*sample*.bin 2>/dev/null | head -1)
  python3 "$here/../e2e/windows_e2e.py" cli "$FW_WINDOWS_BIN" "$bin/fwupgrade-emulate" "${sample:-/dev/null}" 2>&1 |
    awk '/^(PASS|FAIL) cli (7c60_good_write|7c11_good_write):/ {
           for (i = 1; i <= NF; ++i) { if ($i == "median") m = $(i + 1); if ($i == "packets") p = $(i - 1) }
           sub(":", "", $3); printf "  %-28s %s packets, median gap %s ms, write %.2f s = %.3f x packets x 10 ms\n", $2 " " $3, p, m, p * m / 1000, m / 10
         }' || true
fi
