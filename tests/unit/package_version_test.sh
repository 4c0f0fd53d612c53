#!/usr/bin/env bash
# The packages' version names the image they store: fw_image_tool
# package-version over images of each kind of info header. Every version
# made must be one dpkg takes.
#
#   package_version_test.sh FW_IMAGE_TOOL SAMPLE_IMAGE
set -uo pipefail
tool=$1
sample=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

# name | python that turns the sample's bytes b into the image | base | version before the digest
cases=(
  "the sample|pass|0.1.0|0.1.0+fw1.0.01"
  "a sample build's base|pass|0.1.0~sample|0.1.0~sample+fw1.0.01"
  "long version (0x7C10: image bytes 0x2E39, 0x2E3A)|b[0x204]=0x10; b[0x2E39]=0x0A; b[0x2E3A]=0x3F|0.1.0|0.1.0+fw1.0.0A3F.01"
  "version 2.1, build 12|b[0x1FB]=0x21; b[0x206]=12|0.1.0|0.1.0+fw2.1.12"
  "no version in the header|b[0x1FB]=0|0.1.0|0.1.0+fwunknown"
  "no info header|b[0x200:0x204]=bytes(4)|0.1.0|0.1.0+fwunknown"
  "largest image|b.extend(bytes(0x8000-len(b)))|0.1.0|0.1.0+fw1.0.01"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name edit base want <<<"$row"
  python3 -c "
import sys
b = bytearray(open(sys.argv[1], 'rb').read())
$edit
open(sys.argv[2], 'wb').write(b)" "$sample" "$work/image.bin" || { fail "$name: cannot make the image"; continue; }
  rm -f "$work/version.txt"
  "$tool" package-version "$base" "$work/image.bin" "$work/version.txt" || { fail "$name: the tool exited $?"; continue; }
  got=$(cat "$work/version.txt")
  digest=$(sha256sum "$work/image.bin" | cut -c1-8)
  [[ $got == "$want.$digest" ]] || fail "$name: '$got', expected '$want.$digest'"
  [[ $(tail -c1 "$work/version.txt" | od -An -c) != *'\n'* ]] || fail "$name: the file ends in a line feed"
  dpkg --validate-version "$got" || fail "$name: dpkg refuses '$got'"
  echo "ok   $name: $got"
done

# Not an image: refused, and nothing written.
head -c 100 "$sample" >"$work/short.bin"
rm -f "$work/version.txt"
if "$tool" package-version 0.1.0 "$work/short.bin" "$work/version.txt" 2>"$work/err"; then
  fail "a 100-byte file was taken"
fi
grep -q '8192 to 32768' "$work/err" || fail "the refusal does not say the sizes: $(cat "$work/err")"
[[ ! -e $work/version.txt ]] || fail "a refused image left a version file"

[[ $failures -eq 0 ]] && echo "package version: all cases pass"
exit $((failures > 0))
