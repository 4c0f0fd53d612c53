#!/usr/bin/env bash
# The Windows installer as a line PC gets it, under Wine: a silent install
# into a fresh prefix, the programs and settings in C:\Program Files\fwupgrade
# and the data folder C:\ProgramData\fwupgrade, the access the installer
# sets on each (what it asks icacls for), a reinstall that keeps the
# settings and the data, the installed fwupgrade-cli.exe run against
# fwupgrade-emulate (its result line and journal record must land in the
# data folder, nothing beside the programs), the zip's copy run the same
# way (everything beside it: the zip stays portable), and a silent uninstall
# that keeps the settings and the data.
#
#   windows_installer_test.sh SETUP_EXE ZIP FWUPGRADE_EMULATE
#
# Every Wine process of the run starts inside fwupgrade-emulate, so Wine's
# HID bus sees the emulated controller; its SDL bus is off, or the udev bus
# never starts.
#
# What Wine cannot show: whether a process of a member of Users is refused
# when it replaces an .exe in C:\Program Files\fwupgrade. Wine runs every
# process as the one Unix user that owns the prefix and checks file access
# by Unix permissions only; its icacls is a stub that prints nothing and
# changes nothing. So this test records the icacls calls the installer
# makes (a recorder in place of Wine's) and checks those; that Windows then
# refuses a Users process is Windows' part.
set -uo pipefail

setup=$(realpath "$1")
zip=$(realpath "$2")
emulate=$(realpath "$3")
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
drive=$WINEPREFIX/drive_c
programs=$drive/Program\ Files/fwupgrade
data=$drive/ProgramData/fwupgrade

step "prefix"
wineboot -i >/dev/null 2>&1 || { echo "FAIL wineboot"; exit 1; }
wine reg add 'HKLM\System\CurrentControlSet\Services\winebus' /v "Enable SDL" /t REG_DWORD /d 0 /f >/dev/null 2>&1
wineserver -w

# Wine's own icacls, on a folder of the prefix.
echo "Wine's icacls on C:\\windows prints: '$(wine icacls 'C:\windows' 2>&1 | tr -d '\r')'"
# In its place, a recorder of its command lines (loaded instead of Wine's
# builtin for the installer's runs). A second recorder lies where a search
# by name would find it first, in the folder the installer works in: the
# installer must never start that one.
cat >"$work/icacls.cpp" <<'EOF'
#include <windows.h>
#include <cstdio>
int main() {
  if (FILE* f = std::fopen(CALLS, "a")) {
    std::fprintf(f, "%s\n", GetCommandLineA());
    std::fclose(f);
  }
  return 0;
}
EOF
x86_64-w64-mingw32-g++-posix -static -O1 '-DCALLS="C:\\icacls-calls.txt"' -o "$drive/windows/system32/icacls.exe" \
  "$work/icacls.cpp" &&
  mkdir -p "$programs" &&
  x86_64-w64-mingw32-g++-posix -static -O1 '-DCALLS="C:\\planted-icacls-ran.txt"' -o "$programs/icacls.exe" \
    "$work/icacls.cpp" || { echo "FAIL cannot build the icacls recorders"; exit 1; }
install_silently() {
  WINEDLLOVERRIDES="$WINEDLLOVERRIDES;icacls.exe=n" wine "$setup" /S
  wineserver -w
}

step "silent install"
install_silently
for file in fwupgrade.exe fwupgrade-cli.exe fwupgrade.ini README-STATION.md uninstall.exe fwupgrade-data.txt; do
  [[ -f $programs/$file ]] || fail "not installed: C:\\Program Files\\fwupgrade\\$file"
done
[[ -d $data ]] || fail "no data folder C:\\ProgramData\\fwupgrade"
[[ ! -e $drive/fwupgrade ]] || fail "something was installed in C:\\fwupgrade"
ls -l "$programs" "$data"
version=$(wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\fwupgrade' /v DisplayVersion 2>/dev/null |
  tr -d '\r' | awk '/DisplayVersion/ { print $NF }')
echo "Apps list: fwupgrade $version"
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+(~sample)?\+fw[0-9A-Za-z.]+\.[0-9a-f]{8}$ ]] ||
  fail "the Apps list's version '$version' does not name the stored image"
[[ $(basename "$setup") == "fwupgrade-$version-setup.exe" ]] || fail "$(basename "$setup") does not carry the version $version"

step "the folders' access, as the installer sets it"
[[ ! -e $drive/planted-icacls-ran.txt ]] || fail "the installer ran an icacls.exe planted in its working folder"
rm -f "$programs/icacls.exe"
calls=$(tr -d '\r' <"$drive/icacls-calls.txt" 2>/dev/null)
echo "$calls"
grant() {  # FOLDER USERS_RIGHTS: the call that leaves exactly SYSTEM, Administrators and Users' rights
  printf '"%s" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F *S-1-5-32-545:(OI)(CI)%s' "$1" "$2"
}
for row in 'C:\Program Files\fwupgrade|RX' 'C:\ProgramData\fwupgrade|M'; do
  folder=${row%|*}
  rights=${row#*|}
  grep -qF "\"C:\windows\system32\icacls.exe\" $(grant "$folder" "$rights")" <<<"$calls" || fail "no call leaving Users $rights alone on $folder"
  grep -qF "\"$folder\" /setowner *S-1-5-32-544" <<<"$calls" || fail "$folder is not given to the administrators"
  grep -qF "\"$folder\" /reset" <<<"$calls" || fail "earlier grants on $folder are not reset"
done
# Modify for Users on the data folder and nowhere else.
modify=$(grep -F 'S-1-5-32-545:(OI)(CI)M' <<<"$calls" | grep -vF '"C:\ProgramData\fwupgrade"')
[[ -z $modify ]] || fail "Users get Modify elsewhere: $modify"

step "reinstall keeps the settings and the data"
printf '[FW_Upgrade]\r\nLoadFWFromResource=1\r\n; station edit\r\n' >"$programs/fwupgrade.ini"
printf '[Test_Log]\r\nFW_Upgrade_2020-01-01_00:00:00 = Pass\r\n' >"$data/fwupgrade-cli.log"
install_silently
grep -q 'station edit' "$programs/fwupgrade.ini" || fail "the reinstall replaced fwupgrade.ini"
grep -q 'FW_Upgrade_2020-01-01_00:00:00' "$data/fwupgrade-cli.log" || fail "the reinstall lost the data folder's log"

flash() {  # PROGRAM OUT: one run of a Windows fwupgrade-cli.exe against the emulator
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  "$emulate" --pid 7c60 --timeout 300 -- wine "$1" --json >"$2" 2>"$2.err"
  local code=$?
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  cat "$2"
  [[ $code -eq 0 ]] || { fail "$1 exited $code"; tail -5 "$2.err"; }
  grep -q '"result":"pass"' "$2" || fail "$1: no passing JSON result"
  grep -q 'r13_ok=384' "$2" || fail "$1: the emulated controller did not take the 384 packets"
}

step "the installed fwupgrade-cli.exe writes its log and journal in the data folder"
flash 'C:\Program Files\fwupgrade\fwupgrade-cli.exe' "$work/run.out"
grep -qF '"log":"C:\\ProgramData\\fwupgrade\\fwupgrade-cli.log"' "$work/run.out" || fail "the JSON names another log"
grep -qE '^FW_Upgrade_[0-9_:-]+ ?= ?Pass' <(tr -d '\r' <"$data/fwupgrade-cli.log") ||
  fail "no new Pass line in C:\\ProgramData\\fwupgrade\\fwupgrade-cli.log"
[[ $(grep -c 'FW_Upgrade_' "$data/fwupgrade-cli.log") -eq 2 ]] || fail "the data folder's log lost its earlier line"
grep -q '"result":"pass"' "$data/fwupgrade-runs.jsonl" 2>/dev/null || fail "no record in C:\\ProgramData\\fwupgrade\\fwupgrade-runs.jsonl"
beside=$(cd "$programs" && ls | grep -E '\.(log|jsonl|lock)$')
[[ -z $beside ]] || fail "the installed program wrote beside itself: $beside"

step "the zip stays portable: its programs keep everything beside them"
mkdir -p "$drive/portable"
data_records=$(wc -l <"$data/fwupgrade-runs.jsonl")
python3 -m zipfile -e "$zip" "$drive/portable" || fail "cannot unpack $(basename "$zip")"
folder=$(cd "$drive/portable" && ls -d fwupgrade-*-windows 2>/dev/null | head -1)
[[ -n $folder && ! -e $drive/portable/$folder/fwupgrade-data.txt ]] || fail "the zip carries the installer's marker"
flash "C:\\portable\\$folder\\fwupgrade-cli.exe" "$work/zip.out"
grep -q '"result":"pass"' "$drive/portable/$folder/fwupgrade-runs.jsonl" 2>/dev/null || fail "no journal beside the zip's program"
grep -q 'FW_Upgrade_' "$drive/portable/$folder/fwupgrade-cli.log" 2>/dev/null || fail "no log beside the zip's program"
[[ $(wc -l <"$data/fwupgrade-runs.jsonl") -eq $data_records ]] || fail "the zip's program wrote into the data folder"

step "silent uninstall keeps the settings and the data"
wine "$programs/uninstall.exe" /S
wineserver -w
sleep 1
wineserver -w
for file in fwupgrade.exe fwupgrade-cli.exe uninstall.exe fwupgrade-data.txt; do
  [[ ! -e $programs/$file ]] || fail "left after uninstall: $file"
done
[[ -f $programs/fwupgrade.ini ]] || fail "the uninstall removed the settings"
[[ -f $data/fwupgrade-cli.log && -f $data/fwupgrade-runs.jsonl ]] || fail "the uninstall removed the data"

[[ $failures -eq 0 ]] && echo "windows installer: all checks pass"
exit $((failures > 0))
