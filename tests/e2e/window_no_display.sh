#!/usr/bin/env bash
# The window program where no window can open, and with toolkit options on
# its command line. Without a display it must not abort: one line on
# stderr, the Fail line in its log, exit 1. Its command line is not the
# toolkit's: "-platform offscreen" must not make it run without a display.
#
#   window_no_display.sh BIN_DIR
set -uo pipefail
bin=${1:?usage: window_no_display.sh BIN_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$bin/fwupgrade" "$work/"
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

check() {  # NAME ENV... -- ARGS...
  local name=$1
  shift
  local envs=()
  while [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  rm -f "$work/fwupgrade.log"
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "${envs[@]}" timeout 20 "$work/fwupgrade" "$@" \
    >"$work/out" 2>"$work/err" </dev/null
  local code=$?
  [ $code -eq 1 ] || fail "$name: exit code $code, expected 1 ($(head -c 300 "$work/err"))"
  [ "$(grep -c '^fwupgrade: no display' "$work/err")" -eq 1 ] || fail "$name: no one-line reason on stderr: $(head -c 300 "$work/err")"
  grep -q '^FW_Upgrade_.* = Fail' "$work/fwupgrade.log" 2>/dev/null || fail "$name: no Fail line in the log"
}

check "DISPLAY unset" --
check "DISPLAY of a server that is not running" DISPLAY=:97 --
check "toolkit options on the command line" -- -platform offscreen
check "toolkit display option" -- -display :0 -platform offscreen

[ $failures -eq 0 ] && echo "window without a display: all cases passed"
exit $((failures > 0))
