#!/usr/bin/env bash
# The Windows installer as a line PC gets it, under Wine: a silent install
# into a fresh prefix, the station folder's files, a reinstall that keeps
# the station's settings, the installed fwupgrade-cli.exe run against
# fwupgrade-emulate (its result line must land in the installed folder), and
# a silent uninstall that keeps the settings and the logs.
#
#   windows_installer_test.sh SETUP_EXE FWUPGRADE_EMULATE
#
# Every Wine process of the run starts inside fwupgrade-emulate, so Wine's
# HID bus sees the emulated controller; its SDL bus is off, or the udev bus
# never starts.
set -uo pipefail

setup=$(realpath "$1")
emulate=$(realpath "$2")
work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
step() { printf '==> %s\n' "$*"; }
station=$WINEPREFIX/drive_c/fwupgrade

step "prefix"
wineboot -i >/dev/null 2>&1 || { echo "FAIL wineboot"; exit 1; }
wine reg add 'HKLM\System\CurrentControlSet\Services\winebus' /v "Enable SDL" /t REG_DWORD /d 0 /f >/dev/null 2>&1
wineserver -w

step "silent install"
wine "$setup" /S
wineserver -w
for file in fwupgrade.exe fwupgrade-cli.exe fwupgrade.ini README-STATION.md uninstall.exe; do
  [[ -f $station/$file ]] || fail "not installed: C:\\fwupgrade\\$file"
done
ls -l "$station"

step "reinstall keeps the settings"
printf '[FW_Upgrade]\r\nLoadFWFromResource=1\r\n; station edit\r\n' >"$station/fwupgrade.ini"
wine "$setup" /S
wineserver -w
grep -q 'station edit' "$station/fwupgrade.ini" || fail "the reinstall replaced fwupgrade.ini"

step "fwupgrade-cli.exe against fwupgrade-emulate"
wineserver -k 2>/dev/null
wineserver -w 2>/dev/null
"$emulate" --pid 7c60 --timeout 300 -- wine 'C:\fwupgrade\fwupgrade-cli.exe' --json >"$work/run.out" 2>"$work/run.err"
code=$?
cat "$work/run.out"
[[ $code -eq 0 ]] || { fail "the run exited $code"; tail -5 "$work/run.err"; }
grep -q '"result":"pass"' "$work/run.out" || fail "no passing JSON result"
grep -q 'r13_ok=384' "$work/run.out" || fail "the emulated controller did not take the 384 packets"
grep -qE '^FW_Upgrade_[0-9_:-]+ ?= ?Pass' "$station/fwupgrade-cli.log" 2>/dev/null ||
  fail "no Pass line in C:\\fwupgrade\\fwupgrade-cli.log"
wineserver -k 2>/dev/null
wineserver -w 2>/dev/null

step "silent uninstall keeps the settings and the logs"
wine "$station/uninstall.exe" /S
wineserver -w
sleep 1
wineserver -w
for file in fwupgrade.exe fwupgrade-cli.exe uninstall.exe; do
  [[ ! -e $station/$file ]] || fail "left after uninstall: $file"
done
[[ -f $station/fwupgrade.ini && -f $station/fwupgrade-cli.log ]] || fail "the uninstall removed the settings or the log"

[[ $failures -eq 0 ]] && echo "windows installer: all checks pass"
exit $((failures > 0))
