#pragma once
// cmark-gfm gives an inline node a line counted from its block's first line and a column
// counted in the block's content: the lines without their container prefixes and leading
// whitespace, `\|` read as `|` in table cells. So a node on a continuation line that is
// indented or quoted otherwise than the first line stands at the wrong column, and so do the
// cells of a table row indented otherwise than the table; a line feed inside a link
// destination or title is not counted, so the lines after it are off by one; a link whose
// text spans lines starts on the line of its closing bracket; a strikethrough over lines ends
// where it began; a paragraph the table extension splits off has no position at all, and the
// table's header row and cells take the paragraph's first line; the text of a footnote
// reference without a definition has no position, or no end. This pass puts such nodes back
// on the source line and column they were read from, so a node's range cuts its own bytes
// out of the source.

#include <cstddef>
#include <string_view>
#include <vector>

struct cmark_node;

namespace tavvel_lib::markdown {

// `source` is the text the tree was parsed from; `line_starts` and `line_ends` are the byte
// offsets of its lines (ends before the line terminator), one entry per line. A block whose
// content cannot be matched line by line with the source is left as cmark made it.
void anchor_inline_positions(cmark_node* root, std::string_view source,
                             const std::vector<std::size_t>& line_starts,
                             const std::vector<std::size_t>& line_ends);

}  // namespace tavvel_lib::markdown
