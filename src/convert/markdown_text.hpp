#pragma once
// Text from a converted file on its way into Markdown. It must never become raw HTML, so
// that the "<!-- [image omitted" markers stay the only HTML comments of an import.

#include <string>
#include <string_view>

namespace tavvel_lib::convert::markdown_text {

// Appends `text` to `out`, writing "\<" for every "<" that is followed by a letter, "/",
// "!" or "?". Backslashes of the text just before such a "<" are kept: "\\<b" becomes "\\\<b",
// so they can never cancel the escape. A "<" that ends `out` (left by the previous piece of
// file text) is escaped when `text` begins with such a character, so text split into pieces
// is escaped as if whole. `out` must hold only file text appended through here.
void append_source_text(std::string& out, std::string_view text);

// Escapes a "<" that ends `previous` (file text) when `next` begins with a letter, "/", "!"
// or "?": for text whose pieces are kept apart. Called once per pair of pieces.
void escape_trailing_angle(std::string& previous, std::string_view next);

// The whole text escaped as above.
std::string escape_source_text(std::string_view text);

}  // namespace tavvel_lib::convert::markdown_text
