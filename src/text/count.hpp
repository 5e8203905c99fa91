#pragma once
// Texts measured and cut in characters (scalar values), the unit of every character limit the
// user sees. An ill-formed byte counts as one character, so any bytes can be measured.

#include <cstddef>
#include <string_view>

namespace tavvel_lib::text {

std::size_t char_count(std::string_view text);
// The first `limit` characters of `text` (all of it when it has fewer).
std::string_view first_chars(std::string_view text, std::size_t limit);

}  // namespace tavvel_lib::text
