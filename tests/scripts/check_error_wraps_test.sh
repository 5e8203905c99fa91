#!/usr/bin/env bash
# The re-wrap check on small trees with one fault planted each: wraps that keep the kind and
# cause pass, words in comments and strings are not code, and each way of dropping them (the
# bare message, a prefix, an Error held in a variable, errno or an error code as words) fails
# naming its line. The repository's own tree passes.
set -uo pipefail
repo="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0
# shellcheck source=verdict.sh
source "$(dirname "${BASH_SOURCE[0]}")/verdict.sh"

# expect <name> <0|1> <phrase> <code>: runs the check on a tree whose one source is <code>.
expect() {
  local name="$1" want="$2" phrase="$3" out rc
  rm -rf "$work/tree"
  mkdir -p "$work/tree/src/lib"
  printf '%s\n' "$4" >"$work/tree/src/lib/planted.cpp"
  out="$(bash "$repo/scripts/check-error-wraps" "$work/tree" 2>&1)"
  rc=$?
  verdict "$name" "$want" "$phrase" "$rc" "$out"
}

expect "wraps that keep kind and cause" 0 "every re-wrap keeps" '
Status a(Result<int> r) {
    if (!r) return fail(r.error());
    if (!r) return fail(r.error().prefixed("Loading failed: "));
    if (!r) return fail("Loading failed.", r.error());
    if (!r) return fail(invalid_args(inv, "x", r.error().message()).with_kind(r.error().kind()));
    if (::open("x", 0) < 0) return fail(Error::from_errno(errno, std::strerror(errno)));
    if (ec) return fail(Error::from_errno(ec.value(), "Failed: " + ec.message()));
    TRY_WITH(r, "Loading failed: ");
    // fail(r.error().message()) in a comment is no code
    log::warn("fail(r.error().message()) in a string is no code either");
    /* fail("x" + r.error().message()) */
    return fail("A sentence of its own.");
}'
expect "the bare message" 1 "src/lib/planted.cpp:3: re-wraps" '
Status a(Result<int> r) {
    if (!r) return fail(r.error().message());
    return ok();
}'
expect "a prefix and the message" 1 "src/lib/planted.cpp:2: re-wraps" '
Status a(Result<int> r) {if (!r) return fail("Loading failed: " + r.error().message());
    return ok();
}'
expect "a prefix over two lines" 1 "src/lib/planted.cpp:4: re-wraps" '
Status a(Result<int> r) {
    if (!r)
        return fail("Loading " + name +
                    " failed: " + r.error().message());
    return ok();
}'
expect "an error held in a variable" 1 "src/lib/planted.cpp:4: re-wraps" '
Status a(Result<int> r) {
    const Error& why = r.error();
    return fail("HTML conversion failed: " + why.message());
}'
expect "a formatted message" 1 "src/lib/planted.cpp:3: re-wraps" '
Status a(Result<int> r) {
    return fail(fmt::format("Migration {} failed: {}", n, r.error().message()));
}'
expect "errno as words" 1 "src/lib/planted.cpp:3: turns errno into words" '
Status a() {
    if (::pipe2(fds, 0) != 0) return fail(std::strerror(errno));
    return ok();
}'
expect "errno after a prefix" 1 "src/lib/planted.cpp:3: turns errno into words" '
Status a() {
    return fail("The image could not be opened: " + std::string(std::strerror(errno)));
}'
expect "errno as the words of a cause" 1 "src/lib/planted.cpp:3: makes an Error of strerror" '
Status a() {
    return fail("Could not write import file", Error(std::strerror(errno)));
}'
expect "a local errno helper" 1 "src/lib/planted.cpp:3: turns errno into words" '
Status a() {
    if (fd < 0) return fail("Font dir error: " + errno_text());
    return ok();
}'
expect "an error code as words" 1 "src/lib/planted.cpp:3: re-wraps" '
Status a() {
    if (ec) return fail("Failed to read directory: " + ec.message());
    return ok();
}'

out="$(bash "$repo/scripts/check-error-wraps" "$repo" 2>&1)"
if [ $? -ne 0 ]; then
  printf 'FAIL the tree itself:\n%s\n' "$out"; failed=1
else
  printf 'ok   the tree itself\n'
fi
exit "$failed"
