#include "filesystem/unicode_space.hpp"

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
        std::size_t len = util::decode_utf8_at(text, i, cp);
        const bool space = len != 0 && is_unicode_space(cp);
        if (len == 0) len = 1;
        if (!space && !in_word) ++words;
        in_word = !space;
        i += len;
    }
    return words;
}

}  // namespace tavvel_lib::filesystem
