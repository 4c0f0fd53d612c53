#!/usr/bin/env bash
# The manual pages render with man -l without a formatter warning, name
# themselves so whatis/apropos find them, have the usual sections, and
# describe every option the program's own --help lists.
#
#   man_pages_test.sh MAN_DIR BIN_DIR
set -uo pipefail

man_dir=$1
bin_dir=$2
failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

export MANWIDTH=80 LC_ALL=C.UTF-8 MAN_DISABLE_SECCOMP=1

# page | program whose --help it must cover (empty: the window, no options)
pages=(
  "fwupgrade|"
  "fwupgrade-cli|fwupgrade-cli"
  "fwupgrade-fixture|fwupgrade-fixture"
  "fwupgrade-emulate|fwupgrade-emulate"
  "fwupgrade-report|fwupgrade-report"
)
for row in "${pages[@]}"; do
  page=${row%%|*}
  program=${row#*|}
  file=$man_dir/$page.1
  [[ -r $file ]] || { fail "$page: no page at $file"; continue; }

  rendered=$(man --warnings -l "$file" 2>"$man_dir/$page.warnings")
  if [[ -s $man_dir/$page.warnings ]]; then
    fail "$page: man -l warns: $(head -3 "$man_dir/$page.warnings")"
  fi
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" "SEE ALSO"; do
    grep -q "^$section" <<<"$rendered" || fail "$page: no $section section"
  done
  # The NAME line as whatis reads it.
  whatis_line=$(lexgrog "$file" 2>&1)
  [[ $whatis_line == *"\"$page - "* ]] || fail "$page: lexgrog reads '$whatis_line'"

  if [[ -n $program ]]; then
    options=$("$bin_dir/$program" --help | grep -oE '^ +(-h, )?--[a-z0-9-]+' | grep -oE -- '--[a-z0-9-]+')
    [[ -n $options ]] || fail "$program --help lists no option"
    for option in $options; do
      # As a term of its own in OPTIONS (or, for the window, nowhere).
      grep -qE -- "^ {7}$option( |,|$)|^ {7}-h, $option" <<<"$rendered" ||
        fail "$page: option $option of --help is not described"
    done
  fi
done

[[ $failures -eq 0 ]] && echo "man pages: all render and cover their program's options"
exit $((failures > 0))
