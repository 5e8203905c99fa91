#include "text/trim.hpp"

#include <cstdint>

#include "util/text.hpp"

namespace tavvel_lib::text {

std::size_t leading_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        uint32_t cp = 0;
        const std::size_t n = util::decode_utf8_at(text, i, cp);
        if (n == 0 || !util::is_unicode_space(cp)) break;
        i += n;
    }
    return i;
}

std::size_t trailing_space(std::string_view text) {
    // From the end, one character at a time, so a caller trimming a growing buffer pays for
    // its white space only. A character counts only where a forward decode would find it.
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        uint32_t cp = 0;
        const std::size_t n = util::decode_utf8_at(text, start, cp);
        if (n != end - start || !util::is_unicode_space(cp)) break;
        end = start;
    }
    return text.size() - end;
}

std::string_view trim_start_space(std::string_view text) {
    return text.substr(leading_space(text));
}

std::string_view trim_end_space(std::string_view text) {
    return text.substr(0, text.size() - trailing_space(text));
}

std::string_view trim_space(std::string_view text) {
    return trim_end_space(trim_start_space(text));
}

}  // namespace tavvel_lib::text
