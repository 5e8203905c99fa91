#pragma once
// Trimming by the Unicode White_Space property, the one white space of the converters.

#include <string>
#include <string_view>

namespace tavvel_lib::convert::trim {

// Byte length of the white space that begins / ends the text.
std::size_t leading_space(std::string_view text);
std::size_t trailing_space(std::string_view text);

std::string_view both(std::string_view text);
std::string_view end(std::string_view text);
bool has_space(std::string_view text);

}  // namespace tavvel_lib::convert::trim
