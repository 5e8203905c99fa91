#pragma once
// Changing the keys of a front matter block that an operation sets, and nothing else: every
// line of the block that holds a key the operation left alone stays byte for byte, and so do
// the byte-order mark, the marker lines, comments, blank lines, line ends and the body.
//
// A change is given as two mappings of one and the same form, the block before the operation
// and after it (a typed record's node, or the block's own mapping). Per top-level key:
// - the same value in both: its lines stay as they stand, whatever form they have;
// - a changed value: written anew where it stands; when the old and new values are both
//   mappings and the old one stands as a block below its key, only the keys below it that
//   changed are written, by the same rules;
// - gone from `after`: its lines go;
// - new in `after`: written after the nearest key before it in `after` that the block holds
//   (first when there is none), at the block's indentation and with its line ends.
// The new block is read back; when it does not hold what was meant (a flow mapping, an anchor
// another key uses, line breaks the line count cannot follow), the block's mapping is written
// anew in block style instead, its untouched values as they were written, and still only the
// block changes.

#include <initializer_list>
#include <string>
#include <string_view>

#include "filesystem/frontmatter_record.hpp"
#include "util/result.hpp"
#include "util/yaml.hpp"

namespace tavvel_lib::filesystem::frontmatter {

// The text with its block changed from `before` to `after`. A block is found as
// parse_frontmatter finds it (after a byte-order mark and leading white space). Keys in
// `store` are written whenever the block does not already hold their value in `after`, even
// when `before` and `after` agree (a fresh id the operation relies on). Fails when the text
// has no block or its YAML does not read as a mapping.
Result<std::string> edit_frontmatter(std::string_view text, const util::yaml::Node& before,
                                     const util::yaml::Node& after,
                                     std::initializer_list<std::string_view> store = {});

// The same for typed records: `before` as the block was read, `after` as the operation left
// it; known keys the block lacks hold the same defaults in both and are not added. A text
// without a block (an opening marker never closed included) gets a whole new block for
// `after`, one blank line, then the text (a byte-order mark kept first).
Result<std::string> edit_frontmatter_record(std::string_view text,
                                            const DocumentFrontmatter& before,
                                            const DocumentFrontmatter& after,
                                            std::initializer_list<std::string_view> store = {});

}  // namespace tavvel_lib::filesystem::frontmatter
