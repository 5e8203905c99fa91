#pragma once
// The Unicode character properties the PDF text rules ask about, and full lower-casing.

#include <cstdint>
#include <string>
#include <string_view>

namespace tavvel_lib::convert::char_class {

bool white_space(uint32_t cp);
bool alphabetic(uint32_t cp);
bool numeric(uint32_t cp);
bool lowercase(uint32_t cp);
bool uppercase(uint32_t cp);
// ASCII letters and digits, or an alphabetic or numeric character above U+007F.
bool alphanumeric(uint32_t cp);
// Full Unicode lower-casing of UTF-8 text.
std::string lower(std::string_view text);
void append_utf8(std::string& out, uint32_t cp);

}  // namespace tavvel_lib::convert::char_class
