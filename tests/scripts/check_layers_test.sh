#!/usr/bin/env bash
# The layer check against copies of this tree with one fault planted each: the clean copy
# passes, and each fault fails with the sentence that names it.
set -uo pipefail
repo="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0
# shellcheck source=verdict.sh
source "$(dirname "${BASH_SOURCE[0]}")/verdict.sh"

fresh_copy() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/scripts" "$work/tree/docs"
  cp -r "$repo/src" "$work/tree/src"
  cp "$repo/CMakeLists.txt" "$work/tree/"
  cp "$repo/docs/architecture.md" "$work/tree/docs/"
  cp "$repo/scripts/layers.table" "$repo/scripts/check-layers" "$work/tree/scripts/"
}

# expect <name> <0|1> <phrase>: runs the check on the copy, compares its exit and its words.
expect() {
  local name="$1" want="$2" phrase="$3" out rc
  out="$(bash "$work/tree/scripts/check-layers" "$work/tree" 2>&1)"
  rc=$?
  verdict "$name" "$want" "$phrase" "$rc" "$out"
}

set_peers() {  # set_peers <library> <peers...>
  local lib="$1"; shift
  awk -v lib="$lib" -v peers="$*" '$1 == lib { printf "%s %s %s\n", $1, $2, peers; next } { print }' \
    "$work/tree/scripts/layers.table" >"$work/t" && mv "$work/t" "$work/tree/scripts/layers.table"
}

fresh_copy
expect "clean tree" 0 "every include goes down a layer"

# providers and tavvels each listing the other, with one include each way: both edges are
# used, so only the cycle search can refuse it.
fresh_copy
set_peers providers engine tavvels
set_peers tavvels providers
echo '#include "tavvels/registry.hpp"' >>"$work/tree/src/providers/records.cpp"
echo '#include "providers/records.hpp"' >>"$work/tree/src/tavvels/registry.cpp"
expect "planted cycle" 1 "the peers form a cycle"

# A library folder nobody listed.
fresh_copy
mkdir -p "$work/tree/src/planted"
echo 'add_library(tavvel_planted STATIC planted.cpp)' >"$work/tree/src/planted/CMakeLists.txt"
echo '#include "util/result.hpp"' >"$work/tree/src/planted/planted.cpp"
expect "unlisted library: table" 1 "src/planted is a library (it has a CMakeLists.txt) but has no line in scripts/layers.table."
expect "unlisted library: build" 1 "CMakeLists.txt has no add_subdirectory(src/planted) line."
expect "unlisted library: map" 1 "docs/architecture.md has no row for it."

# A table line for a folder that is gone.
fresh_copy
echo 'vanished 5b' >>"$work/tree/scripts/layers.table"
expect "stale table line" 1 "'vanished' has no folder src/vanished"

# A peer listed that nothing uses.
fresh_copy
set_peers menu legal
expect "unused peer" 1 "menu lists legal as a peer, but no include of menu uses it."

# A pure library reaching up into a store.
fresh_copy
echo '#include "services/index/chunker.hpp"' >>"$work/tree/src/services/documents/outline.cpp"
expect "upward include" 1 "services/documents (layer 5a) includes services/index/chunker.hpp of services/index (layer 5b), a higher layer."

# Two libraries of one tier that are not peers.
fresh_copy
echo '#include "legal/legal.hpp"' >>"$work/tree/src/menu/model.cpp"
expect "same tier, not a peer" 1 "menu includes legal/legal.hpp of legal, a library of its own layer it may not use."

exit "$failed"
