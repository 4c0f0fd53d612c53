#!/usr/bin/env bash
# fwupgrade-cli --watch over fixtures of 4, 8 and 16 slots of emulated
# 0x7C60 boards: the slots' first boards arrive one every 500 ms, every
# board is unplugged 1 s after its write ended and the slot's next board is
# plugged in at once, three boards per slot. Prints boards per hour against
# two ideals, and the time from a board's arrival to its first report.
# Figures, not a test.
#
#   tests/bench/watch.sh BIN_DIR [ROUNDS]
#
# Ideals, from one board written alone in the same run (T1: its arrival to
# its result):
#   pacing ideal    slots x 3600 / T1: every slot always writing
#   schedule ideal  the same schedule with every board taking T1: what a
#                   tool that adds nothing to one board's time would do,
#                   the fixture's own 1 s per board and the stagger
#                   included. The goal is held against this one.
set -euo pipefail
bin=$(cd "${1:?usage: watch.sh BIN_DIR [ROUNDS]}" && pwd)
rounds=${2:-3}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/fwupgrade-watch.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$bin/fwupgrade-cli" "$work/"

# run SLOTS BOARDS_PER_SLOT STAGGER_MS LEAVE_MS: the events in $work/events.json, the report in $work/report.txt
run() {
  local slots=$1 per=$2 stagger=$3 leave=$4 j
  : >"$work/schedule"
  for j in $(seq 0 $((slots * per - 1))); do
    echo "--port $((j % slots + 1)) --arrive-at $(((j % slots) * stagger)) --leave-after-write $leave" >>"$work/schedule"
  done
  rm -f "$work/fwupgrade-cli.log" "$work/fwupgrade-runs.jsonl"
  timeout -k 5 300 "$bin/fwupgrade-emulate" --quiet --report "$work/report.txt" --timeout 280 \
    --schedule "$work/schedule" -- "$work/fwupgrade-cli" --watch --boards $((slots * per)) --json --quiet \
    >"$work/events.json" 2>"$work/err.txt" || true
}

# One board alone: T1.
run 1 1 0 1000
t1=$(python3 "$here/watch_figures.py" single "$work/events.json" "$work/report.txt")
printf '%s\n' "one board alone, arrival to result: T1 = ${t1} s"
printf '%-6s %7s %9s %12s %12s %12s %8s %8s %14s %14s\n' slots boards passed "boards/h" "pacing_ideal" \
  "sched_ideal" ratio goal "arrival_med_ms" "arrival_max_ms"
for slots in 4 8 16; do
  run "$slots" "$rounds" 500 1000
  python3 "$here/watch_figures.py" fixture "$work/events.json" "$work/report.txt" "$slots" "$rounds" 500 1000 "$t1"
done
