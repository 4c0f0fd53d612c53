#!/usr/bin/env bash
# The Debian packages installed as a new shared station gets them: a clean
# Debian 12 root made by mmdebstrap from this machine's own apt sources,
# the packages installed there with apt, two operators in the group
# fwupgrade and one user outside it. Then:
#   - the layout: programs and settings root's, the data folder and the
#     device locks' folder the group's alone, every data file pre-made;
#   - an operator's attempts to rename, replace, unlink, chmod or chgrp each
#     program, link and settings file, or to plant a file beside them: each
#     refused, and nothing changed;
#   - both operators' runs, interleaved, against the packaged emulator:
#     every run's line in the log and its record in the journal;
#   - the outside user can neither read, lock nor plant anything in the data
#     folder or /run/fwupgrade, nor leave anything there by a run; a file
#     planted and held in /run/lock under a device lock's name changes
#     nothing for packaged runs, and they leave nothing there;
#   - a reinstall repairs the data files an operator broke (a user's 0644
#     journal, a symbolic link and a directory at data files' names) without
#     following anything, and keeps the settings; a purge removes the data.
#
#   clean_root_test.sh PACKAGES_DIR      (as root; needs mmdebstrap and the archive)
set -uo pipefail

packages=$(realpath "$1")
[[ $(id -u) -eq 0 ]] || { echo "FAIL the clean-root test runs as root (chroot, mounts)"; exit 1; }
shopt -s nullglob
debs=("$packages"/fwupgrade_*.deb "$packages"/fwupgrade-emulate_*.deb)
[[ ${#debs[@]} -eq 2 ]] || { echo "FAIL expected fwupgrade and fwupgrade-emulate in $packages"; exit 1; }
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [[ -s $file ]] && sources+=("$file")
done
[[ ${#sources[@]} -gt 0 ]] || { echo "FAIL this machine has no apt sources to make the root from"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/fwupgrade-root.XXXXXX")
root=$work/root
holders=()  # process groups of the lock holders this test starts
cleanup() {
  for pgid in "${holders[@]}"; do kill -- "-$pgid" 2>/dev/null; done
  for mount in "$root/dev/pts" "$root/proc"; do
    mountpoint -q "$mount" && umount "$mount"
  done
  # Never remove a folder that still has a mount inside it.
  if grep -q " $work/" /proc/mounts; then
    echo "left $work: something is still mounted inside it"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
step() { printf '==> %s\n' "$*"; }

# A command in the root as USER, with an environment of its own (none of
# this machine's TMPDIR or XDG_RUNTIME_DIR, which the root does not have).
inroot() {  # USER COMMAND
  local user=$1
  shift
  local as=()
  [[ $user == root ]] || as=(setpriv "--reuid=$user" "--regid=$user" --init-groups --)
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/tmp \
    "${as[@]}" /bin/bash -c "$1"
}

step "a clean Debian 12 root, the packages installed with apt"
mkdir -p "$work/debs"
cp "${debs[@]}" "$work/debs/"
copy_in=()
for deb in "$work"/debs/*.deb; do copy_in+=("$deb"); done
start=$SECONDS
if ! mmdebstrap --variant=minbase --include=passwd,login,adduser \
  --customize-hook='mkdir -p "$1/root/debs"' \
  --customize-hook="copy-in ${copy_in[*]} /root/debs" \
  --customize-hook='chroot "$1" sh -c "apt-get install -y -q /root/debs/*.deb"' \
  bookworm "$root" "${sources[@]}" >"$work/mmdebstrap.log" 2>&1; then
  tail -20 "$work/mmdebstrap.log"
  echo "FAIL mmdebstrap could not make the root or install the packages"
  exit 1
fi
echo "root made and packages installed in $((SECONDS - start)) s"
grep -E '^Setting up fwupgrade' "$work/mmdebstrap.log"
mount -t proc proc "$root/proc"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
ln -sf pts/ptmx "$root/dev/ptmx"
# The boot's tmpfiles run, which makes /run/fwupgrade (mmdebstrap's own
# /run was a private one while the packages were set up).
conf=$root/usr/lib/tmpfiles.d/fwupgrade.conf
if command -v systemd-tmpfiles >/dev/null; then
  systemd-tmpfiles --root="$root" --create "$conf" || fail "systemd-tmpfiles refused $conf"
else
  # Without systemd here: the entry's 'd' line as tmpfiles reads it.
  read -r _ path mode user group _ < <(grep '^d ' "$conf")
  inroot root "mkdir -p $path && chown $user:$group $path && chmod $mode $path"
fi

step "two operators in the group, one user outside it"
inroot root 'useradd -m -G fwupgrade op1 && useradd -m -G fwupgrade op2 && useradd -m outsider' ||
  fail "cannot add the users"
inroot root 'id op1; id op2; id outsider'

step "layout"
# path | type | owner:group | mode
layout=(
  "/usr/lib/fwupgrade|directory|root:root|755"
  "/usr/lib/fwupgrade/fwupgrade|regular file|root:root|755"
  "/usr/lib/fwupgrade/fwupgrade-cli|regular file|root:root|755"
  "/usr/bin/fwupgrade|symbolic link|root:root|777"
  "/usr/bin/fwupgrade-cli|symbolic link|root:root|777"
  "/etc/fwupgrade|directory|root:root|755"
  "/etc/fwupgrade/fwupgrade.ini|regular file|root:root|644"
  "/var/lib/fwupgrade|directory|root:fwupgrade|2770"
  "/var/lib/fwupgrade/fwupgrade.log|regular file|root:fwupgrade|660"
  "/var/lib/fwupgrade/fwupgrade.log.lock|regular file|root:fwupgrade|660"
  "/var/lib/fwupgrade/fwupgrade-cli.log|regular file|root:fwupgrade|660"
  "/var/lib/fwupgrade/fwupgrade-cli.log.lock|regular file|root:fwupgrade|660"
  "/var/lib/fwupgrade/fwupgrade-runs.jsonl|regular file|root:fwupgrade|660"
  "/run/fwupgrade|directory|root:fwupgrade|3770"
)
for row in "${layout[@]}"; do
  IFS='|' read -r path type owner mode <<<"$row"
  got=$(inroot root "stat -c '%F|%U:%G|%a' $path" 2>&1)
  got=${got/regular empty file/regular file}
  [[ $got == "$type|$owner|$mode" ]] || fail "$path: '$got', expected '$type|$owner|$mode'"
done
[[ $(readlink "$root/usr/bin/fwupgrade-cli") == ../lib/fwupgrade/fwupgrade-cli ]] ||
  fail "/usr/bin/fwupgrade-cli links to '$(readlink "$root/usr/bin/fwupgrade-cli")'"
extra=$(inroot root 'ls -A /var/lib/fwupgrade' | grep -vxE 'fwupgrade(-cli)?\.log(\.lock|\.keys)?|fwupgrade-runs\.jsonl')
[[ -z $extra ]] || fail "the data folder holds more than the data files: $extra"
inroot root 'ls -la /usr/lib/fwupgrade /etc/fwupgrade /var/lib/fwupgrade /run/fwupgrade'

step "an operator cannot change what the programs run or read"
fingerprint() {  # the root's view of every protected path: type, owner, mode, target, content
  inroot root 'for p in /usr/lib/fwupgrade /usr/lib/fwupgrade/* /usr/bin/fwupgrade /usr/bin/fwupgrade-cli /etc/fwupgrade /etc/fwupgrade/*; do
      echo "$p $(stat -c "%F %U:%G %a" "$p") $(readlink "$p") $(sha256sum <"$p" 2>/dev/null | cut -c1-16)"
    done'
}
before=$(fingerprint)
protected=(/usr/lib/fwupgrade/fwupgrade /usr/lib/fwupgrade/fwupgrade-cli /usr/bin/fwupgrade /usr/bin/fwupgrade-cli
  /etc/fwupgrade/fwupgrade.ini)
# attempt | command (@P@: the path, @D@: its folder)
attempts=(
  "rename|mv -f @P@ @P@.orig"
  "replace by rename|printf '#!/bin/sh\n' >/tmp/w && chmod +x /tmp/w && mv -f /tmp/w @P@"
  "replace by a link|ln -sfn /tmp/w @P@"
  "write over|printf '#!/bin/sh\n' >@P@"
  "unlink|rm -f @P@"
  "chmod|chmod 0777 @P@"
  "chgrp|chgrp fwupgrade @P@"
  "plant beside|touch @D@/planted"
)
refused=0
for path in "${protected[@]}"; do
  for row in "${attempts[@]}"; do
    IFS='|' read -r what command <<<"$row"
    command=${command//@P@/$path}
    command=${command//@D@/$(dirname "$path")}
    if inroot op1 "$command" 2>/dev/null; then
      fail "op1 could $what $path"
    else
      refused=$((refused + 1))
    fi
  done
done
for folder in /usr/lib/fwupgrade /etc/fwupgrade; do
  if inroot op2 "mv $folder $folder.orig" 2>/dev/null; then fail "op2 could rename $folder"; else refused=$((refused + 1)); fi
done
after=$(fingerprint)
[[ $before == "$after" ]] || fail "the protected files changed: $(diff <(echo "$before") <(echo "$after"))"
echo "$refused attempts refused, nothing changed"

step "both operators' runs, interleaved, against the packaged emulator"
inroot root 'mkdir -p /tmp/runs && chmod 1777 /tmp/runs'
run_as() {  # USER NAME [fwupgrade-cli options]: one run in its own emulator, in the background
  local user=$1 name=$2
  shift 2
  inroot "$user" "fwupgrade-emulate --pid 7c60 --timeout 120 -- fwupgrade-cli --json $* >/tmp/runs/$name.out 2>/tmp/runs/$name.err" &
}
start=$SECONDS
for i in 1 2 3; do
  run_as op1 "op1-$i"
  run_as op2 "op2-$i"
done
wait
echo "6 runs in $((SECONDS - start)) s"
runs=$root/tmp/runs
for out in "$runs"/op*.out; do
  name=$(basename "$out" .out)
  grep -q '"result":"pass"' "$out" || { fail "$name did not pass: $(head -c 400 "$out") $(tail -3 "$runs/$name.err")"; continue; }
  grep -q '"log_written":true' "$out" || fail "$name: its line was not written"
  # Where the runs report whether their record reached the journal, it did.
  if grep -q '"journal_written"' "$out"; then grep -q '"journal_written":true' "$out" || fail "$name: no record"; fi
  grep -q '"log":"/var/lib/fwupgrade/fwupgrade-cli.log"' "$out" || fail "$name names another log"
  grep -q 'r13_ok=384' "$out" || fail "$name: the emulated controller did not take 384 packets"
done
log=$(inroot root 'cat /var/lib/fwupgrade/fwupgrade-cli.log')
journal=$(inroot root 'cat /var/lib/fwupgrade/fwupgrade-runs.jsonl')
echo "$log"
lines=$(grep -cE '^FW_Upgrade_[0-9_:-]+ = Pass$' <<<"$log")
records=$(grep -c '"result":"pass"' <<<"$journal")
[[ $lines -eq 6 ]] || fail "$lines Pass lines in the log for 6 runs"
[[ $records -eq 6 ]] || fail "$records records in the journal for 6 runs"
# Every record names a line of the log, and no two the same.
keys=$(grep '"result":"pass"' <<<"$journal" | grep -o '"log_key":"[^"]*"' | sed 's/^"log_key":"//; s/ *"$//' | sort)
[[ $(uniq <<<"$keys" | wc -l) -eq 6 ]] || fail "the journal's log keys are not 6 different ones: $keys"
while read -r key; do
  grep -q "^$key = Pass$" <<<"$log" || fail "the journal's $key has no line in the log"
done <<<"$keys"
inroot root 'stat -c "%n %U:%G %a" /var/lib/fwupgrade/fwupgrade-cli.log /var/lib/fwupgrade/fwupgrade-runs.jsonl'
for file in fwupgrade-cli.log fwupgrade-runs.jsonl fwupgrade-cli.log.lock; do
  [[ $(inroot root "stat -c '%G %a' /var/lib/fwupgrade/$file") == "fwupgrade 660" ]] ||
    fail "$file is no longer the group's to write: $(inroot root "stat -c '%U:%G %a' /var/lib/fwupgrade/$file")"
done

step "the outside user can neither read, lock nor plant anything"
inroot op1 'touch /run/fwupgrade/fwupgrade-0123456789abcdef.lock' || fail "op1 cannot make a lock file in /run/fwupgrade"
# attempt | command
outside=(
  "list the data folder|ls /var/lib/fwupgrade"
  "read the log|cat /var/lib/fwupgrade/fwupgrade-cli.log"
  "read the journal|cat /var/lib/fwupgrade/fwupgrade-runs.jsonl"
  "lock the log|flock -n /var/lib/fwupgrade/fwupgrade-cli.log.lock true"
  "lock the log, shared|flock -n -s /var/lib/fwupgrade/fwupgrade-cli.log.lock true"
  "lock the journal|flock -n -s /var/lib/fwupgrade/fwupgrade-runs.jsonl true"
  "plant a file in the data folder|touch /var/lib/fwupgrade/planted"
  "plant a link in the data folder|ln -s /tmp /var/lib/fwupgrade/planted"
  "plant a FIFO in the data folder|mkfifo /var/lib/fwupgrade/planted"
  "list the device locks|ls /run/fwupgrade"
  "lock a device lock|flock -n -s /run/fwupgrade/fwupgrade-0123456789abcdef.lock true"
  "plant a device lock|touch /run/fwupgrade/fwupgrade-fedcba9876543210.lock"
)
for row in "${outside[@]}"; do
  IFS='|' read -r what command <<<"$row"
  if inroot outsider "$command" 2>/dev/null; then fail "the outside user could $what"; fi
done
data_before=$(inroot root 'ls -lA --time-style=+%s.%N /var/lib/fwupgrade; sha256sum /var/lib/fwupgrade/*')
run_as outsider outsider
wait
data_after=$(inroot root 'ls -lA --time-style=+%s.%N /var/lib/fwupgrade; sha256sum /var/lib/fwupgrade/*')
grep -q '"log_written":false' "$runs/outsider.out" || fail "the outside user's run says its line was written: $(head -c 300 "$runs/outsider.out")"
[[ $data_before == "$data_after" ]] || fail "the outside user's run changed the data folder"
# A board is written only by someone who can record it: the outside user's
# run (in an emulator of its own, so its lock is its own) is refused before
# its first packet, and says which group to join.
grep -q '"error":"cannot_record"' "$runs/outsider.out" || fail "the outside user's run was not refused as cannot_record: $(head -c 400 "$runs/outsider.out")"
grep -q 'join group fwupgrade' "$runs/outsider.out" || fail "the outside user's refusal does not name the group: $(head -c 600 "$runs/outsider.out")"
grep -q ' r13=0 ' "$runs/outsider.out" || fail "the outside user's run sent firmware packets: $(grep -o 'r13=[0-9]*' "$runs/outsider.out")"

step "an operator whose journal record cannot be appended writes no board"
inroot root 'chmod 0640 /var/lib/fwupgrade/fwupgrade-runs.jsonl'
run_as op1 unjournaled
wait "${!}"
inroot root 'chmod 0660 /var/lib/fwupgrade/fwupgrade-runs.jsonl'
grep -q '"error":"cannot_record"' "$runs/unjournaled.out" || fail "a run that cannot append its record was not refused: $(head -c 400 "$runs/unjournaled.out")"
grep -q 'fwupgrade-runs.jsonl is a file of user root' "$runs/unjournaled.out" || fail "the refusal does not name the journal's owner: $(head -c 600 "$runs/unjournaled.out")"
grep -q ' r13=0 ' "$runs/unjournaled.out" || fail "the unjournaled run sent firmware packets"

step "a lock file planted and held in /run/lock changes nothing for packaged runs"
# The name a device lock of the emulated controller's USB device gets:
# FNV-1a of its sysfs path.
syspath=/sys/devices/pci0000:00/0000:00:10.0/usb1/1-1
name=$(python3 -c '
import sys
h = 0xcbf29ce484222325
for c in sys.argv[1].encode():
    h = ((h ^ c) * 0x100000001b3) & 0xffffffffffffffff
print("fwupgrade-%016x.lock" % h)' "$syspath")
inroot outsider "umask 077 && touch /run/lock/$name && ls -l /run/lock/$name" || fail "cannot plant /run/lock/$name"
setsid chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin setpriv --reuid=outsider --regid=outsider --init-groups -- \
  flock -s "/run/lock/$name" sleep 300 &
holders+=($!)
sleep 1
lock_before=$(ls -A "$root/run/lock")
run_as op1 planted
wait "${!}"
grep -q '"result":"pass"' "$runs/planted.out" || fail "with /run/lock/$name planted and held, the run did not pass: $(head -c 400 "$runs/planted.out")"
[[ $(ls -A "$root/run/lock") == "$lock_before" ]] || fail "the packaged run made something in /run/lock: $(ls -A "$root/run/lock")"
kill -- "-${holders[-1]}" 2>/dev/null

step "a reinstall repairs the data files without following anything, and keeps the settings"
inroot op1 'cd /var/lib/fwupgrade && cp fwupgrade-runs.jsonl /tmp/j && rm fwupgrade-runs.jsonl && (umask 022 && cat /tmp/j >fwupgrade-runs.jsonl)' ||
  fail "op1 cannot remake the journal"
inroot op2 'cd /var/lib/fwupgrade && rm fwupgrade.log && ln -s /etc/fwupgrade/fwupgrade.ini fwupgrade.log && rm fwupgrade.log.lock && mkdir fwupgrade.log.lock' ||
  fail "op2 cannot plant a link and a folder at data files' names"
inroot root 'printf "; station edit\n" >>/etc/fwupgrade/fwupgrade.ini'
ini_before=$(inroot root 'stat -c "%U:%G %a" /etc/fwupgrade/fwupgrade.ini; sha256sum /etc/fwupgrade/fwupgrade.ini')
journal_sum=$(inroot root 'sha256sum </var/lib/fwupgrade/fwupgrade-runs.jsonl')
inroot root 'stat -c "%n %F %U:%G %a" /var/lib/fwupgrade/*'
inroot root 'dpkg -i /root/debs/fwupgrade_*.deb' >"$work/reinstall.log" 2>&1 || { fail "the reinstall failed"; cat "$work/reinstall.log"; }
grep 'fwupgrade:' "$work/reinstall.log"
for row in "${layout[@]}"; do
  IFS='|' read -r path type owner mode <<<"$row"
  [[ $path == /var/lib/fwupgrade* ]] || continue
  got=$(inroot root "stat -c '%F|%U:%G|%a' $path" 2>&1)
  got=${got/regular empty file/regular file}
  [[ $got == "$type|$owner|$mode" ]] || fail "after the reinstall, $path: '$got', expected '$type|$owner|$mode'"
done
[[ $(inroot root 'sha256sum </var/lib/fwupgrade/fwupgrade-runs.jsonl') == "$journal_sum" ]] || fail "the repair changed the journal's records"
[[ $(inroot root 'stat -c "%U:%G %a" /etc/fwupgrade/fwupgrade.ini; sha256sum /etc/fwupgrade/fwupgrade.ini') == "$ini_before" ]] ||
  fail "the repair touched the settings a link at a data file's name pointed to, or the reinstall replaced them"
inroot root 'grep -q "station edit" /etc/fwupgrade/fwupgrade.ini' || fail "the reinstall replaced the station's settings"
aside=$(inroot root 'ls -A /var/lib/fwupgrade | grep moved-aside')
grep -q '^fwupgrade\.log\.moved-aside-' <<<"$aside" || fail "the link at fwupgrade.log was not moved aside: $aside"
grep -q '^fwupgrade\.log\.lock\.moved-aside-' <<<"$aside" || fail "the folder at fwupgrade.log.lock was not moved aside: $aside"
inroot root 'ls -la /var/lib/fwupgrade'

step "a purge removes the data"
inroot root 'dpkg --purge fwupgrade-emulate fwupgrade' >"$work/purge.log" 2>&1 || { fail "the purge failed"; cat "$work/purge.log"; }
for path in /var/lib/fwupgrade /run/fwupgrade /usr/lib/fwupgrade /etc/fwupgrade; do
  [[ ! -e $root$path ]] || fail "left after the purge: $path"
done

[[ $failures -eq 0 ]] && echo "clean root: all checks pass"
exit $((failures > 0))
