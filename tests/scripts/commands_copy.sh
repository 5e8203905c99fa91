# Sourced by the tests of the checks over src/commands, after setting `repo` (this tree),
# `check` (the script's name under scripts/) and `planted` (the command file lines go into):
# a scratch folder removed at exit, a copy of src/commands with the check beside it, and
# the helpers that plant a line in the copy and judge one run of the check on it.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0
# shellcheck source=verdict.sh
source "$(dirname "${BASH_SOURCE[0]}")/verdict.sh"

fresh_copy() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/src" "$work/tree/scripts"
  cp -r "$repo/src/commands" "$work/tree/src/commands"
  cp "$repo/scripts/$check" "$work/tree/scripts/"
}

# expect <name> <0|1> <phrase>: runs the check on the copy, compares its exit and its words.
expect() {
  local name="$1" want="$2" phrase="$3" out rc
  out="$(bash "$work/tree/scripts/$check" "$work/tree" 2>&1)"
  rc=$?
  verdict "$name" "$want" "$phrase" "$rc" "$out"
}

# plant <line>: a fresh copy with one line appended to the planted command file.
plant() { fresh_copy; printf '%s\n' "$1" >>"$work/tree/src/commands/$planted"; }
