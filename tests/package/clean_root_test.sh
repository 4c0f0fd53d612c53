#!/usr/bin/env bash
# The Debian packages installed as a new shared station gets them: a clean
# Debian 12 root made by mmdebstrap from this machine's own apt sources,
# fwupgrade-cli installed there alone with apt (no Qt may come with it),
# then the window and the emulator, two operators in the group fwupgrade
# and one user outside it. Then:
#   - the layout: programs and settings root's, the data folder and the
#     device locks' folder the group's alone, every data file pre-made;
#   - an operator's attempts to rename, replace, unlink, chmod or chgrp each
#     program, link and settings file, or to plant a file beside them: each
#     refused, and nothing changed;
#   - both operators' runs, interleaved, against the packaged emulator:
#     every run's line in the log and its record in the journal;
#   - the records stay root's: after the runs (the first rewrote the empty
#     log whole) the log, journal, lock, key index and rewrite copy are
#     still 0660 root:fwupgrade; op1's and op2's chmod, chgrp, mv, rm and
#     ln -sf of each refused (one row each), nothing changed;
#   - with a real systemd-journald for the root, op2 forges a log line and a
#     final record the old way: the real run's entry carries op1's _UID and
#     the program's _EXE, the forged ones have no entry (rows printed);
#   - the outside user can neither read, lock nor plant anything in the data
#     folder or /run/fwupgrade, nor leave anything there by a run; a file
#     planted and held in /run/lock under a device lock's name changes
#     nothing for packaged runs, and they leave nothing there;
#   - the files a command line names (--record, --journal, --image,
#     --inspect), by root and by an operator through a sudo rule made for
#     the test: nothing outside the data folder, through a link or over
#     another's file is written, no existing recording is replaced (the new
#     one is named), nothing of a root-only file reaches the operator; the
#     window's RecordFile under the same rule;
#   - the installed station guide's commands, in order, and its station
#     script run by the user the guide makes (each command that cannot run
#     in a chroot named, with why);
#   - a reinstall repairs the data files an older version let operators
#     break (made here by root: a user's 0644
#     journal, a symbolic link and a directory at data files' names) without
#     following anything, and keeps the settings; a purge removes the data.
#
#   clean_root_test.sh PACKAGES_DIR      (as root; needs mmdebstrap and the archive)
set -uo pipefail

packages=$(realpath "$1")
[[ $(id -u) -eq 0 ]] || { echo "FAIL the clean-root test runs as root (chroot, mounts)"; exit 1; }
shopt -s nullglob
debs=("$packages"/fwupgrade-cli_*.deb "$packages"/fwupgrade_*.deb "$packages"/fwupgrade-emulate_*.deb)
[[ ${#debs[@]} -eq 3 ]] || { echo "FAIL expected fwupgrade-cli, fwupgrade and fwupgrade-emulate in $packages"; exit 1; }
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [[ -s $file ]] && sources+=("$file")
done
[[ ${#sources[@]} -gt 0 ]] || { echo "FAIL this machine has no apt sources to make the root from"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/fwupgrade-root.XXXXXX")
root=$work/root
holders=()  # process groups of the lock holders (and the journald) this test starts
mounted=()  # the journald's tmpfs mounts, while they are there
cleanup() {
  for pgid in "${holders[@]}"; do kill -- "-$pgid" 2>/dev/null; done
  for mount in "${mounted[@]}" "$root/dev/pts" "$root/proc"; do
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

step "a clean Debian 12 root, the packages installed with apt: fwupgrade-cli alone first"
mkdir -p "$work/debs"
cp "${debs[@]}" "$work/debs/"
copy_in=()
for deb in "$work"/debs/*.deb; do copy_in+=("$deb"); done
start=$SECONDS
# The command-line package alone, as a headless station gets it (what apt
# installed then is kept for the check below), then the emulator and the
# window. sudo for the rows that run the program through a sudo rule; jq
# for the station guide's script.
if ! mmdebstrap --variant=minbase --include=passwd,login,adduser,sudo,jq \
  --customize-hook='mkdir -p "$1/root/debs"' \
  --customize-hook="copy-in ${copy_in[*]} /root/debs" \
  --customize-hook='chroot "$1" sh -c "apt-get install -y -q -o APT::Install-Recommends=true /root/debs/fwupgrade-cli_*.deb && dpkg-query -W -f \"\\\${Package}\\n\" >/root/cli-alone.packages && fwupgrade-cli --version >/root/cli-alone.version"' \
  --customize-hook='chroot "$1" sh -c "apt-get install -y -q -o APT::Install-Recommends=true /root/debs/*.deb"' \
  bookworm "$root" "${sources[@]}" >"$work/mmdebstrap.log" 2>&1; then
  tail -20 "$work/mmdebstrap.log"
  echo "FAIL mmdebstrap could not make the root or install the packages"
  exit 1
fi
echo "root made and packages installed in $((SECONDS - start)) s"
grep -E '^Setting up fwupgrade' "$work/mmdebstrap.log"
# fwupgrade-cli alone brought no Qt and no font, and ran.
qt=$(grep -iE 'qt|fonts-liberation' "$root/root/cli-alone.packages")
[[ -z $qt ]] || fail "installing fwupgrade-cli alone pulled in: $(tr '\n' ' ' <<<"$qt")"
grep -qx 'fwupgrade-cli' "$root/root/cli-alone.packages" || fail "fwupgrade-cli was not installed alone first"
grep -q '^fwupgrade-cli ' "$root/root/cli-alone.version" || fail "fwupgrade-cli alone did not run: $(cat "$root/root/cli-alone.version")"
echo "fwupgrade-cli alone: $(wc -l <"$root/root/cli-alone.packages") packages, none of Qt"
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
  "/var/lib/fwupgrade|directory|root:fwupgrade|3770"
  "/var/lib/fwupgrade/fwupgrade.log|regular file|root:fwupgrade|660"
  "/var/lib/fwupgrade/fwupgrade.log.lock|regular file|root:fwupgrade|660"
  "/var/lib/fwupgrade/fwupgrade.log.keys|regular file|root:fwupgrade|660"
  "/var/lib/fwupgrade/fwupgrade.log.rewrite|regular file|root:fwupgrade|660"
  "/var/lib/fwupgrade/fwupgrade-cli.log|regular file|root:fwupgrade|660"
  "/var/lib/fwupgrade/fwupgrade-cli.log.lock|regular file|root:fwupgrade|660"
  "/var/lib/fwupgrade/fwupgrade-cli.log.keys|regular file|root:fwupgrade|660"
  "/var/lib/fwupgrade/fwupgrade-cli.log.rewrite|regular file|root:fwupgrade|660"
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
extra=$(inroot root 'ls -A /var/lib/fwupgrade' | grep -vxE 'fwupgrade(-cli)?\.log(\.lock|\.keys|\.rewrite)?|fwupgrade-runs\.jsonl')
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
# The first of them rewrote the package's empty log whole (no section yet):
# in place, so every record file is still root's, the group's and 0660.
for file in fwupgrade-cli.log fwupgrade-runs.jsonl fwupgrade-cli.log.lock fwupgrade-cli.log.keys fwupgrade-cli.log.rewrite; do
  [[ $(inroot root "stat -c '%U:%G %a' /var/lib/fwupgrade/$file") == "root:fwupgrade 660" ]] ||
    fail "$file is no longer root's and the group's to write: $(inroot root "stat -c '%U:%G %a' /var/lib/fwupgrade/$file")"
done
[[ $(inroot root 'stat -c %s /var/lib/fwupgrade/fwupgrade-cli.log.rewrite') -eq 0 ]] ||
  fail "the log's rewrite copy was left holding a rewrite"
[[ -s $root/var/lib/fwupgrade/fwupgrade-cli.log.keys ]] || fail "the runs wrote no key index"
# A line the log can simply take is appended in place: after a run of
# op2's alone the log keeps the owner it had, still the group's and 0660,
# as the station guide says.
owner_before=$(inroot root 'stat -c "%U:%G %a" /var/lib/fwupgrade/fwupgrade-cli.log')
run_as op2 op2-last
wait
grep -q '"log_written":true' "$runs/op2-last.out" || fail "op2's last run wrote no line: $(head -c 300 "$runs/op2-last.out")"
owner=$(inroot root 'stat -c "%U:%G %a" /var/lib/fwupgrade/fwupgrade-cli.log')
[[ $owner == "$owner_before" && $owner == *":fwupgrade 660" ]] ||
  fail "after op2's run the log is '$owner', expected it as it was: '$owner_before'"
echo "the log after op2's run: $owner"

step "no operator can chmod, replace or remove the records"
# Each row as op1 and as op2, after their runs (op1's made the log's first
# line, a whole rewrite): refused, and the files as they were.
records=(/var/lib/fwupgrade/fwupgrade-cli.log /var/lib/fwupgrade/fwupgrade-runs.jsonl
  /var/lib/fwupgrade/fwupgrade-cli.log.keys /var/lib/fwupgrade/fwupgrade-cli.log.lock
  /var/lib/fwupgrade/fwupgrade-cli.log.rewrite)
# attempt | command (@P@: the file)
record_attempts=(
  "chmod|chmod 0600 @P@"
  'chgrp|chgrp "$(id -gn)" @P@'
  'mv away|mv -f @P@ "/tmp/moved-$(id -un)"'
  'mv over|cp @P@ "/tmp/mine-$(id -un)" && mv -f "/tmp/mine-$(id -un)" @P@'
  "rm|rm -f @P@"
  'ln -sf over|ln -sf "/tmp/mine-$(id -un)" @P@'
)
records_state() { inroot root 'cd /var/lib/fwupgrade && stat -c "%n %F %U:%G %a %i %h" * && sha256sum *'; }
state_before=$(records_state)
for path in "${records[@]}"; do
  for row in "${record_attempts[@]}"; do
    IFS='|' read -r what command <<<"$row"
    for user in op1 op2; do
      if inroot "$user" "${command//@P@/$path}" 2>"$work/attempt.err"; then
        fail "$user could $what $path"
        echo "row: $user | $what | $path | DONE"
      else
        echo "row: $user | $what | $path | refused: $(tail -1 "$work/attempt.err" | sed 's/^[a-z]*: //')"
      fi
    done
  done
done
[[ $(records_state) == "$state_before" ]] ||
  fail "the records changed: $(diff <(echo "$state_before") <(records_state))"

step "a forged record has no entry in the system journal; the real run's carries its _UID and _EXE"
# A real systemd-journald (this machine's, as tests/e2e/system_journal_e2e.py
# runs it) in a private mount namespace whose /run/systemd and /run/log are
# the root's own fresh tmpfs mounts: it binds the socket the root's programs
# send to, and journals into the root's /run/log/journal. It reads each
# sender's _UID and _EXE from the kernel, so _EXE is the root's program as
# this machine names it.
for dir in run/systemd run/log; do
  mkdir -p "$root/$dir" && mount -t tmpfs -o mode=0755 tmpfs "$root/$dir" || fail "cannot mount a tmpfs on /$dir"
  mounted+=("$root/$dir")
done
mkdir -p "$root/run/systemd/journal"
journald=$(ls /lib/systemd/systemd-journald /usr/lib/systemd/systemd-journald 2>/dev/null | head -1)
if [[ -z $journald ]] || ! command -v journalctl >/dev/null; then
  fail "no systemd-journald or journalctl on this machine (./dev.sh deps installs systemd)"
else
  setsid unshare --mount --propagation private /bin/sh -c \
    'mkdir -p /run/systemd /run/log && mount --bind "$1/run/systemd" /run/systemd && mount --bind "$1/run/log" /run/log && exec "$2"' \
    sh "$root" "$journald" >"$work/journald.out" 2>&1 </dev/null &
  holders+=($!)
  for i in $(seq 100); do
    [[ -S $root/run/systemd/journal/socket ]] && break
    sleep 0.1
  done
  [[ -S $root/run/systemd/journal/socket ]] || fail "systemd-journald did not bind its socket: $(tail -3 "$work/journald.out")"
fi
run_as op1 journaled
wait "${!}"
grep -q '"system_journal_written":true' "$runs/journaled.out" ||
  fail "op1's run did not reach the system journal: $(grep -o '"system_journal[^,]*' "$runs/journaled.out"); journald: $(tail -5 "$work/journald.out")"
real_id=$(grep -o '"run_id":"[^"]*"' "$runs/journaled.out" | head -1 | cut -d'"' -f4)
real_key=$(grep '"record":"final"' "$root/var/lib/fwupgrade/fwupgrade-runs.jsonl" | grep -F "\"run_id\":\"$real_id\"" |
  grep -o '"log_key":"[^"]*"' | cut -d'"' -f4 | sed 's/ *$//')
op1_uid=$(inroot root 'id -u op1')
# op2 forges the old way: a line in the log, and a made-up final record
# (a copy of the real one with another run_id, user and key).
forged_id=00000000-0000-4000-8000-0000000f0f0f
forged_key=FW_Upgrade_2031-01-01_00:00:00
inroot op2 "echo '$forged_key = Pass' >>/var/lib/fwupgrade/fwupgrade-cli.log" || fail "op2 cannot append to the log"
forged=$(grep '"record":"final"' "$root/var/lib/fwupgrade/fwupgrade-runs.jsonl" | grep -F "\"run_id\":\"$real_id\"" |
  sed "s/\"run_id\":\"$real_id\"/\"run_id\":\"$forged_id\"/; s/\"user\":\"op1\"/\"user\":\"op2\"/; s/\"log_key\":\"[^\"]*\"/\"log_key\":\"$forged_key \"/")
printf '%s\n' "$forged" >"$root/tmp/forged.jsonl"
inroot op2 'cat /tmp/forged.jsonl >>/var/lib/fwupgrade/fwupgrade-runs.jsonl' || fail "op2 cannot append to the journal"
grep -qF "\"run_id\":\"$forged_id\"" "$root/var/lib/fwupgrade/fwupgrade-runs.jsonl" || fail "the forged record is not in the journal"
grep -qxF "$forged_key = Pass" "$root/var/lib/fwupgrade/fwupgrade-cli.log" || fail "the forged line is not in the log"
entries() {  # [FIELD=VALUE]: the system journal's entries of fwupgrade-cli (that match), one JSON object a line
  journalctl --no-pager -o json --directory "$root/run/log/journal" SYSLOG_IDENTIFIER=fwupgrade-cli "$@"
}
field() { grep -o "\"$1\":\"[^\"]*\"" | cut -d'"' -f4 | sort -u | tr '\n' ' ' | sed 's/ $//'; }
real=$(entries "FWUPGRADE_RUN_ID=$real_id")
real_final=$(grep '"FWUPGRADE_RECORD":"final"' <<<"$real")
echo "row: journal entry | run_id | _UID | _EXE | log key in its JSON"
echo "row: real (op1's run) | $real_id | $(field _UID <<<"$real_final") | $(field _EXE <<<"$real_final") | $(grep -c "$real_key" <<<"$real_final")"
forged_entries=$(entries "FWUPGRADE_RUN_ID=$forged_id")
echo "row: forged record (op2) | $forged_id | $(grep -c . <<<"$forged_entries") entries"
by_key=$(entries | grep -cF "$forged_key")
echo "row: forged log line (op2) | $forged_key | $by_key entries name it"
[[ -n $real_id && $(grep -c . <<<"$real_final") -eq 1 ]] || fail "the real run $real_id has $(grep -c . <<<"$real_final") final entries in the system journal"
[[ $(field _UID <<<"$real_final") == "$op1_uid" ]] || fail "the real run's entry has _UID $(field _UID <<<"$real_final"), not op1's $op1_uid"
[[ $(field _EXE <<<"$real_final") == "$root/usr/lib/fwupgrade/fwupgrade-cli" ]] || fail "the real run's entry has _EXE $(field _EXE <<<"$real_final")"
[[ -n $real_key ]] && grep -qF "$real_key" <<<"$real_final" || fail "the real run's entry does not carry its log key $real_key"
[[ -z $forged_entries ]] || fail "the forged record has an entry in the system journal: $forged_entries"
[[ $by_key -eq 0 ]] || fail "an entry of the system journal names the forged log line"
kill -- "-${holders[-1]}" 2>/dev/null
wait "${holders[-1]}" 2>/dev/null
for mount in "${mounted[@]}"; do umount "$mount" || fail "cannot unmount $mount"; done
mounted=()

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

step "named files: root writes only its own new files in the data folder; through sudo the operator's rights"
# A sudo rule for this test only: the station needs none (the group's udev
# rule is its access), but a line's admin may add one, and then root's
# powers must not reach any file the command line names.
inroot root 'printf "op1 ALL=(root) NOPASSWD: /usr/bin/fwupgrade-cli\n" >/etc/sudoers.d/fwupgrade-test &&
  chmod 0440 /etc/sudoers.d/fwupgrade-test && visudo -cf /etc/sudoers.d/fwupgrade-test &&
  echo "127.0.1.1 $(hostname)" >>/etc/hosts' || fail "cannot install the test's sudo rule"
inroot op1 'sudo -n fwupgrade-cli --version' >/dev/null || fail "op1 cannot run fwupgrade-cli through sudo"
# Fixtures: a recording op1 made, a link op1 planted in the data folder at
# root's password file, a root-only image in a folder anyone may list.
inroot op1 'fwupgrade-cli --record /var/lib/fwupgrade/op1-recording.jsonl --list >/dev/null' ||
  fail "op1 cannot record a --list in the data folder"
inroot op1 'ln -s /etc/passwd /var/lib/fwupgrade/op1-link.jsonl' || fail "op1 cannot plant a link in the data folder"
inroot root 'head -c 12347 /dev/urandom >/var/tmp/secret.bin && printf "SECRETMARK" | dd of=/var/tmp/secret.bin bs=1 seek=100 conv=notrunc 2>/dev/null &&
  chmod 0600 /var/tmp/secret.bin && cp -p /var/tmp/secret.bin /root/x'
secret_sha=$(sha256sum <"$root/var/tmp/secret.bin" | cut -d' ' -f1)
# What a row may change: the files it names, what they point to, and the
# folders it could make a file in.
watched() {
  inroot root 'ls -lA --time-style=+%s.%N /etc /root /var/lib/fwupgrade
    sha256sum /etc/passwd /etc/shadow /var/lib/fwupgrade/* /root/* 2>&1
    for f in /etc/victim /etc/ld.so.preload /root/new.jsonl; do [ -e "$f" ] && echo "made: $f"; done; true'
}
# what | command (@C@: the program, run as root directly and by op1 through sudo)
refusals=(
  "a recording in /etc|@C@ --json --record /etc/victim --list"
  "the loader's preload list as a journal|@C@ --json --journal /etc/ld.so.preload --tag 'x= /tmp/evil.so '"
  "a journal in root's home|@C@ --json --journal /root/new.jsonl"
  "a recording through a link in the data folder|@C@ --json --record /var/lib/fwupgrade/op1-link.jsonl --list"
)
for row in "${refusals[@]}"; do
  IFS='|' read -r what command <<<"$row"
  for as in "root|fwupgrade-cli" "op1|sudo -n fwupgrade-cli"; do
    IFS='|' read -r user program <<<"$as"
    before=$(watched)
    out=$(inroot "$user" "${command//@C@/$program}" 2>"$work/refusal.err")
    code=$?
    after=$(watched)
    [[ $code -eq 2 ]] || fail "$what ($user): exit $code, expected 2: $out"
    grep -q '"error":"usage"' <<<"$out" || fail "$what ($user): not refused as usage: $out"
    [[ $before == "$after" ]] || fail "$what ($user) changed files: $(diff <(echo "$before") <(echo "$after"))"
    echo "refused, nothing changed: $what ($user): $(grep -o '"message":"[^"]*"' <<<"$out")"
  done
done

# The window's RecordFile goes through the rule the CLI's --record goes
# through (platform/caller_file.h, PrepareCallerFile with the data folder):
# op2's link at that name, to op1's recording, is refused for op1 (as
# itself or through sudo) and for root, and op1's file stays as it was.
inroot op2 'ln -s op1-recording.jsonl /var/lib/fwupgrade/recording.jsonl' || fail "op2 cannot plant a link at the window's RecordFile"
op1_file() { inroot root 'stat -c "%U:%G %a %s %Y" /var/lib/fwupgrade/op1-recording.jsonl; sha256sum </var/lib/fwupgrade/op1-recording.jsonl'; }
op1_before=$(op1_file)
for as in "op1|fwupgrade-cli" "op1|sudo -n fwupgrade-cli" "root|fwupgrade-cli"; do
  IFS='|' read -r user program <<<"$as"
  out=$(inroot "$user" "$program --json --record /var/lib/fwupgrade/recording.jsonl --list" 2>/dev/null)
  [[ $? -eq 2 ]] || fail "$program ($user) recorded through op2's link: $out"
done
# The window itself, where Qt's offscreen platform runs it here: it goes on
# without a recording and says so.
cp -p "$root/etc/fwupgrade/fwupgrade.ini" "$work/fwupgrade.ini.orig"
printf '[FW_Upgrade]\nRecordFile=/var/lib/fwupgrade/recording.jsonl\n' >"$root/etc/fwupgrade/fwupgrade.ini"
inroot op1 'QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=/tmp/op1-xdg; mkdir -m 0700 -p /tmp/op1-xdg; export QT_QPA_PLATFORM XDG_RUNTIME_DIR
  timeout -s TERM 8 fwupgrade >/tmp/runs/window.out 2>/tmp/runs/window.err'
cp -p "$work/fwupgrade.ini.orig" "$root/etc/fwupgrade/fwupgrade.ini"
if grep -q 'the run is not recorded' "$runs/window.err"; then
  echo "the window: $(grep 'not recorded' "$runs/window.err")"
else
  fail "the window did not refuse op2's link at its RecordFile: $(tail -3 "$runs/window.err")"
fi
[[ $(op1_file) == "$op1_before" ]] || fail "op1's recording changed through op2's link: $op1_before / $(op1_file)"

# An existing recording is never replaced by root: the new one is made
# beside it and named, in the text and as "recording".
out=$(inroot root 'fwupgrade-cli --json --record /var/lib/fwupgrade/op1-recording.jsonl --list' 2>"$work/beside.err")
[[ $(op1_file) == "$op1_before" ]] || fail "root replaced op1's recording"
beside=$(grep -o '"recording":"[^"]*"' <<<"$out" | cut -d'"' -f4)
if [[ $beside =~ ^/var/lib/fwupgrade/op1-recording-[0-9a-f-]+\.jsonl$ ]]; then
  grep -qF "recording to $beside" "$work/beside.err" || fail "the text does not name $beside: $(cat "$work/beside.err")"
  inroot root "head -c 200 $beside | grep -q '\"recording\"'" || fail "$beside is not a recording"
  echo "root recorded beside op1's file: $beside"
else
  fail "root's recording beside op1's has no new name: '$beside' in $out"
fi

# A root-only file named through sudo: nothing of it reaches op1, neither
# from --inspect nor, through --image, in a recording. Root's own
# --inspect shows the digest, so the needle is the right one.
# (exit 1: the random bytes are no accepted image)
out=$(inroot root 'fwupgrade-cli --inspect /var/tmp/secret.bin --json')
grep -q "\"sha256\":\"$secret_sha\"" <<<"$out" && grep -q '"length":12347' <<<"$out" ||
  fail "root's --inspect does not show the digest and size the rows look for: $out"
for path in /var/tmp/secret.bin /root/x; do
  out=$(inroot op1 "sudo -n fwupgrade-cli --inspect $path --json" 2>&1)
  if grep -qE "$secret_sha|:12347|12347 bytes|SECRETMARK" <<<"$out"; then fail "sudo --inspect $path reveals the file: $out"; fi
  echo "sudo --inspect $path: $(grep -o '"message":"[^"]*"' <<<"$out")"
  inroot op1 "sudo -n fwupgrade-cli --json --image $path --record /var/lib/fwupgrade/op1-image.jsonl >/tmp/runs/image.out 2>&1"
  leaked=$(inroot root 'cat /var/lib/fwupgrade/op1-image.jsonl* /tmp/runs/image.out 2>/dev/null' |
    grep -oiE "$secret_sha|:12347|12347 bytes|SECRETMARK|$(od -An -tx1 -j100 -N10 "$root/var/tmp/secret.bin" | tr -d ' \n')")
  [[ -z $leaked ]] || fail "sudo --image $path --record leaked: $leaked"
  inroot root 'rm -f /var/lib/fwupgrade/op1-image.jsonl*'
done
inroot root 'rm -f /etc/sudoers.d/fwupgrade-test /var/lib/fwupgrade/op1-* /var/lib/fwupgrade/recording.jsonl'

step "the station guide, followed in order in the root"
# The installed guide's commands: its blocks marked "sh station-guide-test",
# each run whole, in order (as root where it starts with sudo, else as the
# station's user the guide makes), and its station script. The packages'
# file names carry an example version: the built ones take their place.
guide=$root/usr/share/doc/fwupgrade/README-STATION.md
# command | why it cannot run in this root
not_here=(
  "sudo systemctl restart rsyslog|no systemd runs in a chroot; rsyslogd -N1 checked the configuration it would load"
)
version=$(dpkg-deb -f "${debs[0]}" Version)
inroot root 'id station' >/dev/null 2>&1 && fail "a user station exists before the guide makes it"
count=$(grep -c '^```sh station-guide-test$' "$guide")
[[ $count -gt 0 ]] || fail "the installed guide marks no commands for this test"
for row in "${not_here[@]}"; do
  grep -qxF -- "${row%%|*}" "$guide" || fail "the guide no longer shows '${row%%|*}' (the test's list of commands not run)"
done
for ((i = 1; i <= count; i++)); do
  awk -v n="$i" '/^```sh station-guide-test$/ { k++; on = (k == n); next } /^```$/ { on = 0 } on' "$guide" |
    sed -E "s/_0\.1\.0\+fw2\.1\.12\.385216b4_amd64\.deb/_${version}_amd64.deb/g" >"$work/block"
  for row in "${not_here[@]}"; do
    if grep -qxF -- "${row%%|*}" "$work/block"; then
      echo "not run: ${row%%|*}: ${row#*|}"
      grep -vxF -- "${row%%|*}" "$work/block" >"$work/block.run"
      mv "$work/block.run" "$work/block"
    fi
  done
  first=$(grep -v '^#' "$work/block" | grep -m1 .)
  user=station
  [[ $first == sudo\ * ]] && user=root
  [[ $i -gt 1 || $first == *adduser*station* ]] || fail "the guide's first command does not make the user it uses: $first"
  { echo 'set -e'; echo 'cd /root/debs 2>/dev/null || cd /tmp'; cat "$work/block"; } >"$root/tmp/guide-$i.sh"
  chmod 0755 "$root/tmp/guide-$i.sh"
  echo "--- block $i, as $user: $(grep -v '^#' "$work/block" | grep -m1 . | cut -c1-100)"
  inroot "$user" "/bin/sh /tmp/guide-$i.sh </dev/null" >"$work/guide-$i.out" 2>&1 ||
    fail "the guide's block $i failed as $user: $(tail -5 "$work/guide-$i.out")"
  tail -4 "$work/guide-$i.out"
done
inroot root 'id station' || fail "the guide did not make the user station"
inroot root 'id -nG station' | grep -qw fwupgrade || fail "the guide did not put station in the group fwupgrade"
# The last block's last command: the final records of the last 24 hours,
# by their time with milliseconds (jq 1.6), here every final record.
finals=$(inroot root 'grep -c "\"record\":\"final\"" /var/lib/fwupgrade/fwupgrade-runs.jsonl')
shown=$(grep -c '"record":"final"' "$work/guide-$count.out")
[[ $shown -eq $finals && $finals -gt 0 ]] || fail "the guide's date filter shows $shown of the journal's $finals final records"

# The station script, saved and installed as the guide says, run by the
# station's user against the packaged emulator.
awk '/^```sh station-guide-script$/ { on = 1; next } /^```$/ { on = 0 } on' "$guide" >"$root/tmp/flash-station"
inroot root 'cd /tmp && sudo install -m 0755 flash-station /usr/local/bin/' || fail "the guide's script does not install"
grep -q python3 "$root/usr/local/bin/flash-station" && fail "the guide's station script uses python3"
log_owner=$(inroot root 'stat -c %U /var/lib/fwupgrade/fwupgrade-cli.log')
inroot station 'fwupgrade-emulate --pid 7c60 --timeout 120 -- /usr/local/bin/flash-station' >"$work/script.out" 2>"$work/script.err"
code=$?
cat "$work/script.out"
[[ $code -eq 0 ]] || fail "the guide's station script exits $code: $(tail -3 "$work/script.out") $(tail -3 "$work/script.err")"
grep -qx PASS "$work/script.out" || fail "the guide's station script did not say PASS"
key=$(inroot root 'grep "\"record\":\"final\"" /var/lib/fwupgrade/fwupgrade-runs.jsonl | tail -n 1' | grep -o '"log_key":"[^"]*"' | cut -d'"' -f4)
[[ -n $key ]] && grep -qx "$key = Pass" "$work/script.out" ||
  fail "the guide's station script did not print its own line ($key): $(cat "$work/script.out")"
[[ $(inroot root 'stat -c %U /var/lib/fwupgrade/fwupgrade-cli.log') == "$log_owner" ]] ||
  fail "the station's run changed the log's owner from $log_owner, where the guide says an appended line keeps it"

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
# No operator can do this any more (the folder is sticky, the files root's):
# what an older version's folder let them leave, made here by root.
inroot root 'cd /var/lib/fwupgrade && cp fwupgrade-runs.jsonl /tmp/j && rm fwupgrade-runs.jsonl && (umask 022 && cat /tmp/j >fwupgrade-runs.jsonl) && chown op1:op1 fwupgrade-runs.jsonl' ||
  fail "cannot remake the journal as op1's"
inroot root 'cd /var/lib/fwupgrade && rm fwupgrade.log && ln -s /etc/fwupgrade/fwupgrade.ini fwupgrade.log && chown -h op2 fwupgrade.log && rm fwupgrade.log.lock && mkdir fwupgrade.log.lock' ||
  fail "cannot plant a link and a folder at data files' names"
inroot root 'printf "; station edit\n" >>/etc/fwupgrade/fwupgrade.ini'
ini_before=$(inroot root 'stat -c "%U:%G %a" /etc/fwupgrade/fwupgrade.ini; sha256sum /etc/fwupgrade/fwupgrade.ini')
journal_sum=$(inroot root 'sha256sum </var/lib/fwupgrade/fwupgrade-runs.jsonl')
inroot root 'stat -c "%n %F %U:%G %a" /var/lib/fwupgrade/*'
inroot root 'dpkg -i /root/debs/fwupgrade-cli_*.deb /root/debs/fwupgrade_*.deb' >"$work/reinstall.log" 2>&1 || { fail "the reinstall failed"; cat "$work/reinstall.log"; }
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
inroot root 'dpkg --purge fwupgrade-emulate fwupgrade fwupgrade-cli' >"$work/purge.log" 2>&1 || { fail "the purge failed"; cat "$work/purge.log"; }
for path in /var/lib/fwupgrade /run/fwupgrade /usr/lib/fwupgrade /etc/fwupgrade; do
  [[ ! -e $root$path ]] || fail "left after the purge: $path"
done

[[ $failures -eq 0 ]] && echo "clean root: all checks pass"
exit $((failures > 0))
