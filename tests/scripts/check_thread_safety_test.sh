#!/usr/bin/env bash
# The thread-safety check on small trees with util's real mutex header: locked accesses pass,
# an unguarded access or a REQUIRES call without the lock is refused (also when the unit
# reaches the annotations only through a chain of headers), and a unit that never sees them
# is not parsed at all.
set -uo pipefail
repo="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0
# shellcheck source=verdict.sh
source "$(dirname "${BASH_SOURCE[0]}")/verdict.sh"

# The guarded counter every planted unit uses, one header away from the annotations.
counter_header='#pragma once
#include "util/thread_annotations.hpp"
class Counter {
  public:
    void add() {
        tavvel_lib::util::MutexLock lock(mutex_);
        bump();
    }
    int read();
    void bump() REQUIRES(mutex_) { ++value_; }

  private:
    tavvel_lib::util::Mutex mutex_;
    int value_ GUARDED_BY(mutex_) = 0;
};'

# plant <file> <code>: a source of the tree, made part of the compile database when a .cpp.
plant() {
  mkdir -p "$(dirname "$work/tree/src/$1")"
  printf '%s\n' "$2" >"$work/tree/src/$1"
}

# expect <name> <0|1> <phrase>: runs the check over the planted tree's units.
expect() {
  local name="$1" want="$2" phrase="$3" out rc
  python3 - "$work/tree" "$work/build" <<'EOF'
import json, pathlib, sys
tree, build = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
build.mkdir(exist_ok=True)
units = [{"directory": str(build), "file": str(p),
          "command": f"/usr/bin/c++ -std=gnu++20 -I{tree}/src -o {p.stem}.o -c {p}"}
         for p in sorted((tree / "src").rglob("*.cpp"))]
(build / "compile_commands.json").write_text(json.dumps(units))
EOF
  out="$(TAVVEL_JOBS=2 bash "$repo/scripts/check-thread-safety" "$work/build" "$work/tree" 2>&1)"
  rc=$?
  verdict "$name" "$want" "$phrase" "$rc" "$out"
}

# reset: a tree with only the real annotations header and the counter.
reset() {
  rm -rf "$work/tree" "$work/build"
  mkdir -p "$work/tree/src/util"
  cp "$repo/src/util/thread_annotations.hpp" "$work/tree/src/util/"
  plant lib/counter.hpp "$counter_header"
}

reset
plant lib/counter.cpp '#include "lib/counter.hpp"
int Counter::read() {
    tavvel_lib::util::MutexLock lock(mutex_);
    return value_;
}'
# Not a word of C++: parsed, it would fail, so a pass shows it was left out.
plant lib/plain.cpp 'this unit never sees the annotations {'
expect "locked accesses, and a unit without the annotations left out" 0 \
  "1 of 1 units that see the annotations clean (2 units in all)"

reset
plant lib/counter.cpp '#include "lib/counter.hpp"
int Counter::read() { return value_; }'
expect "a guarded member read without its lock" 1 "counter.cpp:2:"

reset
plant lib/counter.cpp '#include "lib/counter.hpp"
int Counter::read() {
    tavvel_lib::util::MutexLock lock(mutex_);
    return value_;
}'
plant lib/wrapper.hpp '#pragma once
#include "counter.hpp"'
plant services/user.cpp '#include "lib/wrapper.hpp"
void use(Counter& c) { c.bump(); }'
expect "a REQUIRES call through two headers, without the lock" 1 "user.cpp:2:"

reset
plant lib/counter.cpp '#include "lib/counter.hpp"
int Counter::read() {
    mutex_.lock();
    return value_;
}'
expect "a lock never let go" 1 "counter.cpp:"

exit "$failed"
