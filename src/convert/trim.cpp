#include "convert/trim.hpp"

#include <cstdint>

#include "util/text.hpp"

namespace tavvel_lib::convert::trim {

std::size_t leading_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        uint32_t cp = 0;
        const std::size_t len = util::decode_utf8_lossy_at(text, i, cp);
        if (!util::is_unicode_space(cp) || (cp == 0xFFFD && len == 1)) break;
        i += len;
    }
    return i;
}

std::size_t trailing_space(std::string_view text) {
    // From the end, one character at a time, so a caller trimming a growing buffer pays for
    // its white space only. A character counts only where a forward decode would find it: a
    // lead byte is never taken as a continuation, so the forward decode stops at its start.
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        uint32_t cp = 0;
        const std::size_t len = util::decode_utf8_lossy_at(text, start, cp);
        if (start + len != end || !util::is_unicode_space(cp)) break;
        end = start;
    }
    return text.size() - end;
}

std::string_view both(std::string_view text) {
    text.remove_prefix(leading_space(text));
    text.remove_suffix(trailing_space(text));
    return text;
}

std::string_view end(std::string_view text) {
    text.remove_suffix(trailing_space(text));
    return text;
}

bool has_space(std::string_view text) {
    bool found = false;
    util::for_each_scalar(text, [&](uint32_t cp, std::size_t, std::size_t) {
        if (util::is_unicode_space(cp)) found = true;
    });
    return found;
}

}  // namespace tavvel_lib::convert::trim
