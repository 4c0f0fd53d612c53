#!/usr/bin/env bash
# The bash completion of fwupgrade-cli, with bash-completion's helpers and
# without them: what each command line is offered, that every option of
# --help can be offered, and that completing never runs the program (which
# would talk to a controller).
#
#   completion_test.sh COMPLETION_FILE FWUPGRADE_CLI [BASH_COMPLETION]
set -uo pipefail

completion=$1
cli=$2
helpers=${3:-/usr/share/bash-completion/bash_completion}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/images/sub" "$work/bin"
touch "$work/images/a.bin" "$work/images/b.BIN" "$work/images/notes.txt"
# A program of the same name that records a run.
printf '#!/bin/sh\ntouch "%s/ran"\n' "$work" >"$work/bin/fwupgrade-cli"
chmod +x "$work/bin/fwupgrade-cli"
export PATH="$work/bin:$PATH"

failures=0

# complete LINE: the offers for the word at the end of LINE, sorted, one
# line. Words split as readline splits them: at blanks and around '='.
complete_line() {
  local line="fwupgrade-cli $1"
  local spaced=${line//=/ = }
  local -a words
  read -r -a words <<<"$spaced"
  [[ $line == *" " || $line == *"=" ]] && words+=("")
  COMP_WORDS=("${words[@]}")
  COMP_CWORD=$((${#words[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  _fwupgrade_cli fwupgrade-cli "${words[COMP_CWORD]}" "${words[COMP_CWORD - 1]}" 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//'
}

expect() {  # MODE LINE EXPECTED
  local got
  got=$(cd "$work/images" && complete_line "$2")
  if [[ $got != "$3" ]]; then
    echo "FAIL [$1] 'fwupgrade-cli $2': got '$got', expected '$3'"
    failures=$((failures + 1))
  fi
}

run_cases() {  # MODE
  local mode=$1
  # line | offers
  local cases=(
    "|--all --allow-older --device --dry-run --first --force --help --image --inspect --journal --json --list --port --quiet --record --reinstall --serial --tag --timeout --verbose --version --watch"
    "--l|--list"
    "--list |--json"
    "--list --json |"
    "--json |--all --allow-older --device --dry-run --first --force --image --inspect --journal --list --port --quiet --record --reinstall --serial --tag --timeout --verbose --version --watch"
    "--image a.bin |--all --allow-older --device --dry-run --first --force --journal --json --port --quiet --record --reinstall --serial --tag --timeout --verbose --watch"
    "--device /dev/x --json |--all --allow-older --dry-run --force --image --journal --quiet --record --reinstall --tag --timeout --verbose"
    "--image=a.bin --device=/dev/x |--all --allow-older --dry-run --force --journal --json --quiet --record --reinstall --tag --timeout --verbose"
    "--all --device /dev/x |--allow-older --device --dry-run --force --image --journal --json --port --quiet --record --reinstall --serial --serials --tag --timeout --verbose"
    "--serial SN-7 |--all --allow-older --dry-run --force --image --journal --json --quiet --record --reinstall --tag --timeout --verbose"
    "--all --port 1-1.2 |--allow-older --device --dry-run --force --image --journal --json --port --quiet --record --reinstall --serial --serials --tag --timeout --verbose"
    "--tag a=b |--all --allow-older --device --dry-run --first --force --image --journal --json --port --quiet --record --reinstall --serial --tag --timeout --verbose --watch"
    "--serial |"
    "--tag |"
    "--first --quiet |--allow-older --dry-run --force --image --journal --json --record --reinstall --tag --timeout"
    "--timeout 30 |--all --allow-older --device --dry-run --first --force --image --journal --json --port --quiet --record --reinstall --serial --tag --verbose"
    "--timeout |"
    "--watch |--allow-older --board-timeout --boards --dry-run --force --gate --gate-timeout --image --journal --json --quiet --record --reinstall --serials --tag --verbose"
    "--watch --boards 12 --json |--allow-older --board-timeout --dry-run --force --gate --gate-timeout --image --journal --quiet --record --reinstall --serials --tag --verbose"
    "--watch --tag a=b |--allow-older --board-timeout --boards --dry-run --force --gate --gate-timeout --image --journal --json --quiet --record --reinstall --serials --tag --verbose"
    "--watch --gate g --gate-arg a |--allow-older --board-timeout --boards --dry-run --force --gate-arg --gate-timeout --image --journal --json --quiet --record --reinstall --serials --tag --verbose"
    "--watch --gate-timeout 2 --board-timeout 9 |--allow-older --boards --dry-run --force --gate --image --journal --json --quiet --record --reinstall --serials --tag --verbose"
    "--all |--allow-older --device --dry-run --force --image --journal --json --port --quiet --record --reinstall --serial --serials --tag --timeout --verbose"
    "--gate-timeout |"
    "--boards |"
    "--inspect a.bin |--json"
    "--help |"
    "--version |--json"
    "-h |"
    "--json --list |"
  )
  if [[ $mode == helpers ]]; then
    cases+=("--image |a.bin b.BIN sub" "--image=|a.bin b.BIN sub" "--image s|sub" "--inspect |a.bin b.BIN sub")
  else
    cases+=("--image |a.bin b.BIN notes.txt sub" "--image=|a.bin b.BIN notes.txt sub"
      "--inspect |a.bin b.BIN notes.txt sub" "--journal |a.bin b.BIN notes.txt sub" "--record |a.bin b.BIN notes.txt sub")
  fi
  # No hidraw node on a build machine: --device offers paths.
  if ! compgen -G '/dev/hidraw*' >/dev/null; then
    cases+=("--device su|sub" "--device=su|sub")
  fi
  local row
  for row in "${cases[@]}"; do
    expect "$mode" "${row%%|*}" "${row#*|}"
  done

  # Every option the program lists in its help is offered somewhere.
  local option offered
  offered="$(complete_line '') $(complete_line '--list ') $(complete_line '--watch ')"
  for option in $("$cli" --help | grep -oE '^ +(-h, )?--[a-z-]+' | grep -oE -- '--[a-z-]+'); do
    if [[ " $offered " != *" $option "* ]]; then
      echo "FAIL [$mode] option $option of --help is never offered"
      failures=$((failures + 1))
    fi
  done
}

# Without bash-completion's helpers.
(
  source "$completion"
  run_cases plain
  exit "$failures"
)
failures=$((failures + $?))

if [[ -r $helpers ]]; then
  (
    source "$helpers"
    source "$completion"
    run_cases helpers
    exit "$failures"
  )
  failures=$((failures + $?))
else
  echo "FAIL bash-completion's helpers are not installed ($helpers)"
  failures=$((failures + 1))
fi

if [[ -e $work/ran ]]; then
  echo "FAIL completing ran fwupgrade-cli"
  failures=$((failures + 1))
fi

[[ $failures -eq 0 ]] && echo "completion: all cases pass"
exit $((failures > 0))
