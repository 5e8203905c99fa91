#!/usr/bin/env bash
# The tool-prefix check on this tree and on small trees with one fault planted: the codec's own
# files and the page's tests may hold the stop forms; a core file or a page module outside the
# codec fails, named.
set -uo pipefail
repo="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0
# shellcheck source=verdict.sh
source "$(dirname "${BASH_SOURCE[0]}")/verdict.sh"

tree() {  # a fresh small tree holding only the codec's files
  rm -rf "$work/t"
  mkdir -p "$work/t/src/services/chat_types" "$work/t/src/services/chat" "$work/t/frontend/src/panels/chat"
  echo 'constexpr auto k = "AGENT_STOP:EDIT_REVIEW:"; auto a = "ASYNC_TOOL:";' \
    >"$work/t/src/services/chat_types/stored.cpp"
  echo 'const f = ["AGENT_STOP:CHOICE_RESULT:", "choice"];' \
    >"$work/t/frontend/src/panels/chat/stored-outcome.ts"
  echo 'const old = "AGENT_STOP:EDIT_REVIEW:{}";' >"$work/t/frontend/src/panels/chat/chat.test.ts"
}

expect() {  # expect <name> <0|1> <phrase> <root>
  local name="$1" want="$2" phrase="$3" out rc
  out="$(bash "$repo/scripts/check-tool-prefixes" "$4" 2>&1)"
  rc=$?
  verdict "$name" "$want" "$phrase" "$rc" "$out"
}

expect "this tree" 0 "appear only in their codec" "$repo"
tree
expect "the codec and the page's tests" 0 "appear only in their codec" "$work/t"
tree
echo '    return output.starts_with("AGENT_STOP:");' >"$work/t/src/services/chat/step_rules.cpp"
expect "a stop read in the loop" 1 "src/services/chat/step_rules.cpp:1:" "$work/t"
tree
echo 'inline constexpr auto kAsync = "ASYNC_TOOL:";' >"$work/t/src/services/chat/tools.hpp"
expect "an async form in a header" 1 "src/services/chat/tools.hpp:1:" "$work/t"
tree
echo 'if (o.startsWith("AGENT_STOP:EDIT_REVIEW:")) review();' >"$work/t/frontend/src/panels/chat/chat.ts"
expect "a stop read by a panel" 1 "frontend/src/panels/chat/chat.ts:1:" "$work/t"
exit "$failed"
