#pragma once
// Single line breaks inside paragraphs kept in the PDF: the line before such a break gets two
// trailing spaces (a hard break), except where the break means structure (fences, headings,
// tables, block-quote and list starts, rules and setext underlines). The line count never
// changes; lines that stay as they are are copied whole.

#include <string>
#include <string_view>

namespace tavvel_lib::services::pdf_export {

// Whether a trimmed line reads as a thematic break or a setext underline: at least 3 bytes,
// not all spaces, and all spaces and hyphens, all spaces and asterisks, all spaces and
// underscores, or all equals signs.
bool is_hr_or_setext(std::string_view trimmed);

std::string preserve_soft_line_breaks(std::string_view text);

}  // namespace tavvel_lib::services::pdf_export
