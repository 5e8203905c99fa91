#pragma once
// Unicode White_Space trimmed off a text's ends. An ill-formed byte is never white space, so
// trimming stops at it and every result is a part of the text as it was.

#include <cstddef>
#include <string_view>

namespace tavvel_lib::text {

// Byte lengths of the white space that begins / ends the text.
std::size_t leading_space(std::string_view text);
std::size_t trailing_space(std::string_view text);

std::string_view trim_start_space(std::string_view text);
std::string_view trim_end_space(std::string_view text);
std::string_view trim_space(std::string_view text);

}  // namespace tavvel_lib::text
