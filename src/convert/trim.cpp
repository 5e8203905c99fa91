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
    // Walk forward, remembering where the last non-space ended: UTF-8 is not safe backwards
    // over ill-formed bytes.
    std::size_t last_end = 0;
    for (std::size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const std::size_t len = util::decode_utf8_lossy_at(text, i, cp);
        i += len;
        if (!util::is_unicode_space(cp)) last_end = i;
    }
    return text.size() - last_end;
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
