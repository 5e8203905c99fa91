#include "text/trim.hpp"

#include "util/text.hpp"

namespace tavvel_lib::text {

std::string_view trim_start_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        uint32_t cp = 0;
        const std::size_t n = util::decode_utf8_at(text, i, cp);
        if (n == 0 || !util::is_unicode_space(cp)) break;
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
        if (n != end - start || !util::is_unicode_space(cp)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim_space(std::string_view text) {
    return trim_end_space(trim_start_space(text));
}

}  // namespace tavvel_lib::text
