#!/usr/bin/env bash
# Developer and station commands. Each installs the Debian packages it needs
# when they are missing (as root, or through sudo), then builds what it runs.
#
#   ./dev.sh demo     open the window against an emulated controller (without
#                     a display: fwupgrade-cli --watch over a fixture of four
#                     slots, boards arriving and leaving)
#   ./dev.sh test     build and run every test tier
#   ./dev.sh format-check  fail on a C++ source that .clang-format would change
#   ./dev.sh sanitizers  the tests again under ASan+UBSan and TSan
#   ./dev.sh build    configure and build (debug preset)
#   ./dev.sh bench    release build, print the benchmark table
#   ./dev.sh fuzz [S] run every fuzz target for S seconds (default 60)
#   ./dev.sh soak     the long reliability runs
#   ./dev.sh package [IMAGE]  the Debian packages for line PCs (station
#                     preset), linted; IMAGE is the firmware they store
#                     (without it: the SAMPLE image, for demos and tests)
#   ./dev.sh package-test  packages from a fresh clone of HEAD, unpacked,
#                     then installed into a clean Debian 12 root with two
#                     operators and an outside user (CI runs it)
#   ./dev.sh windows-package-test  the Windows zip and installer (windows-
#                     release preset), installed silently under Wine and run
#                     against the emulator
#   ./dev.sh windows  cross-build the Windows programs (mingw-w64) and run
#                     their tests under Wine against emulated controllers
#   ./dev.sh goldens [CASE...]  record the golden recordings again (after a
#                     deliberate change of what a controller sees); the diff
#                     of tests/data/recordings shows what changed on the wire
#   ./dev.sh deps     only install the packages
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev libgl-dev fonts-liberation
  libudev-dev libsystemd-dev systemd libumockdev-dev umockdev libglib2.0-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev clang-format-14
  xvfb xauth xdotool imagemagick x11-utils
  locales python3 python3-jsonschema tmux time
  dpkg-dev fakeroot lintian man-db bash-completion nsis mmdebstrap
  rsyslog logrotate python3-jsonschema
  libsqlite3-dev zlib1g-dev chromium nlohmann-json3-dev
  libpq-dev postgresql rsyslog-pgsql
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
  [ ${#missing[@]} -eq 0 ] && { fetch_umockdev_source; return 0; }
  log "installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  # rsyslog-pgsql would otherwise have dbconfig-common make a database and
  # a role on the machine's own PostgreSQL: the tests start a server of
  # their own, and a collector's database is made from deploy/postgresql.
  echo "rsyslog-pgsql rsyslog-pgsql/dbconfig-install boolean false" | "${sudo[@]}" debconf-set-selections
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fetch_umockdev_source
}

# Debian's source of the installed umockdev, unpacked in
# build/umockdev-source/umockdev-VERSION: the build makes the emulator's own
# copy of umockdev's preload from it, with room for 128 emulated nodes
# instead of 50 (emulator/umockdev_preload.cmake). The source entries are
# this machine's own apt sources as deb-src, in a private apt state, so the
# system's apt configuration is left as it is. Without it the emulator uses
# the system's preload: at most 50 interfaces at once.
fetch_umockdev_source() {
  local version dest work
  version=$(dpkg-query -W -f='${Version}' libumockdev0 2>/dev/null) || version=""
  [ -n "$version" ] || { log "libumockdev0 is not installed: no umockdev source fetched"; return 0; }
  dest=$ROOT/build/umockdev-source/umockdev-$version
  [ -f "$dest/src/libumockdev-preload.c" ] && return 0
  log "fetching Debian's source of umockdev $version (the emulator's preload with room for 128 interfaces)"
  work=$(mktemp -d "${TMPDIR:-/tmp}/fwupgrade-umockdev.XXXXXX")
  mkdir -p "$work/sources" "$work/lists/partial" "$work/cache/archives/partial" "$work/get"
  local f n=0
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$work/sources/$n.sources"
    n=$((n + 1))
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -nE 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$f" >"$work/sources/$n.list"
    n=$((n + 1))
  done
  local apt=(-qq -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o Dir::Etc::SourceList=/dev/null
    -o "Dir::Etc::SourceParts=$work/sources" -o Debug::NoLocking=1 -o APT::Sandbox::User="$(id -un)")
  # apt checks the files against the archive's signed index.
  if (cd "$work/get" && apt-get "${apt[@]}" update >/dev/null 2>&1 &&
    apt-get "${apt[@]}" source --download-only "umockdev=$version" >/dev/null 2>&1 &&
    dpkg-source -q -x ./*.dsc src >/dev/null 2>&1) && [ -f "$work/get/src/src/libumockdev-preload.c" ]; then
    mkdir -p "$(dirname "$dest")"
    rm -rf "$dest"
    mv "$work/get/src" "$dest"
  else
    log "could not fetch umockdev $version's source: the emulator uses the system's umockdev preload," \
      "so at most 50 emulated interfaces at once"
  fi
  rm -rf "$work"
}

# FW_JOBS caps the parallel jobs on a shared machine.
jobs() { [ -n "${FW_JOBS:-}" ] && echo "$FW_JOBS" || nproc 2>/dev/null || echo 2; }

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
    # A fixture of four slots that never waits: eight boards plugged in one
    # after another, each written the moment it arrives and unplugged 1.5 s
    # after its write; board 6 refuses a packet.
    log "no display: fwupgrade-cli --watch over a fixture of four slots, eight emulated 0x7C60 boards arriving and leaving"
    local schedule
    schedule=$(mktemp "${TMPDIR:-/tmp}/fwupgrade-demo.XXXXXX")
    local board port
    for board in 1 2 3 4 5 6 7 8; do
      port=$(((board - 1) % 4 + 1))
      printf -- '--port %d --arrive-at %d --leave-after-write 1500 --serial DEMO%02d%s\n' "$port" \
        $(((port - 1) * 400)) "$board" "$([ "$board" = 6 ] && echo ' --fail-report 13:200')" >>"$schedule"
    done
    "$bin/fwupgrade-emulate" --schedule "$schedule" -- "$bin/fwupgrade-cli" --watch --boards 8 || true
    rm -f "$schedule"
  fi
  log "result log: $bin/fwupgrade.log / $bin/fwupgrade-cli.log"
}

cmd_bench() {
  ensure_packages
  build release
  # The Windows pause's code path under Wine, where the cross compiler is here.
  if command -v x86_64-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; then
    build windows-release
    export FW_WINDOWS_BIN=$ROOT/build/windows-release/bin
  fi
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

# The station tree's Debian packages, linted. A build that stores the
# sample image packages only with the explicit opt-in, and the packages say
# so in their version (~sample).
cmd_package() {
  ensure_packages
  local image=${1:-}
  local args=()
  if [ -n "$image" ]; then
    [ -f "$image" ] || { log "no such image: $image"; exit 2; }
    args=(-DFW_FIRMWARE_IMAGE="$(realpath "$image")" -DFW_INSTALL_SAMPLE_IMAGE=OFF)
  else
    log "no image given: packaging the SAMPLE firmware image, for demos and tests only"
    args=(-DFW_FIRMWARE_IMAGE= -DFW_INSTALL_SAMPLE_IMAGE=ON)
  fi
  cmake --preset station "${args[@]}" >/dev/null
  cmake --build --preset station -j "$(jobs)"
  rm -rf build/station/packages
  cpack --preset station >/dev/null
  log "lintian"
  lintian --fail-on error --display-info build/station/packages/*.deb
  log "packages:"
  ls -1 "$ROOT"/build/station/packages/*.deb
}

# What CI checks of the packages: built from a fresh clone of HEAD, so
# nothing of this working tree leaks in, then unpacked and checked, then
# installed into a clean Debian 12 root (mmdebstrap, from this machine's
# own apt sources) and used there by two operators and an outside user.
cmd_package_test() {
  ensure_packages
  local work
  work=$(mktemp -d "${TMPDIR:-/tmp}/fwupgrade-package.XXXXXX")
  log "fresh clone of HEAD in $work/src"
  git clone -q "$ROOT" "$work/src"
  (cd "$work/src" && ./dev.sh package)
  "$work/src/tests/package/package_test.sh" "$work/src/build/station"
  "$work/src/tests/package/clean_root_test.sh" "$work/src/build/station/packages"
  rm -rf "$work"
}

# The Windows station folder as a zip and as an installer, from the
# cross build, with the sample image (explicit opt-in); the installer is
# then installed silently under Wine and run against the Linux emulator.
cmd_windows_package_test() {
  ensure_packages "${WINDOWS_PACKAGES[@]}"
  local tree=build/windows-package
  cmake --preset windows-release -B "$tree" -DFW_INSTALL_SAMPLE_IMAGE=ON >/dev/null
  cmake --build "$tree" -j "$(jobs)"
  rm -rf "$tree/packages"
  cmake --build "$tree" --target fw_windows_installer
  (cd "$tree" && cpack -G ZIP >/dev/null)
  # The test rig is the Linux emulator of the debug tree (built already
  # where the tests ran).
  build debug
  log "packages:"
  ls -1 "$ROOT/$tree"/packages/*.exe "$ROOT/$tree"/packages/*.zip
  "$ROOT/tests/package/windows_installer_test.sh" "$tree"/packages/fwupgrade-*-setup.exe \
    "$tree"/packages/fwupgrade-*-windows.zip build/debug/bin/fwupgrade-emulate
}

# Every tracked C++ source as .clang-format (clang-format 14) writes it; the
# files it would change are listed, with the command that fixes them.
cmd_format_check() {
  ensure_packages
  local bad=()
  while IFS= read -r -d '' f; do
    clang-format-14 --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
  done < <(git ls-files -z -- '*.cpp' '*.h')
  if [ ${#bad[@]} -gt 0 ]; then
    log "not formatted by .clang-format (fix: clang-format-14 -i FILE):"
    printf '  %s\n' "${bad[@]}" >&2
    return 1
  fi
  log "every C++ source is formatted"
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
  # The end-to-end tests run one at a time: each may use the same prefix
  # alone instead of making its own (about 7 s each).
  FW_WINEPREFIX="$WINE_SCRATCH/prefix" ctest --test-dir build/windows --output-on-failure -L e2e
}

# The golden recordings, made again by today's programs against the
# emulator and stored in their canonical form (tests/e2e/recording.py).
cmd_goldens() {
  ensure_packages
  build debug
  python3 tests/e2e/goldens.py record --bin build/debug/bin --tests build/debug/tests \
    --data tests/data/recordings --image build/debug/firmware/sample_image.bin "$@"
  git --no-pager diff --stat -- tests/data/recordings
}

case "${1:-}" in
  test) cmd_test ;;
  goldens) shift; cmd_goldens "$@" ;;
  format-check) cmd_format_check ;;
  sanitizers) cmd_sanitizers ;;
  demo) cmd_demo ;;
  build) ensure_packages; build debug ;;
  bench) cmd_bench ;;
  fuzz) shift; cmd_fuzz "$@" ;;
  soak) cmd_soak ;;
  package) shift; cmd_package "$@" ;;
  package-test) cmd_package_test ;;
  windows) cmd_windows ;;
  windows-package-test) cmd_windows_package_test ;;
  deps) ensure_packages ;;
  *) sed -n '2,29p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
