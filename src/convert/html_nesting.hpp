#pragma once
// A quick reading of an HTML page's tags before it is parsed, to bound the parse's work.
// The tree builder scans its stack of open elements for many tokens, so its work grows with
// the tokens times the depth they stand at: a page of 50 MB of unclosed tags would keep it
// busy for hours. This reading follows the stack as the tree builder grows and shrinks it
// (elements that close themselves, end tags in scope, formatting elements reopened after a
// block) and adds up the depth of every token, in one pass and without a tree.

#include <cstdint>
#include <string_view>

namespace tavvel_lib::convert::html {

// Most work a page may ask of the parse, in tokens times depth; text counts one sixteenth
// per byte, since its scans are cheap. An ordinary page of 50 MB asks for well under a tenth.
inline constexpr uint64_t kMaxNestingWork = 2000000000;

// The work of the page, counted up to just past `stop_after`.
uint64_t nesting_work(std::string_view text, uint64_t stop_after);

}  // namespace tavvel_lib::convert::html
