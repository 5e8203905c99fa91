/*
 * Puts a backslash before dollar signs in Markdown text, line by line. The entry function tracks
 * whether it stands inside a fence and copies fence lines, fenced lines and lines without a dollar
 * unchanged; the rest go to a scanner that steps over code spans. The output grows in one string,
 * with the line feeds put back between lines.
 */
#include "services/export/math_dollars.hpp"

#include "services/export/markdown_lines.hpp"
#include "text/trim.hpp"

namespace tavvel_lib::services::pdf_export {

namespace {

std::size_t backtick_run(std::string_view line, std::size_t i) {
    std::size_t end = i;
    while (end < line.size() && line[end] == '`') ++end;
    return end - i;
}

// Where the next run of exactly `k` backticks at or after `from` ends, or npos.
std::size_t closing_run_end(std::string_view line, std::size_t from, std::size_t k) {
    std::size_t i = from;
    while (i < line.size()) {
        if (line[i] != '`') {
            ++i;
            continue;
        }
        const std::size_t run = backtick_run(line, i);
        if (run == k) return i + run;
        i += run;
    }
    return std::string_view::npos;
}

// The three marks are ASCII, so a walk over bytes sees every character boundary it needs.
void escape_line(std::string& out, std::string_view line) {
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == '`') {
            const std::size_t k = backtick_run(line, i);
            const std::size_t close = closing_run_end(line, i + k, k);
            // A run with no equal partner on the line opens no span, so only the run itself is
            // skipped: in "``a$" the dollar is still escaped, while in "`a$`" the scan jumps past
            // the closing backtick.
            i = close == std::string_view::npos ? i + k : close;
        } else if (c == '$') {
            if (i == 0 || line[i - 1] != '\\') {
                out.append(line.substr(copied, i - copied));
                out.push_back('\\');
                // The dollar stays in the uncopied part, so the next append writes it after its
                // backslash: "a$b" goes out as "a", "\", "$b".
                copied = i;
            }
            ++i;
        } else {
            ++i;
        }
    }
    out.append(line.substr(copied));
}

}  // namespace

std::string escape_math_dollars(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    bool fenced = false;
    for_each_line(text, [&](std::string_view line, bool first, bool) {
        if (!first) out.push_back('\n');
        const std::string_view t = text::trim_start_space(line);
        if (t.size() >= 3 && starts_fence_run(t)) {
            fenced = !fenced;
            out.append(line);
        } else if (fenced || line.find('$') == std::string_view::npos) {
            out.append(line);
        } else {
            escape_line(out, line);
        }
    });
    return out;
}

}  // namespace tavvel_lib::services::pdf_export
