#pragma once
// Text that does not come from the system itself (the document, tool results, the editor
// context, memory values) must not open or close a section of the chat prompt. `neutralize`
// defuses every framing tag in it; `one_line` also folds a value into one short line.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tavvel_lib::services::prompt_text {

// Every tag name the prompts and the prompt pipeline frame a section with, in lower case;
// matched without regard to ASCII case.
inline constexpr std::array<std::string_view, 16> FRAME_TAGS = {
    "role",
    "document",
    "planning",
    "playbook",
    "output_rules",
    "user_context",
    "decision_rules",
    "shared_context",
    "tools_overview",
    "document_memory",
    "document_excerpt",
    "memory_bootstrap",
    "user_preferences",
    "available_tavvels",
    "operational_state",
    "untrusted_content",
};

// What stands in for the "<" of a framing tag: U+2039 SINGLE LEFT-POINTING ANGLE QUOTATION MARK.
inline constexpr std::string_view kDefusedAngle = "\xE2\x80\xB9";
// What a shortened value ends with: U+2026 HORIZONTAL ELLIPSIS.
inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// True when `name` (ASCII letters, digits, "_" and "-") is a framing tag in any ASCII case.
bool is_frame_tag(std::string_view name);

// The text with the "<" of every framing tag ("<name" or "</name" followed by ">", "/",
// white space or the end) replaced by kDefusedAngle; everything else is kept.
std::string neutralize(std::string_view text);

// White-space runs folded into one blank and trimmed; more than `max_chars` characters are
// cut to max_chars - 1 with trailing blanks dropped and kEllipsis appended (only the
// ellipsis when max_chars is 0); then neutralized.
std::string one_line(std::string_view text, std::size_t max_chars);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);
// The byte offset of the last white-space character that does not start the text; 0 when
// there is none.
std::size_t last_space_after_start(std::string_view text);

}  // namespace tavvel_lib::services::prompt_text
