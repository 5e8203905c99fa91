#pragma once
// `generate_inline_insert`: the passage that belongs at the caret, written by the model from a
// free-text instruction and the text on both sides of the caret, cleaned so that it can be
// inserted as it stands. A cut or empty answer is refused rather than inserted.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/command_table.hpp"

namespace tavvel_lib::commands::inline_insert {

// The most characters of context taken from each side of the caret.
inline constexpr std::size_t kMaxContextChars = 4'000;
inline constexpr uint32_t kMaxTokens = 1024;
inline constexpr float kTemperature = 0.4f;

// At most `max_chars` Unicode characters of `text`: its last ones when `keep_end`, else its
// first. Never cuts inside a character.
std::string clamp_context(std::string_view text, std::size_t max_chars, bool keep_end);

// The model's answer without a surrounding code fence and without line breaks at either end.
std::string clean_generated(std::string_view text);

}  // namespace tavvel_lib::commands::inline_insert

namespace tavvel_lib::commands {

void register_inline_insert_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
