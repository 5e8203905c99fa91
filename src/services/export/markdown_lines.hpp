#pragma once
// The line model the export's text passes share: lines split at LF (a CR stays part of its
// line) and the fence marker lines that toggle a pass's fence state whatever their marker;
// a line's leading white space is text::trim_start_space.

#include <cstddef>
#include <string_view>

namespace tavvel_lib::services::pdf_export {

// Whether a trimmed line starts with three backticks or three tildes.
inline bool starts_fence_run(std::string_view trimmed) {
    return trimmed.starts_with("```") || trimmed.starts_with("~~~");
}

// Calls `f(line, first)` for each line of `text`, keeping a final empty line after an LF.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    std::size_t start = 0;
    bool first = true;
    while (true) {
        const std::size_t lf = text.find('\n', start);
        const std::string_view line =
            text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        f(line, first, lf == std::string_view::npos);
        first = false;
        if (lf == std::string_view::npos) return;
        start = lf + 1;
    }
}

}  // namespace tavvel_lib::services::pdf_export
