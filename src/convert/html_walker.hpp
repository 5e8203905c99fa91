#pragma once
// The tree of a parsed HTML page written as CommonMark: headings, paragraphs, emphasis, links
// with web and mail targets, nested lists, block quotes, code, pipe tables and a marker for
// every picture. The walk keeps its own stack, so any depth of nesting costs no call stack.

#include <gumbo.h>

#include <string>

#include "convert/assets.hpp"
#include "convert/converted.hpp"
#include "util/result.hpp"

namespace tavvel_lib::convert::html {

// Deepest nesting of block quotes and lists written as such; deeper ones are written flat.
inline constexpr std::size_t kMaxMarkdownNesting = 100;

// The Markdown of the tree under `document`, trimmed. Pictures are counted in the collector
// as linked files. The cancel flag, when given, is looked at every 4096 nodes.
Result<std::string> write_markdown(const GumboNode* document, assets::AssetCollector& collector,
                                   const CancelFlag* cancel);

}  // namespace tavvel_lib::convert::html
