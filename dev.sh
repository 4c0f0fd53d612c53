#!/usr/bin/env bash
# Developer and station commands. Each installs the Debian packages it needs
# when they are missing (as root, or through sudo), then builds what it runs.
#
#   ./dev.sh demo     open the window against an emulated controller (a
#                     terminal flash through fwupgrade-cli without a display)
#   ./dev.sh test     build and run every test tier
#   ./dev.sh sanitizers  the tests again under ASan+UBSan and TSan
#   ./dev.sh build    configure and build (debug preset)
#   ./dev.sh bench    release build, print the benchmark table
#   ./dev.sh fuzz [S] run every fuzz target for S seconds (default 60)
#   ./dev.sh soak     the long reliability runs
#   ./dev.sh windows  cross-build the Windows programs (mingw-w64) and run
#                     their tests under Wine against emulated controllers
#   ./dev.sh deps     only install the packages
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev libgl-dev fonts-liberation
  libudev-dev libumockdev-dev umockdev libglib2.0-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  xvfb xauth xdotool imagemagick x11-utils
  locales python3 tmux time
)

# Only ./dev.sh windows needs these: the cross compiler and Wine (1.4 GB).
WINDOWS_PACKAGES=(
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  wine64 wine
)

log() { printf '==> %s\n' "$*" >&2; }

ensure_packages() {
  local missing=()
  for p in "${PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

jobs() { nproc 2>/dev/null || echo 2; }

build() {  # build PRESET
  local preset=$1
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(jobs)"
}

# ctest over one preset's tree; extra arguments go to ctest.
run_tests() {
  local preset=$1; shift
  # Widget tests draw offscreen and need a private runtime folder.
  export QT_QPA_PLATFORM=offscreen
  export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d /tmp/fwupgrade-xdg.XXXXXX)}
  chmod 0700 "$XDG_RUNTIME_DIR"
  ctest --test-dir "build/$preset" --output-on-failure -j "$(jobs)" "$@"
}

cmd_test() {
  ensure_packages
  build debug
  run_tests debug
}

cmd_sanitizers() {
  ensure_packages
  log "AddressSanitizer and UndefinedBehaviorSanitizer: unit, gui and e2e tiers"
  build asan
  # fwupgrade-emulate puts libasan before the umockdev preload itself, so the
  # link-order check stays on; leaks inside uninstrumented system libraries
  # are suppressed (tests/lsan.supp says which and why).
  ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp" \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_tests asan -L 'unit|gui|e2e'
  log "ThreadSanitizer: the threaded tests"
  build tsan
  TSAN_OPTIONS="suppressions=$ROOT/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
    run_tests tsan -L threaded
}

cmd_demo() {
  ensure_packages
  build debug
  local bin=build/debug/bin
  if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    log "opening the window against an emulated 0x7C60 controller: press Upgrade, then Exit"
    unset QT_QPA_PLATFORM
    # The window keeps its settings and log beside the executable.
    "$bin/fwupgrade-emulate" --pid 7c60 -- "$bin/fwupgrade"
  else
    log "no display: flashing an emulated 0x7C60 controller through fwupgrade-cli"
    "$bin/fwupgrade-emulate" --pid 7c60 -- "$bin/fwupgrade-cli"
  fi
  log "result log: $bin/fwupgrade.log / $bin/fwupgrade-cli.log"
}

cmd_bench() {
  ensure_packages
  build release
  "$ROOT/tests/bench/run.sh" "$ROOT/build/release"
}

cmd_fuzz() {
  ensure_packages
  local seconds=${1:-60}
  build fuzz
  "$ROOT/tests/fuzz/run.sh" "$ROOT/build/fuzz" "$seconds"
}

cmd_soak() {
  ensure_packages
  build debug
  FW_SOAK=1 run_tests debug -L soak
}

cmd_windows() {
  ensure_packages "${WINDOWS_PACKAGES[@]}"
  # The Linux emulator is the Windows tests' rig.
  build debug
  build windows
  # One Wine prefix for this run, for the unit tests; the end-to-end tests
  # make their own, since their Wine processes must start inside the emulator.
  WINE_SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/fwupgrade-wine.XXXXXX")
  trap 'WINEPREFIX="$WINE_SCRATCH/prefix" wineserver -k 2>/dev/null || true; rm -rf "$WINE_SCRATCH"' EXIT
  log "making a Wine prefix"
  python3 tests/e2e/windows_e2e.py prefix "$WINE_SCRATCH/prefix"
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  WINEPREFIX="$WINE_SCRATCH/prefix" ctest --test-dir build/windows --output-on-failure -j "$(jobs)" -LE e2e
  ctest --test-dir build/windows --output-on-failure -L e2e
}

case "${1:-}" in
  test) cmd_test ;;
  sanitizers) cmd_sanitizers ;;
  demo) cmd_demo ;;
  build) ensure_packages; build debug ;;
  bench) cmd_bench ;;
  fuzz) shift; cmd_fuzz "$@" ;;
  soak) cmd_soak ;;
  windows) cmd_windows ;;
  deps) ensure_packages ;;
  *) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
