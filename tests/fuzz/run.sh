#!/usr/bin/env bash
# Runs the libFuzzer targets of a fuzz build tree.
#
#   tests/fuzz/run.sh BUILD_DIR [SECONDS] [TARGET...]
#
# Each target runs for SECONDS (default 60) on a fresh copy of its seed
# corpus (tests/fuzz/corpus/<target>/), so the committed corpus never grows;
# the inputs a run adds stay in BUILD_DIR/fuzz/runs/<target>/corpus. Targets
# run side by side, at most as many as there are cores. Prints per target the
# executions and the crashes found (their reproducers are kept in
# BUILD_DIR/fuzz/runs/<target>/), and exits 1 when any target crashed,
# 2 on a usage or build problem.
#
# Reproduce a crash: BUILD_DIR/fuzz/<target> <reproducer file>
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
if [ $# -lt 1 ]; then
  sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
build=$(cd "$1" && pwd) || exit 2
seconds=${2:-60}
shift $(( $# >= 2 ? 2 : 1 ))
bindir=$build/fuzz

if [ $# -gt 0 ]; then
  targets=("$@")
else
  if [ ! -f "$bindir/targets.txt" ]; then
    echo "run.sh: $bindir/targets.txt missing: is $build a fuzz build (FW_BUILD_FUZZ=ON)?" >&2
    exit 2
  fi
  mapfile -t targets < "$bindir/targets.txt"
fi
[ ${#targets[@]} -gt 0 ] || { echo "run.sh: no fuzz targets" >&2; exit 2; }

# Per-target limits: the largest input worth mutating.
max_len() {
  case $1 in
    fuzz_info_header) echo 8192 ;;
    fuzz_profile) echo 4096 ;;
    fuzz_identify) echo 512 ;;
    *) echo 1024 ;;
  esac
}

run_one() {  # target
  local t=$1 dir=$build/fuzz/runs/$1
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  if [ -d "$here/corpus/$t" ]; then
    cp -R "$here/corpus/$t/." "$dir/corpus/"
  fi
  local args=(
    "$dir/corpus"
    -max_total_time="$seconds"
    -max_len="$(max_len "$t")"
    -timeout=10
    -rss_limit_mb=2048
    -print_final_stats=1
    -artifact_prefix="$dir/artifacts/"
  )
  [ -f "$here/dict/$t.dict" ] && args+=(-dict="$here/dict/$t.dict")
  # Leaks count as findings; UBSan stops at the first report (the targets
  # are built with -fno-sanitize-recover).
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$bindir/$t" "${args[@]}" > "$dir/log.txt" 2>&1
  echo $? > "$dir/status"
}

for t in "${targets[@]}"; do
  if [ ! -x "$bindir/$t" ]; then
    echo "run.sh: $bindir/$t is not built" >&2
    exit 2
  fi
done

cores=$(nproc 2>/dev/null || echo 2)
echo "fuzzing ${#targets[@]} target(s) for ${seconds}s each, up to $cores at a time"
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$cores" ]; do wait -n; done
  run_one "$t" &
done
wait

failed=0
printf '%-22s %12s %8s %10s  %s\n' target executions crashes corpus notes
for t in "${targets[@]}"; do
  dir=$build/fuzz/runs/$t
  status=$(cat "$dir/status" 2>/dev/null || echo 99)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log.txt" | tail -1)
  corpus=$(find "$dir/corpus" -type f | wc -l)
  mapfile -t found < <(find "$dir/artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' \) | sort)
  note=""
  if [ ${#found[@]} -gt 0 ]; then
    note="reproducer: ${found[*]}"
  elif [ "$status" != 0 ]; then
    note="exit status $status without a reproducer: see $dir/log.txt"
    found=(none)
  fi
  printf '%-22s %12s %8s %10s  %s\n' "$t" "${execs:-?}" "${#found[@]}" "$corpus" "$note"
  if [ ${#found[@]} -gt 0 ]; then
    failed=1
    echo "---- $t: end of $dir/log.txt"
    grep -v '^#[0-9]' "$dir/log.txt" | tail -n 40
    echo "----"
  fi
done
exit $failed
