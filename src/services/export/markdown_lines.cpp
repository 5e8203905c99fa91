/*
 * Drops leading Unicode white space from a line, one decoded code point at a time, stopping at the
 * first that is no space or cannot be decoded.
 */
#include "services/export/markdown_lines.hpp"

#include <cstdint>

#include "util/text.hpp"

namespace tavvel_lib::services::pdf_export {

std::string_view trim_start(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size()) {
        uint32_t cp = 0;
        const std::size_t len = util::decode_utf8_at(line, i, cp);
        if (len == 0 || !util::is_unicode_space(cp)) break;
        i += len;
    }
    return line.substr(i);
}

}  // namespace tavvel_lib::services::pdf_export
