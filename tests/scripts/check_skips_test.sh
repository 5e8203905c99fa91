#!/usr/bin/env bash
# The skip check over small result files: a run without skips and one whose only skip is a
# known one pass, as does one skipping every known skip, each of which gives its reason; an
# unknown skip, a file listing no tests and an unreadable file fail.
set -uo pipefail
repo="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0
# shellcheck source=verdict.sh
source "$(dirname "${BASH_SOURCE[0]}")/verdict.sh"

results() {  # results <file> <testcase lines...>
  local file="$1"; shift
  { echo '<?xml version="1.0" encoding="UTF-8"?>'; echo '<testsuite name="(empty)">';
    printf '%s\n' "$@"; echo '</testsuite>'; } >"$file"
}
ran() { echo "<testcase name=\"$1\" status=\"run\"/>"; }
skipped() { echo "<testcase name=\"$1\" status=\"notrun\"><skipped message=\"SKIP_REGULAR_EXPRESSION_MATCHED\"/></testcase>"; }

expect() {  # expect <name> <0|1> <phrase> <file>
  local name="$1" want="$2" phrase="$3" out rc
  out="$(bash "$repo/scripts/check-skips" "$4" 2>&1)"
  rc=$?
  verdict "$name" "$want" "$phrase" "$rc" "$out"
}

results "$work/clean.xml" "$(ran A.One)" "$(ran A.Two)"
expect "no skip" 0 "2 tests, no unexpected skip" "$work/clean.xml"
results "$work/known.xml" "$(ran A.One)" \
  "$(skipped Scanner.AMissingRootIsEmptyAndAnUnlistableFolderFailsOnlyTheDocumentWalk)"
expect "a known skip" 0 "no unexpected skip" "$work/known.xml"
# Every known skip is read as one, and carries its reason: the comment right above it (or
# above the names listed with it), no blank line between.
reason=0
names=()
while IFS= read -r line; do
  case "$line" in
    "#"*) reason=1 ;;
    "") reason=0 ;;
    *)
      names+=("$(skipped "$line")")
      if [ "$reason" = 0 ]; then
        printf 'FAIL the known skip %s gives no reason above it\n' "$line"; failed=1
      fi ;;
  esac
done <"$repo/tests/known-skips.txt"
results "$work/every-known.xml" "$(ran A.One)" "${names[@]}"
expect "every known skip" 0 "$((${#names[@]} + 1)) tests, no unexpected skip" "$work/every-known.xml"
results "$work/unknown.xml" "$(ran A.One)" "$(skipped Vec.EveryTestOfTheProgram)"
expect "an unknown skip" 1 "Vec.EveryTestOfTheProgram" "$work/unknown.xml"
results "$work/empty.xml"
expect "no tests" 1 "lists no tests" "$work/empty.xml"
printf 'not xml' >"$work/broken.xml"
expect "unreadable results" 1 "could not be read" "$work/broken.xml"
expect "missing results" 1 "could not be read" "$work/missing.xml"
exit "$failed"
