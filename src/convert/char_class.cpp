/*
 * Answers yes-or-no property questions about single code points by asking ICU, but only after
 * checking that the number is a Unicode scalar value, so surrogates and numbers above 0x10FFFF
 * have no property.
 */
#include "convert/char_class.hpp"

#include <unicode/uchar.h>

namespace tavvel_lib::convert::char_class {

namespace {
bool scalar(uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }
}  // namespace

bool white_space(uint32_t cp) {
    return scalar(cp) && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}
bool alphabetic(uint32_t cp) {
    return scalar(cp) && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC);
}
bool numeric(uint32_t cp) {
    if (!scalar(cp)) return false;
    // The numeric type is wider than the decimal digits: U+00BD, one half, counts too, because its
    // type is not U_NT_NONE.
    const auto type = u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE);
    return type != U_NT_NONE;
}
bool lowercase(uint32_t cp) {
    return scalar(cp) && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_LOWERCASE);
}
bool uppercase(uint32_t cp) {
    return scalar(cp) && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_UPPERCASE);
}
bool alphanumeric(uint32_t cp) {
    // ASCII is settled by range tests, without a call to ICU.
    if (cp < 0x80)
        return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    return alphabetic(cp) || numeric(cp);
}

}  // namespace tavvel_lib::convert::char_class
