#!/usr/bin/env bash
# The line report's page as a browser draws it: headless Chromium, with
# every host name unresolvable (the page needs none), screenshots the page
# of a generated line journal; the flagged slot's bar must be drawn in its
# own colour and the ordinary bars in theirs. Skipped (77) where chromium
# or ImageMagick is missing; ./dev.sh installs both.
#
#   report_screenshot.sh FWUPGRADE-REPORT OUT_DIR
set -uo pipefail
program=$1
out=$2
browser=$(command -v chromium || command -v chromium-browser || true)
[[ -n $browser ]] || { echo "SKIP: no chromium"; exit 77; }
command -v convert >/dev/null || { echo "SKIP: no ImageMagick"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/fwupgrade-report-shot.XXXXXX")
trap 'rm -rf "$work"' EXIT
here=$(cd "$(dirname "$0")" && pwd)
python3 -c "
import sys; sys.path.insert(0, '$here'); import report_journal as g
g.write_jsonl('$work/j.jsonl', g.line_journal())" || { echo "FAIL: no journal"; exit 1; }
"$program" --now 2027-12-01T00:00Z --html "$work/report.html" "$work/j.jsonl" >/dev/null ||
  { echo "FAIL: fwupgrade-report exits $?"; exit 1; }

mkdir -p "$out"
shot=$out/fwupgrade-report.png
rm -f "$shot"
timeout -k 5 60 "$browser" --headless=new --no-sandbox --disable-gpu --no-first-run --hide-scrollbars \
  --user-data-dir="$work/profile" --host-resolver-rules="MAP * ~NOTFOUND" --window-size=1000,1400 \
  --screenshot="$shot" "file://$work/report.html" >"$work/browser.log" 2>&1
[[ -s $shot ]] || { echo "FAIL: no screenshot"; tail -5 "$work/browser.log"; exit 1; }

failures=0
size=$(identify -format '%wx%h' "$shot")
[[ $size == 1000x1400 ]] || { echo "FAIL: screenshot is $size"; failures=$((failures + 1)); }
colours=$(convert "$shot" -format %c histogram:info:-)
pixels() { awk -v c="$1" 'toupper($0) ~ c { sub(":", "", $1); n += $1 } END { print n + 0 }' <<<"$colours"; }
flagged=$(pixels '#C0392B')
ordinary=$(pixels '#4A78B0')
# One flagged bar of the twelve slots; eleven ordinary ones and the Pareto.
((flagged > 1000)) || { echo "FAIL: the flagged slot's bar is not drawn ($flagged pixels)"; failures=$((failures + 1)); }
((ordinary > 10 * flagged)) ||
  { echo "FAIL: the ordinary bars ($ordinary pixels) against the flagged one ($flagged)"; failures=$((failures + 1)); }
((failures == 0)) && echo "ok: the page drawn by $(basename "$browser"): $shot ($flagged flagged, $ordinary ordinary bar pixels)"
exit $((failures > 0))
