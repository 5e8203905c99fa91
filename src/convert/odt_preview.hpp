#pragma once
// The read-only HTML preview of an ODT file: its fixed head, then headings, paragraphs,
// bullet lists and tables of escaped text. Pictures and objects are not shown.

#include <filesystem>
#include <string>
#include <string_view>

#include "convert/converted.hpp"
#include "util/result.hpp"

namespace tavvel_lib::convert::odt {

inline constexpr std::string_view kPreviewHead =
    "<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\">\n<style>\n"
    "  body { font-family: -apple-system, system-ui, sans-serif; padding: 2em; line-height: 1.6;\n"
    "         color: #d4d4d4; background: #1e1e1e; max-width: 800px; margin: 0 auto; }\n"
    "  h1, h2, h3, h4, h5, h6 { margin: 1em 0 0.5em; }\n"
    "  p { margin: 0.5em 0; }\n"
    "  table { border-collapse: collapse; margin: 1em 0; }\n"
    "  td, th { border: 1px solid #555; padding: 0.4em 0.8em; }\n"
    "  ul, ol { margin: 0.5em 0; padding-left: 2em; }\n"
    "</style>\n</head>\n<body>";

// "&", "<", ">" and the double quote as entities, and U+000B (a line break) as "<br>".
std::string html_escape(std::string_view text);

// The body of the preview of a content.xml text; an XML error ends it silently.
Result<std::string> preview_body(std::string content);

// The whole page of the file.
Result<std::string> preview_page(const SourceFile& source);

}  // namespace tavvel_lib::convert::odt
