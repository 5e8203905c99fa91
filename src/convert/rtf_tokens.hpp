#pragma once
// Rich Text Format split into tokens: groups, control words with a signed 32-bit parameter,
// hexadecimal escapes, the ignorable-destination mark and runs of text. The control symbols
// "\\", "\{" and "\}" arrive as text. Groups are checked to nest at most 1000 deep and to
// close before the end.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tavvel_lib::convert::rtf {

inline constexpr std::size_t kMaxGroupDepth = 1000;

struct Token {
    enum class Kind { Text, Open, Close, LineBreak, Ignorable, Word, Hex };
    Kind kind = Kind::Text;
    std::string_view text;         // Text: the run; Word: the name
    std::optional<int32_t> param;  // Word: its parameter; Hex: the byte value
};

// Calls `on(token)` for each token in order. Fails on a backslash at the end, a parameter
// outside 32 bits, a group closed that was never opened, nesting past the limit and a
// group left open at the end; tokens before the fault have been delivered.
template <class On>
Status tokenize(std::string_view text, On&& on);

}  // namespace tavvel_lib::convert::rtf

#include "convert/rtf_tokens_impl.hpp"
