#pragma once
// Case and character classes that need the Unicode tables (ICU).

#include <cstdint>
#include <string>
#include <string_view>

namespace tavvel_lib::text {

// Full Unicode lower-casing (root locale); invalid bytes become U+FFFD.
std::string lower_full(std::string_view text);
// Alphabetic, or a number of any kind (decimal digit, letter number, other number).
bool is_unicode_alphanumeric(uint32_t cp);

}  // namespace tavvel_lib::text
