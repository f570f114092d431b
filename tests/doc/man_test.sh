#!/usr/bin/env bash
# The manual pages as man shows them: no warnings from the formatter, and
# the texts that roff mangles most easily come out whole: option synopses
# with brackets, and JSON with its double quotes.
#   man_test.sh DOC_DIR
set -euo pipefail
doc=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
warnings_file=$(mktemp)
trap 'rm -f "$warnings_file"' EXIT

for page in "$doc"/*.1; do
  # One line per paragraph, so that nothing is cut by wrapping.
  text=$(MANWIDTH=1000 MAN_KEEP_FORMATTING=0 man --warnings -l "$page" 2>"$warnings_file" | col -b) ||
    fail "man cannot render $page"
  warnings=$(cat "$warnings_file")
  [ -z "$warnings" ] || fail "$page: formatter warnings: $warnings"
  # Every line that shows JSON has its double quotes in pairs.
  while IFS= read -r line; do
    quotes=${line//[^\"]/}
    (( ${#quotes} % 2 == 0 )) || fail "$page: unpaired double quote in: $line"
  done < <(grep -F '{' <<<"$text" || true)
  # Brackets and braces open and close within a line.
  while IFS= read -r line; do
    open=${line//[^\[]/} close=${line//[^\]]/}
    (( ${#open} == ${#close} )) || fail "$page: unbalanced [ ] in: $line"
    open=${line//[^\{]/} close=${line//[^\}]/}
    (( ${#open} == ${#close} )) || fail "$page: unbalanced { } in: $line"
  done <<<"$text"
done

page=$(MANWIDTH=1000 man -l "$doc/zozurid-boxsim.1" 2>/dev/null | col -b)
for want in '--console [HOST:]PORT' '{"offline": true}' \
            '{"refuseToken": {"code": CODE, "message": TEXT}}' \
            '{"fault": {"refuseNotify": {"code": "UNAVAILABLE", "message": "asleep"}}}'; do
  grep -qF -- "$want" <<<"$page" || fail "zozurid-boxsim(1) does not show: $want"
done
echo "man pages render whole"
