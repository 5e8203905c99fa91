#pragma once
// The standalone HTML page of an export: its style sheet, the faces of the chosen font family
// embedded as data, an optional title-and-date header and the rendered document.

#include <optional>
#include <string>
#include <string_view>

#include "markdown/document.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::html_export {

// "&", "<", ">" and the double quote replaced, in that order; the apostrophe is kept.
std::string html_escape(std::string_view text);

struct FontCss {
    std::string faces;       // the family's font-face rules; empty for a named-only stack
    std::string_view stack;  // the font stack of the key
};

// The font of an export key ("lexend", "atkinson", "opendyslexic", "liberation-sans",
// compared exactly); any other key and none give the system font stack. Each embedded
// family's rules are built once per process, on first use.
FontCss html_font_css(std::optional<std::string_view> key);

// Tables, strikethrough, task lists and heading attributes; nothing else, and no masking.
markdown::ParseOptions export_parse_options();

// The document's HTML: a leading front-matter block is dropped (it holds the document's id
// and private notes, not for outside readers), then the text is parsed with tables,
// strikethrough, task lists and heading attributes and nothing else.
Result<std::string> render_body(std::string_view content);

// The whole page. `date` is what the header shows when `include_metadata` is set.
// The page's language: the one the document's memory block names, else the one its letters
// show, else English.
std::string page_language(std::string_view content);

Result<std::string> export_page(std::string_view content, std::string_view title,
                                bool include_metadata, std::optional<std::string_view> font_key,
                                std::string_view date);

// Today in the local time zone, "%Y-%m-%d".
std::string local_date_today();

}  // namespace tavvel_lib::services::html_export
