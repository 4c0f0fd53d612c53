#!/usr/bin/env bash
# fwupgrade-cli --all over fixtures of 1, 8, 16, 32, 48 and 64 emulated
# 0x7C60 controllers: the wall time of the run against that of one
# controller, the CPU it used and its peak memory. A write is bound by its
# 10 ms pauses and the emulator answers every controller on a worker of its
# own, so the goal is a ratio of at most 1.05 at 48. Figures, not a test.
# 64 needs the emulator's own umockdev preload (Debian 12's holds 50 open
# nodes); where the emulator has only the system's, that row says so.
#
#   tests/bench/fixture.sh BIN_DIR [RUNS]
set -euo pipefail
bin=$(cd "${1:?usage: fixture.sh BIN_DIR [RUNS]}" && pwd)
runs=${2:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/fwupgrade-fixture.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$bin/fwupgrade-cli" "$work/"
timer=$(command -v time || true)
[ -x /usr/bin/time ] && timer=/usr/bin/time
[ -n "$timer" ] || { echo "fixture.sh: /usr/bin/time is needed" >&2; exit 1; }

# one N: "wall_s user_s sys_s maxrss_kb passed" of one run of --all over N controllers.
one() {
  local n=$1 args=() i
  for i in $(seq "$n"); do args+=(--controller); done
  rm -f "$work/fwupgrade-cli.log" "$work/fwupgrade-runs.jsonl"
  timeout -k 5 180 "$bin/fwupgrade-emulate" --quiet --timeout 100 "${args[@]}" -- \
    "$timer" -o "$work/time.txt" -f '%e %U %S %M' "$work/fwupgrade-cli" --all --json --quiet \
    >"$work/out.json" 2>/dev/null || true
  local passed
  passed=$(grep -o '"passed":[0-9]*' "$work/out.json" | head -1 | cut -d: -f2)
  echo "$(tail -1 "$work/time.txt") ${passed:-0}"
}

# The emulator's limit, from its --help: "At most N interfaces ...".
limit=$("$bin/fwupgrade-emulate" --help | sed -nE 's/^ *At most ([0-9]+) interfaces.*/\1/p' | head -1)
printf '%-12s %10s %8s %10s %10s %12s %8s %8s\n' controllers wall_s ratio user_s sys_s peak_rss_kb passed goal
base=""
for n in 1 8 16 32 48 64; do
  if [ -n "$limit" ] && [ "$n" -gt "$limit" ]; then
    printf '%-12s %s\n' "$n" "not run: this emulator allows $limit interfaces at once (the system's umockdev preload; ./dev.sh deps fetches the source of its own)"
    continue
  fi
  best=""
  for r in $(seq "$runs"); do
    line=$(one "$n")
    wall=${line%% *}
    # The fastest run: the machine's other load only ever adds time.
    if [ -z "$best" ] || awk -v a="$wall" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then best=$line; fi
  done
  read -r wall user sys rss passed <<<"$best"
  [ -n "$base" ] || base=$wall
  ratio=$(awk -v a="$wall" -v b="$base" 'BEGIN { printf "%.3f", a / b }')
  goal=""
  [ "$n" = 48 ] && goal=$(awk -v r="$ratio" 'BEGIN { print (r <= 1.05 ? "meets" : "MISSES") " <= 1.05" }')
  printf '%-12s %10s %8s %10s %10s %12s %8s %8s\n' "$n" "$wall" "$ratio" "$user" "$sys" "$rss" "$passed/$n" "$goal"
done
