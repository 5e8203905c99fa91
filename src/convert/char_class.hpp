#pragma once
// The Unicode character properties the PDF text rules ask about.

#include <cstdint>
#include <string_view>

namespace tavvel_lib::convert::char_class {

bool white_space(uint32_t cp);
bool alphabetic(uint32_t cp);
bool numeric(uint32_t cp);
bool lowercase(uint32_t cp);
bool uppercase(uint32_t cp);
// ASCII letters and digits, or an alphabetic or numeric character above U+007F.
bool alphanumeric(uint32_t cp);

}  // namespace tavvel_lib::convert::char_class
