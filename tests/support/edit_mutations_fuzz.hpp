#pragma once
// One fuzz input read as a document and a run of editing tool calls (edit_document batches and
// appends) on it, with the promise of their edits checked: the reference applier, given the
// starting text and every edit of every call in order, gives the working copy the tools left,
// byte for byte; every edit names text (no empty `find` or `before`). A broken promise aborts,
// which is what libFuzzer and the tests look for.
//
// Input: the document up to the first NUL byte, then operations, each a kind byte followed by
// its NUL-ended texts (see the source for the layout).

#include <cstddef>
#include <cstdint>

namespace tavvel_test {

int edit_mutations_fuzz_one(const uint8_t* data, std::size_t size);

}  // namespace tavvel_test
