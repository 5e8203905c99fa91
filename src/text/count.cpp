/*
 * Counts and cuts text by decoded character, not by byte, so multi-byte characters stay whole.
 */
#include "text/count.hpp"

#include <cstdint>

#include "util/text.hpp"

namespace tavvel_lib::text {

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    util::for_each_scalar(text, [&](uint32_t, std::size_t, std::size_t) { ++n; });
    return n;
}

std::string_view first_chars(std::string_view text, std::size_t limit) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < limit && at < text.size(); ++n) {
        uint32_t cp = 0;
        at += util::decode_utf8_lossy_at(text, at, cp);
    }
    // `at` counts bytes: with limit 1, a two-byte first character gives 2.
    return text.substr(0, at);
}

}  // namespace tavvel_lib::text
