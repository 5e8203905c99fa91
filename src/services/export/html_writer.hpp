#pragma once
// HTML of a parsed Markdown document, written from the CommonMark layer's walk: the block
// and inline forms of CommonMark, with raw HTML passed through, plus the export's forms of
// tables (aligned cells carry a text-align style), strikethrough (del), task items (a
// disabled checkbox) and heading attributes (id and class). The walk is flat, so nesting
// depth costs no stack.

#include <string>
#include <string_view>

#include "markdown/document.hpp"

namespace tavvel_lib::services::html_export {

// Appends `text` with "&", "<", ">" and the double quote replaced by entities.
void append_escaped(std::string& out, std::string_view text);
// Appends a link target: "&" and "'" as entities, every byte outside the characters a URL
// keeps as they are percent-encoded.
void append_escaped_href(std::string& out, std::string_view url);

std::string render_html(const markdown::Document& doc);

}  // namespace tavvel_lib::services::html_export
