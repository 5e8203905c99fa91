#pragma once
// Unicode White_Space for the document helpers: the block finders trim with it and the slug
// turns it into hyphens. Invalid UTF-8 is never whitespace, so trimming stops at it.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/text.hpp"

namespace tavvel_lib::filesystem {

// The Unicode White_Space property, as the lowest layer has it.
using util::is_unicode_space;

std::string_view trim_start_space(std::string_view text);
std::string_view trim_end_space(std::string_view text);
std::string_view trim_space(std::string_view text);

// Maximal runs of characters that are not white space (an invalid byte counts as a character).
using util::count_words;

// Full Unicode lower-casing (root locale); invalid bytes become U+FFFD.
std::string lower_full(std::string_view text);
// Alphabetic, or a number of any kind (decimal digit, letter number, other number).
bool is_unicode_alphanumeric(uint32_t cp);

}  // namespace tavvel_lib::filesystem
