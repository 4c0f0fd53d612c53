#!/usr/bin/env bash
# The window as an operator uses it: the built fwupgrade under
# fwupgrade-emulate in a real X window (Xvfb), Upgrade and Exit pressed with
# real input events, then the exit code, the result line beside the
# executable and the emulated flash are checked.
#
#   window_xvfb.sh BIN_DIR SAMPLE_IMAGE PID
# FW_SHOTS_DIR keeps screen captures of the phases. FW_WINDOW_RECORD=FILE
# has the window record its HID calls (RecordFile in its settings) to FILE;
# FW_WINDOW_REPLAY=FILE runs it against a strict replay of the recording
# FILE instead of an emulated PID controller, which must match.
set -euo pipefail

shot() { [ -n "${FW_SHOTS_DIR:-}" ] && import -window root "$FW_SHOTS_DIR/window-$pid-$1.png" || true; }

operate() {
  local devices=(--pid "$pid" --config-pattern ramp)
  [ -z "${FW_WINDOW_REPLAY:-}" ] || devices=(--replay "$FW_WINDOW_REPLAY")
  "$work/fwupgrade-emulate" "${devices[@]}" --save-flash "$work/flash.bin" \
      --timeout 120 -- "$work/fwupgrade" >"$work/emulate.out" 2>&1 &
  local emu=$!
  local win
  win=$(timeout 30 xdotool search --sync --onlyvisible --name '^Firmware Upgrade$' | head -1)
  [ -n "$win" ] || { echo "the window did not appear"; kill $emu; return 1; }
  sleep 0.3; shot opening
  # Resource mode compacts the layout: the group box's top moves from 84 to
  # 50 px, so Upgrade spans y 56..160 and Exit y 174..206, both at x 394..514.
  xdotool mousemove --window "$win" 454 108 click 1
  sleep 1.5; shot writing
  # Exit stays disabled until the write is over; keep pressing it, as an
  # operator would, until the window is gone.
  for _ in $(seq 1 120); do
    kill -0 $emu 2>/dev/null || break
    xdotool search --name '^Firmware Upgrade$' >/dev/null 2>&1 || break
    xdotool mousemove --window "$win" 454 190 click 1 2>/dev/null || true
    sleep 0.5
  done
  local rc=0
  wait $emu || rc=$?
  echo "exit=$rc"
}
# Inside the X server: the operator's part.
if [ "${1:-}" = "--operate" ]; then
  work=$2 pid=$3
  operate
  exit 0
fi

bin=$1 image=$2 pid=$3
work=$(mktemp -d /tmp/fwupgrade-e2e-window.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp "$bin/fwupgrade" "$bin/fwupgrade-emulate" "$work/"
export XDG_RUNTIME_DIR=$work/xdg; mkdir -m 0700 "$XDG_RUNTIME_DIR"
[ -z "${FW_WINDOW_RECORD:-}" ] || printf '[FW_Upgrade]\nRecordFile=recording.jsonl\n' >"$work/fwupgrade.ini"
unset QT_QPA_PLATFORM

rc_line=$(xvfb-run -a -s "-screen 0 800x600x24 -noreset" "$0" --operate "$work" "$pid" | tail -1)
cat "$work/emulate.out"
[ -z "${FW_WINDOW_RECORD:-}" ] || cp "$work/recording.jsonl" "$FW_WINDOW_RECORD"
[ -z "${FW_WINDOW_REPLAY:-}" ] || grep -q ' result=match$' "$work/emulate.out" \
  || { echo "FAIL: the strict replay of $FW_WINDOW_REPLAY did not match"; exit 1; }
[ "$rc_line" = "exit=0" ] || { echo "FAIL: fwupgrade ended with $rc_line"; exit 1; }
grep -Eq '^FW_Upgrade_[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}:[0-9]{2}:[0-9]{2} = Pass$' "$work/fwupgrade.log" \
  || { echo "FAIL: no Pass line in the log"; cat "$work/fwupgrade.log"; exit 1; }
[ "$(grep -c ' = ' "$work/fwupgrade.log")" = 1 ] || { echo "FAIL: not exactly one result line"; exit 1; }

# What the controller must hold: the stored image, zeros after it up to the
# firmware size, the configuration's calibration regions (80..82 and
# 128..511 of the block, here byte i = i mod 256) merged into the image's
# configuration area, in whole packets; never-written bytes read 0xff.
python3 - "$image" "$work/flash.bin" "$pid" <<'PY'
import sys
image, flash, pid = open(sys.argv[1], 'rb').read(), open(sys.argv[2], 'rb').read(), int(sys.argv[3], 16)
fw, cfg, packet = (0x8000, 0x400, 24) if pid == 0x7C11 else (0x3000, 0x200, 32)
expected = bytearray(0x8000)
expected[:len(image)] = image
base = fw - cfg
config = bytes(i % 256 for i in range(1024))
expected[base + 80:base + 83] = config[80:83]
expected[base + 128:base + 512] = config[128:512]
sent = (fw // packet) * packet
expected = bytes(expected[:sent]) + b'\xff' * (fw - sent)
if flash != expected:
    diff = next(i for i in range(min(len(flash), len(expected))) if flash[i] != expected[i]) if len(flash) == len(expected) else -1
    sys.exit(f"FAIL: flash differs (sizes {len(flash)} / {len(expected)}, first difference at {diff})")
print(f"flash ok: {sent} bytes written of {fw}, calibration merged at {base:#x}")
PY
grep -q "r13_ok=$(( 0x$pid == 0x7C11 ? 1365 : 384 )) " "$work/emulate.out" \
  || { echo "FAIL: wrong number of firmware packets"; exit 1; }
echo "PASS: window upgrade of a $pid controller"
