#!/bin/bash
# The shipped rotation of the result logs, run by logrotate on a scratch
# folder: the rename waits for a writer holding the log's lock (the line
# that writer adds lands in the rotated log, never in the new one), the new
# log is empty, the lock is free again at once, and a log whose lock file
# is missing or not a file is still rotated.
set -u
rotation=$1
logrotate=$(command -v logrotate || echo /usr/sbin/logrotate)
[[ -x $logrotate ]] || { echo "SKIP: logrotate is not installed (./dev.sh deps installs it)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
problem() { echo "FAIL: $*"; fail=1; }

# One folder per case, the rotation pointed at it as this user.
setup() {
  rm -rf "$work/d" "$work/state"
  mkdir "$work/d"
  printf '[Test_Log]\nFW_Upgrade_2011-05-09_08:15:42 = Pass\n' >"$work/d/fwupgrade.log"
  sed -e "s#/var/lib/fwupgrade/#$work/d/#g" -e "s/root fwupgrade/$(id -un) $(id -gn)/" "$rotation" >"$work/conf"
}
rotate() { "$logrotate" -f -s "$work/state" "$work/conf" >"$work/out" 2>&1 || problem "$1: logrotate failed: $(cat "$work/out")"; }

# A writer holds the lock for a second and adds its line just before it lets go.
setup
: >"$work/d/fwupgrade.log.lock"
chmod 0660 "$work/d/fwupgrade.log.lock"
flock "$work/d/fwupgrade.log.lock" sh -c "echo held >'$work/held'; sleep 1; echo 'FW_Upgrade_2011-05-09_08:15:43 = Fail' >>'$work/d/fwupgrade.log'" &
writer=$!
for _ in $(seq 100); do [[ -s $work/held ]] && break; sleep 0.02; done
rotate "held lock"
wait "$writer"
[[ $(tail -n 1 "$work/d/fwupgrade.log.1" 2>/dev/null) == "FW_Upgrade_2011-05-09_08:15:43 = Fail" ]] ||
  problem "held lock: the writer's line is not the rotated log's last: $(cat "$work/d/fwupgrade.log.1" 2>&1)"
[[ -f $work/d/fwupgrade.log && ! -s $work/d/fwupgrade.log ]] || problem "held lock: no empty new log"
flock -w 1 "$work/d/fwupgrade.log.lock" true || problem "held lock: the lock is still held after the rotation"
[[ -z $(find "$work/d" -newer "$work/conf" -name 'tmp*') ]] || problem "held lock: files left behind"

# No lock file, or a folder in its place: the folder's lock is taken, the log rotated.
for shape in missing folder; do
  setup
  [[ $shape == folder ]] && mkdir "$work/d/fwupgrade.log.lock"
  rotate "$shape lock file"
  [[ -s $work/d/fwupgrade.log.1 && ! -s $work/d/fwupgrade.log ]] || problem "$shape lock file: not rotated"
done

# A lock that stays held past every writer's own wait: no rotation, no hang.
setup
: >"$work/d/fwupgrade.log.lock"
flock "$work/d/fwupgrade.log.lock" sleep 8 &
holder=$!
sleep 0.2
start=$SECONDS
"$logrotate" -f -s "$work/state" "$work/conf" >"$work/out" 2>&1
(( SECONDS - start <= 7 )) || problem "held for good: logrotate waited $((SECONDS - start)) s"
[[ ! -e $work/d/fwupgrade.log.1 ]] || problem "held for good: rotated under a writer's lock"
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null

((fail == 0)) && echo "PASS: the result logs rotate under their writers' lock"
exit "$fail"
