#!/usr/bin/env bash
# The Debian packages as a line PC gets them: unpacked into a throwaway
# root, the files where the system and the programs look for them, the
# unpacked fwupgrade-cli run through a link on PATH against the unpacked
# fwupgrade-emulate (its settings and log must land in the station folder,
# not beside the link), the unpacked manual pages and completion checked;
# then the install refuses a tree that stores the sample image without the
# opt-in, also when the sample is named as the real image.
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
[[ ${#debs[@]} -eq 2 ]] || { echo "FAIL expected two packages in $build/packages, found ${#debs[@]}"; exit 1; }
station_deb=$(printf '%s\n' "${debs[@]}" | grep '/fwupgrade_')
emulate_deb=$(printf '%s\n' "${debs[@]}" | grep '/fwupgrade-emulate_')

step "contents"
root=$work/root
for deb in "${debs[@]}"; do
  echo "$(basename "$deb"):"
  dpkg-deb -c "$deb" | awk '{ print "  " $1, $6, $7, $8 }'
  dpkg-deb -x "$deb" "$root"
done
station=$root/var/lib/fwupgrade

# path | kind (file, exec, link:TARGET)
expected=(
  "var/lib/fwupgrade/fwupgrade-cli|exec"
  "var/lib/fwupgrade/fwupgrade|exec"
  "var/lib/fwupgrade/fwupgrade.ini|link:/etc/fwupgrade/fwupgrade.ini"
  "etc/fwupgrade/fwupgrade.ini|file"
  "usr/bin/fwupgrade-cli|link:/var/lib/fwupgrade/fwupgrade-cli"
  "usr/bin/fwupgrade|link:/var/lib/fwupgrade/fwupgrade"
  "usr/bin/fwupgrade-emulate|exec"
  "lib/udev/rules.d/70-fwupgrade.rules|file"
  "usr/share/man/man1/fwupgrade.1.gz|file"
  "usr/share/man/man1/fwupgrade-cli.1.gz|file"
  "usr/share/man/man1/fwupgrade-emulate.1.gz|file"
  "usr/share/bash-completion/completions/fwupgrade-cli|file"
  "usr/share/applications/fwupgrade.desktop|file"
  "usr/share/icons/hicolor/scalable/apps/fwupgrade.svg|file"
  "usr/share/doc/fwupgrade/README-STATION.md|file"
  "usr/share/doc/fwupgrade/copyright|file"
  "usr/share/doc/fwupgrade-emulate/copyright|file"
)
for row in "${expected[@]}"; do
  path=$root/${row%%|*}
  kind=${row#*|}
  case $kind in
    exec) [[ -f $path && -x $path && ! -L $path ]] || fail "${row%%|*}: not an executable file" ;;
    file) [[ -f $path && ! -L $path ]] || fail "${row%%|*}: not a file" ;;
    link:*) [[ -L $path && $(readlink "$path") == "${kind#link:}" ]] ||
      fail "${row%%|*}: not a link to ${kind#link:} ($(readlink "$path" 2>&1))" ;;
  esac
done

step "control files"
dpkg-deb -e "$station_deb" "$work/control"
[[ $(cat "$work/control/conffiles" 2>/dev/null) == "/etc/fwupgrade/fwupgrade.ini" ]] ||
  fail "conffiles: '$(cat "$work/control/conffiles" 2>&1)'"
for script in postinst postrm; do
  [[ -x $work/control/$script ]] || fail "$script missing or not executable"
  sh -n "$work/control/$script" || fail "$script: syntax"
done
grep -q 'addgroup --quiet --system fwupgrade' "$work/control/postinst" || fail "postinst makes no group"
grep -q 'udevadm trigger --subsystem-match=hidraw' "$work/control/postinst" || fail "postinst triggers no hidraw"
# The maintainer scripts with the system commands replaced by recorders:
# what each situation makes them do. A folder of ours stands for /run/udev
# (a running udev).
mkdir -p "$work/shim" "$work/run-udev"
for command in getent addgroup chown chmod dpkg-statoverride install udevadm; do
  cat >"$work/shim/$command" <<SHIM
#!/bin/sh
echo "$command \$*" >>"\$FW_CALLS"
case "$command" in
  getent) [ -n "\$FW_GROUP_EXISTS" ] ;;
  dpkg-statoverride) [ -n "\$FW_OVERRIDE" ] ;;
esac
SHIM
  chmod +x "$work/shim/$command"
done
# The station folder is one that does not exist yet (@S@ below).
to_sandbox="s|/run/udev|$work/run-udev|; s|^station=/var/lib/fwupgrade\$|station=$work/station|"
sed "$to_sandbox" "$work/control/postinst" >"$work/postinst"
sed "$to_sandbox; s|rm -rf|echo rm -rf >>\$FW_CALLS|" "$work/control/postrm" >"$work/postrm"
# script args | group exists | statoverride | logs exist | calls expected, in order ('' for none)
scripts=(
  "postinst configure||||getent group fwupgrade;addgroup --quiet --system fwupgrade;dpkg-statoverride --list @S@;chown root:fwupgrade @S@;chmod 2775 @S@;install -m 0664 -o root -g fwupgrade /dev/null @S@/fwupgrade.log;install -m 0664 -o root -g fwupgrade /dev/null @S@/fwupgrade-cli.log;udevadm control --reload-rules;udevadm trigger --subsystem-match=hidraw --action=change"
  "postinst configure|y|||getent group fwupgrade;dpkg-statoverride --list @S@;chown root:fwupgrade @S@;chmod 2775 @S@;install -m 0664 -o root -g fwupgrade /dev/null @S@/fwupgrade.log;install -m 0664 -o root -g fwupgrade /dev/null @S@/fwupgrade-cli.log;udevadm control --reload-rules;udevadm trigger --subsystem-match=hidraw --action=change"
  "postinst configure|y|y||getent group fwupgrade;dpkg-statoverride --list @S@;install -m 0664 -o root -g fwupgrade /dev/null @S@/fwupgrade.log;install -m 0664 -o root -g fwupgrade /dev/null @S@/fwupgrade-cli.log;udevadm control --reload-rules;udevadm trigger --subsystem-match=hidraw --action=change"
  "postinst configure|y||y|getent group fwupgrade;dpkg-statoverride --list @S@;chown root:fwupgrade @S@;chmod 2775 @S@;udevadm control --reload-rules;udevadm trigger --subsystem-match=hidraw --action=change"
  "postinst abort-upgrade||||"
  "postrm remove||||udevadm control --reload-rules;udevadm trigger --subsystem-match=hidraw --action=change"
  "postrm purge||||rm -rf @S@"
  "postrm upgrade||||"
)
for row in "${scripts[@]}"; do
  IFS='|' read -r call group override logs want <<<"$row"
  : >"$work/calls"
  rm -rf "$work/station"
  if [[ -n $logs ]]; then
    mkdir -p "$work/station"
    touch "$work/station/fwupgrade.log"
    ln -s /nonexistent "$work/station/fwupgrade-cli.log"  # a dangling link is there too
  fi
  # shellcheck disable=SC2086
  FW_CALLS=$work/calls FW_GROUP_EXISTS=$group FW_OVERRIDE=$override PATH="$work/shim:$PATH" \
    sh "$work/${call%% *}" ${call#* } || fail "$call exited $?"
  got=$(paste -sd ';' "$work/calls")
  want=${want//@S@/$work/station}
  [[ $got == "$want" ]] || fail "$call (group '$group', override '$override', logs '$logs'): ran '$got', expected '$want'"
done

depends=$(dpkg-deb -f "$station_deb" Depends)
echo "fwupgrade Depends: $depends"
for lib in libudev1 libqt6widgets6 adduser fonts-liberation; do
  [[ $depends == *"$lib"* ]] || fail "fwupgrade does not depend on $lib"
done
echo "fwupgrade-emulate Depends: $(dpkg-deb -f "$emulate_deb" Depends)"
[[ $(dpkg-deb -f "$emulate_deb" Depends) == *umockdev* ]] || fail "fwupgrade-emulate does not depend on umockdev"
for program in "$station"/fwupgrade "$station"/fwupgrade-cli "$root"/usr/bin/fwupgrade-emulate; do
  missing=$(ldd "$program" | grep 'not found')
  [[ -z $missing ]] || fail "$(basename "$program"): $missing"
done

step "fwupgrade-cli, through a link on PATH, against fwupgrade-emulate"
mkdir -p "$work/path"
ln -s "$station/fwupgrade-cli" "$work/path/fwupgrade-cli"
PATH="$work/path:$PATH" "$root/usr/bin/fwupgrade-emulate" --pid 7c60 --save-flash "$work/flash.bin" \
  --timeout 120 -- fwupgrade-cli --json >"$work/run.out" 2>"$work/run.err"
code=$?
cat "$work/run.out"
[[ $code -eq 0 ]] || { fail "the run exited $code"; tail -5 "$work/run.err"; }
grep -q '^{"result":"pass"' "$work/run.out" || fail "no passing JSON result"
grep -q "\"log\":\"$station/fwupgrade-cli.log\"" "$work/run.out" || fail "the JSON names another log"
grep -qE '^FW_Upgrade_[0-9_:-]+ = Pass$' "$station/fwupgrade-cli.log" 2>/dev/null ||
  fail "no Pass line in the station folder's fwupgrade-cli.log"
[[ ! -e $work/path/fwupgrade-cli.log ]] || fail "the log went beside the link"
grep -q 'r13_ok=384' "$work/run.out" || fail "the emulated controller did not take 384 packets"

step "manual pages and completion, as unpacked"
mkdir -p "$work/man"
for page in "$root"/usr/share/man/man1/*.1.gz; do
  gzip -dc "$page" >"$work/man/$(basename "$page" .gz)"
done
cp "$root/usr/bin/fwupgrade-emulate" "$work/path/"
"$src/tests/unit/man_pages_test.sh" "$work/man" "$work/path" || fail "manual pages"
"$src/tests/unit/completion_test.sh" "$root/usr/share/bash-completion/completions/fwupgrade-cli" \
  "$station/fwupgrade-cli" || fail "completion"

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
[[ -x $work/dest/var/lib/fwupgrade/fwupgrade-cli ]] || fail "the non-sample install has no fwupgrade-cli"
# Back to the state the tree was packaged in.
cmake "$build" -DFW_FIRMWARE_IMAGE= -DFW_INSTALL_SAMPLE_IMAGE=ON >/dev/null && cmake --build "$build" >/dev/null

[[ $failures -eq 0 ]] && echo "package: all checks pass"
exit $((failures > 0))
