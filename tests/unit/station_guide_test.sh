#!/usr/bin/env bash
# The station guide's fwupgrade-cli section quotes the program's --help
# word for word, between its two markers, so the guide never falls behind
# the tool. After changing --help, refresh the guide with
#
#   tests/unit/station_guide_test.sh deploy/README-STATION.md build/debug/bin/fwupgrade-cli --update
#
#   station_guide_test.sh GUIDE CLI [--update]
set -uo pipefail

guide=$1
cli=$2
begin='<!-- begin: fwupgrade-cli --help (tests/unit/station_guide_test.sh checks it) -->'
end='<!-- end: fwupgrade-cli --help -->'

help=$("$cli" --help) || { echo "FAIL $cli --help exits $?"; exit 1; }
quoted=$(printf '%s\n%s\n%s\n%s\n' "$begin" '```text' "$help" '```')

if [[ ${3:-} == --update ]]; then
  python3 - "$guide" "$begin" "$end" "$quoted" <<'EOF'
import sys
guide, begin, end, quoted = sys.argv[1:]
text = open(guide, encoding="utf-8").read()
start, stop = text.index(begin), text.index(end)
open(guide, "w", encoding="utf-8").write(text[:start] + quoted + "\n" + text[stop:])
EOF
  exit $?
fi

count() { grep -cxF -- "$1" "$guide"; }
[[ $(count "$begin") == 1 && $(count "$end") == 1 ]] || {
  echo "FAIL $guide: the markers of the --help block must each be there once"
  exit 1
}
shown=$(awk -v b="$begin" -v e="$end" '$0 == b {on = 1} $0 == e {on = 0; exit} on' "$guide")
if [[ $shown != "$quoted" ]]; then
  echo "FAIL $guide does not quote fwupgrade-cli --help as it is now:"
  diff <(printf '%s\n' "$quoted") <(printf '%s\n' "$shown")
  echo "(refresh it: $0 $guide $cli --update)"
  exit 1
fi
echo "ok: $guide quotes fwupgrade-cli --help ($(wc -l <<<"$help") lines)"
