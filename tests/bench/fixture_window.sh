#!/usr/bin/env bash
# The fixture window at 16 slots beside --watch's figure (watch.sh): the
# time from a board's arrival to its row showing Writing, with the window
# drawing every row offscreen. The slots' boards arrive one every 100 ms,
# each unplugged 500 ms after its write, two boards a slot. Figures, not a
# test.
#
#   tests/bench/fixture_window.sh BIN_DIR BENCH_DIR [SLOTS]
set -euo pipefail
bin=$(cd "${1:?usage: fixture_window.sh BIN_DIR BENCH_DIR [SLOTS]}" && pwd)
tools=$(cd "${2:?}" && pwd)
slots=${3:-16}
work=$(mktemp -d "${TMPDIR:-/tmp}/fwupgrade-fixture-window.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$tools/fw-bench-fixture-probe" "$work/"
: >"$work/schedule"
printf '[Slots]\n' >"$work/fwupgrade.ini"
for s in $(seq 1 "$slots"); do
  printf '%d-1=S%02d\n' "$s" "$s" >>"$work/fwupgrade.ini"
  for round in 0 1; do
    echo "--port $s --arrive-at $(( (s - 1) * 100 )) --leave-after-write 500" >>"$work/schedule"
  done
done
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$work/xdg
mkdir -m 0700 "$XDG_RUNTIME_DIR"
(cd "$work" && "$bin/fwupgrade-emulate" --schedule schedule --report report.txt --quiet --timeout 300 \
   -- ./fw-bench-fixture-probe $((slots * 2)) >probe.txt 2>probe.err) || true
python3 - "$work/report.txt" "$work/probe.txt" "$slots" <<'PY'
import re, statistics, sys
report, probe, slots = open(sys.argv[1]).read(), open(sys.argv[2]).read(), int(sys.argv[3])
arrived = {}
for line in report.splitlines():
    m = re.search(r"controller (\d+) .* arrived_ms=([0-9.]+)", line)
    if m:
        arrived[int(m.group(1))] = float(m.group(2))
shown = [float(m.group(2)) for m in re.finditer(r"board (\d+) writing_ms ([0-9.]+)", probe)]
# Boards are numbered in the order they were attached; arrivals in that order too.
arrivals = sorted(arrived.values())
lat = [s - a for s, a in zip(sorted(shown), arrivals)]
if not lat:
    print("fixture window: no figures (%d arrivals, %d rows seen)" % (len(arrivals), len(shown)))
    sys.exit(0)
lat.sort()
print("fixture window, %d slots, %d boards: arrival -> row shows Writing: median %.1f ms, p90 %.1f ms, max %.1f ms"
      % (slots, len(lat), statistics.median(lat), lat[int(0.9 * (len(lat) - 1))], lat[-1]))
PY
