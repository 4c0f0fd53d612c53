#!/usr/bin/env bash
# The Debian packages as files: unpacked into a throwaway folder, the files
# where the system and the programs look for them, the control files, the
# version naming the stored image, the libraries, the unpacked manual pages
# and completion; then the install refuses a tree that stores the sample
# image without the opt-in, also when the sample is named as the real image.
# How they install and behave on a station (users, permissions, runs) is
# clean_root_test.sh's part: the packaged programs keep their data in
# /var/lib/fwupgrade, so they run only inside a root of their own.
#
#   package_test.sh BUILD_DIR      (a station tree with its packages built)
set -uo pipefail

build=$(realpath "$1")
src=$(realpath "$(dirname "$0")/../..")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
step() { printf '==> %s\n' "$*"; }

shopt -s nullglob
debs=("$build"/packages/*.deb)
[[ ${#debs[@]} -eq 3 ]] || { echo "FAIL expected three packages in $build/packages, found ${#debs[@]}"; exit 1; }
cli_deb=$(printf '%s\n' "${debs[@]}" | grep '/fwupgrade-cli_')
window_deb=$(printf '%s\n' "${debs[@]}" | grep '/fwupgrade_')
emulate_deb=$(printf '%s\n' "${debs[@]}" | grep '/fwupgrade-emulate_')

step "contents"
root=$work/root
for deb in "${debs[@]}"; do
  echo "$(basename "$deb"):"
  dpkg-deb -c "$deb" | awk '{ print "  " $1, $6, $7, $8 }'
  dpkg-deb -x "$deb" "$root"
done
programs=$root/usr/lib/fwupgrade

# path | kind (file, exec, link:TARGET) | the package that carries it
expected=(
  "usr/lib/fwupgrade/fwupgrade-cli|exec|fwupgrade-cli"
  "usr/lib/fwupgrade/fwupgrade|exec|fwupgrade"
  "usr/lib/fwupgrade/fwupgrade-fixture|exec|fwupgrade"
  "etc/fwupgrade/fwupgrade.ini|file|fwupgrade-cli"
  "usr/bin/fwupgrade-cli|link:../lib/fwupgrade/fwupgrade-cli|fwupgrade-cli"
  "usr/bin/fwupgrade|link:../lib/fwupgrade/fwupgrade|fwupgrade"
  "usr/bin/fwupgrade-fixture|link:../lib/fwupgrade/fwupgrade-fixture|fwupgrade"
  "usr/bin/fwupgrade-emulate|exec|fwupgrade-emulate"
  "usr/lib/tmpfiles.d/fwupgrade.conf|file|fwupgrade-cli"
  "etc/logrotate.d/fwupgrade|file|fwupgrade-cli"
  "usr/share/doc/fwupgrade/examples/rsyslog-fwupgrade.conf|file|fwupgrade-cli"
  "usr/share/doc/fwupgrade/examples/rsyslog-fwupgrade-collector.conf|file|fwupgrade-cli"
  "usr/share/doc/fwupgrade/examples/postgresql-fwupgrade.sql|file|fwupgrade-cli"
  "lib/udev/rules.d/70-fwupgrade.rules|file|fwupgrade-cli"
  "usr/share/man/man1/fwupgrade.1.gz|file|fwupgrade"
  "usr/share/man/man1/fwupgrade-fixture.1.gz|file|fwupgrade"
  "usr/share/man/man1/fwupgrade-cli.1.gz|file|fwupgrade-cli"
  "usr/share/man/man1/fwupgrade-emulate.1.gz|file|fwupgrade-emulate"
  "usr/share/bash-completion/completions/fwupgrade-cli|file|fwupgrade-cli"
  "usr/share/applications/fwupgrade.desktop|file|fwupgrade"
  "usr/share/applications/fwupgrade-fixture.desktop|file|fwupgrade"
  "usr/share/icons/hicolor/scalable/apps/fwupgrade.svg|file|fwupgrade"
  "usr/share/doc/fwupgrade/README-STATION.md|file|fwupgrade-cli"
  "usr/share/doc/fwupgrade-cli/copyright|file|fwupgrade-cli"
  "usr/share/doc/fwupgrade/copyright|file|fwupgrade"
  "usr/share/doc/fwupgrade-emulate/copyright|file|fwupgrade-emulate"
  "usr/lib/fwupgrade/fwupgrade-report|exec|fwupgrade-cli"
  "usr/bin/fwupgrade-report|link:../lib/fwupgrade/fwupgrade-report|fwupgrade-cli"
  "usr/share/man/man1/fwupgrade-report.1.gz|file|fwupgrade-cli"
  "usr/share/doc/fwupgrade/schema/report.schema.json|file|fwupgrade-cli"
)
for row in "${expected[@]}"; do
  IFS='|' read -r rel kind package <<<"$row"
  path=$root/$rel
  case $kind in
    exec) [[ -f $path && -x $path && ! -L $path ]] || fail "$rel: not an executable file" ;;
    file) [[ -f $path && ! -L $path ]] || fail "$rel: not a file" ;;
    link:*) [[ -L $path && $(readlink "$path") == "${kind#link:}" ]] ||
      fail "$rel: not a link to ${kind#link:} ($(readlink "$path" 2>&1))" ;;
  esac
  deb=$(printf '%s\n' "${debs[@]}" | grep "/${package}_")
  dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -qxF "./$rel" || fail "$rel is not in the package $package"
done
# Nothing of the packages lies in the data folder: the post-install makes it.
[[ ! -e $root/var/lib/fwupgrade ]] || fail "the package carries files in /var/lib/fwupgrade"
[[ $(grep -v '^#' "$root/usr/lib/tmpfiles.d/fwupgrade.conf") == "d /run/fwupgrade 3770 root fwupgrade -" ]] ||
  fail "tmpfiles.d entry: $(cat "$root/usr/lib/tmpfiles.d/fwupgrade.conf")"
# Every file root's and not writable by group or others.
while read -r mode owner path; do
  [[ $owner == root/root ]] || fail "$path belongs to $owner"
  [[ ${mode:0:1} == l || ( ${mode:5:1} != w && ${mode:8:1} != w ) ]] || fail "$path is writable by others ($mode)"
done < <(for deb in "${debs[@]}"; do dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }'; done)

step "version"
# The stored image's identity: firmware version and digest (here the sample).
image_sha=$(sha256sum "$build/firmware/sample_image.bin" | cut -c1-8)
want_version="$(sed -n 's/^project(fwupgrade VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")~sample+fw1.0.01.$image_sha"
for deb in "${debs[@]}"; do
  version=$(dpkg-deb -f "$deb" Version)
  echo "$(dpkg-deb -f "$deb" Package) $version"
  [[ $version == "$want_version" ]] || fail "$(basename "$deb"): version $version, expected $want_version"
  [[ $(basename "$deb") == *"_${version}_"* ]] || fail "$(basename "$deb") does not carry its version $version"
done
[[ $(gzip -dc "$root/usr/share/doc/fwupgrade/changelog.gz" | head -1) == "fwupgrade ($want_version) stable; urgency=medium" ]] ||
  fail "changelog: $(gzip -dc "$root/usr/share/doc/fwupgrade/changelog.gz" | head -1)"

step "control files"
dpkg-deb -e "$cli_deb" "$work/control"
[[ $(cat "$work/control/conffiles" 2>/dev/null) == $'/etc/fwupgrade/fwupgrade.ini\n/etc/logrotate.d/fwupgrade' ]] ||
  fail "conffiles: '$(cat "$work/control/conffiles" 2>&1)'"
for script in postinst postrm; do
  [[ -x $work/control/$script ]] || fail "$script missing or not executable"
  sh -n "$work/control/$script" || fail "$script: syntax"
done
grep -q 'addgroup --quiet --system fwupgrade' "$work/control/postinst" || fail "postinst makes no group"
grep -q 'udevadm trigger --subsystem-match=hidraw' "$work/control/postinst" || fail "postinst triggers no hidraw"
grep -qx 'data=/var/lib/fwupgrade' "$work/control/postinst" || fail "postinst is not configured with the data folder"
grep -qx 'run=/run/fwupgrade' "$work/control/postrm" || fail "postrm is not configured with the locks' folder"

# The base needs no Qt and sets the station up; the window builds on the
# base of its own version. Both recommend the journal's forwarding and
# rotation.
version=$(dpkg-deb -f "$cli_deb" Version)
# package | field | must hold (+) or must not (-) | pattern
relations=(
  "fwupgrade-cli|Depends|+|libudev1"
  "fwupgrade-cli|Depends|+|adduser"
  "fwupgrade-cli|Depends|+|libsqlite3-0"
  "fwupgrade-cli|Depends|+|zlib1g"
  "fwupgrade-cli|Depends|+|libpq5"
  "fwupgrade-cli|Depends|-|qt"
  "fwupgrade-cli|Depends|-|fonts-liberation"
  "fwupgrade-cli|Recommends|+|rsyslog"
  "fwupgrade-cli|Recommends|+|logrotate"
  "fwupgrade|Depends|+|libqt6widgets6"
  "fwupgrade|Depends|+|fonts-liberation"
  "fwupgrade|Depends|+|fwupgrade-cli (= $version)"
  "fwupgrade|Recommends|+|rsyslog"
  "fwupgrade|Recommends|+|logrotate"
)
for row in "${relations[@]}"; do
  IFS='|' read -r package field sense pattern <<<"$row"
  deb=$(printf '%s\n' "${debs[@]}" | grep "/${package}_")
  value=$(dpkg-deb -f "$deb" "$field")
  if [[ $sense == + ]]; then
    [[ ${value,,} == *"$pattern"* ]] || fail "$package $field: '$value' lacks $pattern"
  else
    [[ ${value,,} != *"$pattern"* ]] || fail "$package $field: '$value' holds $pattern"
  fi
done
echo "fwupgrade-cli Depends: $(dpkg-deb -f "$cli_deb" Depends)"
echo "fwupgrade Depends: $(dpkg-deb -f "$window_deb" Depends)"
# The window's package has no maintainer scripts: the base's set up the
# group and the folders.
dpkg-deb -e "$window_deb" "$work/window-control"
for script in preinst postinst prerm postrm; do
  [[ ! -e $work/window-control/$script ]] || fail "the window's package carries a $script"
done
echo "fwupgrade-emulate Depends: $(dpkg-deb -f "$emulate_deb" Depends)"
[[ $(dpkg-deb -f "$emulate_deb" Depends) == *umockdev* ]] || fail "fwupgrade-emulate does not depend on umockdev"
for program in "$programs"/fwupgrade "$programs"/fwupgrade-fixture "$programs"/fwupgrade-cli "$programs"/fwupgrade-report \
               "$root"/usr/bin/fwupgrade-emulate; do
  missing=$(ldd "$program" | grep 'not found')
  [[ -z $missing ]] || fail "$(basename "$program"): $missing"
done
qt=$(ldd "$programs/fwupgrade-cli" | grep -i qt)
[[ -z $qt ]] || fail "fwupgrade-cli links Qt: $qt"

step "manual pages and completion, as unpacked"
mkdir -p "$work/man" "$work/path"
for page in "$root"/usr/share/man/man1/*.1.gz; do
  gzip -dc "$page" >"$work/man/$(basename "$page" .gz)"
done
cp "$root/usr/bin/fwupgrade-emulate" "$work/path/"
ln -s "$programs/fwupgrade-cli" "$work/path/fwupgrade-cli"  # for its --help only
ln -s "$programs/fwupgrade-report" "$work/path/fwupgrade-report"
ln -s "$programs/fwupgrade-fixture" "$work/path/fwupgrade-fixture"
"$src/tests/unit/man_pages_test.sh" "$work/man" "$work/path" || fail "manual pages"
"$src/tests/unit/completion_test.sh" "$root/usr/share/bash-completion/completions/fwupgrade-cli" \
  "$programs/fwupgrade-cli" || fail "completion"

step "the sample guard"
refused() {  # DESCRIPTION: cmake --install and cpack must both refuse
  rm -rf "$work/dest"
  if DESTDIR=$work/dest cmake --install "$build" >"$work/install.out" 2>&1; then
    fail "$1: cmake --install took it"
  elif ! grep -q 'FW_INSTALL_SAMPLE_IMAGE=ON' "$work/install.out"; then
    fail "$1: cmake --install failed without naming the opt-in"
  fi
  [[ -z $(find "$work/dest" -type f 2>/dev/null) ]] || fail "$1: files were installed before the refusal"
  (cd "$build" && cpack -B "$work/cpack" >/dev/null 2>&1) && fail "$1: cpack took it"
  return 0
}
sample=$build/firmware/sample_image.bin
cp "$sample" "$work/named-real.bin"
cmake "$build" -DFW_INSTALL_SAMPLE_IMAGE=OFF >/dev/null
refused "the generated sample"
cmake "$build" -DFW_FIRMWARE_IMAGE="$work/named-real.bin" >/dev/null && cmake --build "$build" >/dev/null
refused "a copy of the sample named as FW_FIRMWARE_IMAGE"
# An image that is not the sample installs without the opt-in.
python3 -c 'import random, sys; random.seed(7); sys.stdout.buffer.write(bytes(random.randrange(128, 256) for _ in range(12288)))' \
  >"$work/other.bin"
cmake "$build" -DFW_FIRMWARE_IMAGE="$work/other.bin" >/dev/null && cmake --build "$build" >/dev/null
rm -rf "$work/dest"
DESTDIR=$work/dest cmake --install "$build" >"$work/install.out" 2>&1 || fail "a non-sample image was refused: $(tail -3 "$work/install.out")"
[[ -x $work/dest/usr/lib/fwupgrade/fwupgrade-cli ]] || fail "the non-sample install has no fwupgrade-cli"
# Back to the state the tree was packaged in.
cmake "$build" -DFW_FIRMWARE_IMAGE= -DFW_INSTALL_SAMPLE_IMAGE=ON >/dev/null && cmake --build "$build" >/dev/null

[[ $failures -eq 0 ]] && echo "package: all checks pass"
exit $((failures > 0))
