#pragma once
// Text from a converted file on its way into Markdown: a renderer must show the file's words
// and nothing else. It must never become raw HTML (so that the "<!-- [image omitted" markers
// stay the only HTML comments of an import), emphasis, a code span, a link or, at the start
// of a line, a heading, a quote, a list item or a rule. Every converter sends its text here.

#include <string>
#include <string_view>

namespace tavvel_lib::convert::markdown_text {

// Appends `text` to `out`, writing "\<" for every "<" that is followed by a letter, "/",
// "!" or "?", "\&" for an "&" that could start an entity, and a backslash before every "`",
// "[", "]", "*", "~" and every "_" that does not stand inside a word. Every backslash of the
// text is doubled, so it shows as itself and never cancels an escape: "\\<b" becomes
// "\\\\\<b". A "<" that ends `out` (left by the previous piece of file text) is escaped when
// `text` begins with such a character, so text split into pieces is escaped as if whole.
// `out` must hold only file text appended through here and our own Markdown.
void append_source_text(std::string& out, std::string_view text);

// Escapes a "<" that ends `previous` (file text) when `next` begins with a letter, "/", "!"
// or "?": for text whose pieces are kept apart. Called once per pair of pieces.
void escape_trailing_angle(std::string& previous, std::string_view next);

// The whole text escaped as above.
std::string escape_source_text(std::string_view text);

// The text of a paragraph or a list item, escaped inline already, with every line that
// would open a block (an ATX heading, a quote, a list item, a rule or a setext underline)
// escaped at its first character. Our own inline Markdown (emphasis, links, pictures,
// markers) never opens a block, so it may already be in the text. A line that begins with
// our picture markers ("<!-- [image omitted...] -->") and goes on with text is broken after
// them: a line that begins with "<!--" is an HTML block, which would show the rest of the line
// without reading its escapes.
std::string escape_line_starts(std::string_view text);

// The text of a heading, escaped inline already: one line, whose closing run of "#" is
// file text rather than the heading's optional closing sequence.
std::string heading_text(std::string_view text);

// A fenced code block of the lines, shown exactly as they are: the fence is longer than
// any run of backticks in them. Ends with the closing fence, without a line break.
std::string fenced_block(std::string_view lines);

// The text with the white space that ends each of its lines removed.
std::string trim_line_ends(std::string_view text);

// Paragraph styles whose text is code: "Preformatted Text", "Source Code", "HTML
// Preformatted" and the like, by style name or display name (case and the ODF "_20_" for
// a space aside).
bool code_style_name(std::string_view name);

// A font family whose letters all have one width, by name.
bool monospace_font(std::string_view family);

}  // namespace tavvel_lib::convert::markdown_text
