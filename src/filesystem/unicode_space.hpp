#pragma once
// Unicode White_Space for the document helpers: the block finders trim with it and the slug
// turns it into hyphens. Invalid UTF-8 is never whitespace, so trimming stops at it.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavvel_lib::filesystem {

// Decodes the code point at `i`; returns its length in bytes, or 0 when the bytes there are
// not well-formed UTF-8.
std::size_t decode_utf8_at(std::string_view text, std::size_t i, uint32_t& cp);

// The Unicode White_Space property (U+FEFF, the byte-order mark, is not whitespace).
bool is_unicode_space(uint32_t cp);

std::string_view trim_start_space(std::string_view text);
std::string_view trim_end_space(std::string_view text);
std::string_view trim_space(std::string_view text);

}  // namespace tavvel_lib::filesystem
