/*
 * Sorts code points into white space, alphanumeric and the rest, and applies the first test to
 * UTF-8 text to trim it and count its words. The trims stop at bytes that do not decode, while
 * count_words decodes lossily and carries on. Trimmed results are views into the caller's text,
 * which must outlive them.
 */
#include "filesystem/unicode_space.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "util/text.hpp"

namespace tavvel_lib::filesystem {

bool is_unicode_space(uint32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trim_start_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        uint32_t cp = 0;
        const std::size_t n = util::decode_utf8_at(text, i, cp);
        if (n == 0 || !is_unicode_space(cp)) break;
        i += n;
    }
    return text.substr(i);
}

std::string_view trim_end_space(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        // Step back to the start of the last code point (at most 4 bytes).
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        uint32_t cp = 0;
        const std::size_t n = util::decode_utf8_at(text, start, cp);
        // The decoded length must cover exactly the bytes stepped over. For the bytes 20 80 the
        // walk back reaches the space, which decodes to length 1 against a span of 2, so trimming
        // stops.
        if (n != end - start || !is_unicode_space(cp)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim_space(std::string_view text) {
    return trim_end_space(trim_start_space(text));
}

uint64_t count_words(std::string_view text) {
    uint64_t words = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const std::size_t len = util::decode_utf8_lossy_at(text, i, cp);
        const bool space = is_unicode_space(cp);
        // A word counts at its first character, so "a  b" gives 2 and a text of spaces gives 0.
        if (!space && !in_word) ++words;
        in_word = !space;
        i += len;
    }
    return words;
}

std::string lower_full(std::string_view text) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale makes the result independent of the user's language; Turkish rules would
    // turn "I" into a dotless i.
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

bool is_unicode_alphanumeric(uint32_t cp) {
    const auto c = static_cast<UChar32>(cp);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const int8_t type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace tavvel_lib::filesystem
