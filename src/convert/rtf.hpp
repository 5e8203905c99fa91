#pragma once
// Rich Text Format files to Markdown: paragraphs, headings (outline levels and the heading
// styles of the style sheet), tables, bold and italic, the characters given as escapes and
// the text of placeholder fields; fonts, colours, metadata and pictures are dropped.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "convert/converted.hpp"
#include "util/result.hpp"

namespace tavvel_lib::convert::rtf {

// A Windows code page from 1250 to 1258.
using CodePage = uint16_t;

// The code page "\ansicpg" names within the first 512 bytes, when it is 1250 to 1258; none
// for any other number. Without "\ansicpg" it is 1252, the ANSI code page RTF writers mean
// when they name none.
std::optional<CodePage> detect_codepage(std::string_view bytes);

// The character of one escaped byte: Latin-1 without a code page or below 0x80; else the
// code page's character, the C1 control of the same value where the page defines none in
// 0x80-0x9F, and U+FFFD for any other byte the page leaves undefined.
uint32_t decode_byte(uint8_t value, std::optional<CodePage> page);

// The Markdown of RTF text, and the number of pictures left out.
struct Walked {
    std::string markdown;
    uint64_t pictures = 0;
};
// The cancel flag, when given, is looked at every 4096 tokens.
Result<Walked> to_markdown(std::string_view text, std::optional<CodePage> page,
                           const CancelFlag* cancel = nullptr);

// The read-only preview: the fixed head, then paragraphs with strong and em and escaped text.
inline constexpr std::string_view kPreviewHead =
    "<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\">\n<style>\n"
    "  body { font-family: -apple-system, system-ui, sans-serif; padding: 2em; line-height: 1.6;\n"
    "         color: #d4d4d4; background: #1e1e1e; max-width: 800px; margin: 0 auto; }\n"
    "  p { margin: 0.5em 0; }\n</style>\n</head>\n<body>";
Result<std::string> html_body(std::string_view text, std::optional<CodePage> page);
Result<std::string> convert_to_html(const SourceFile& source);

// "&", "<", ">" and the double quote as entities.
std::string html_escape(std::string_view text);

Result<ConvertedDocument> convert(const SourceFile& source, const std::string& fallback_title,
                                  const std::string& source_path, const CancelFlag& cancel);

}  // namespace tavvel_lib::convert::rtf
