/*
 * Hardens soft line breaks in one forward pass over views of the lines. Each line is judged by its
 * own text and by the line after it, while a fence flag carried from line to line holds back
 * changes inside code.
 */
#include "services/export/soft_breaks.hpp"

#include <vector>

#include "services/export/markdown_lines.hpp"
#include "text/trim.hpp"

namespace tavvel_lib::services::pdf_export {

namespace {

bool all_of(std::string_view t, char mark, bool spaces) {
    for (char c : t) {
        if (c != mark && !(spaces && c == ' ')) return false;
    }
    return true;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// "- ", "* ", "+ ", or digits followed by "." or ")" and a space.
bool starts_list_item(std::string_view n) {
    if (n.size() >= 2 && (n[0] == '-' || n[0] == '*' || n[0] == '+') && n[1] == ' ') return true;
    std::size_t i = 0;
    while (i < n.size() && is_ascii_digit(n[i])) ++i;
    // The bound on i + 1 comes before the read of n[i + 1]. For "12. x", i stops at 2, on the dot,
    // and n[3] is the space.
    return i > 0 && i + 1 < n.size() && (n[i] == '.' || n[i] == ')') && n[i + 1] == ' ';
}

// Whether the line before a break to `n` keeps the break soft.
bool next_line_blocks(std::string_view n) {
    // An empty next line ends the paragraph, so there is no break to keep.
    return n.empty() || n[0] == '#' || n[0] == '>' || n[0] == '|' || starts_fence_run(n) ||
           starts_list_item(n) || is_hr_or_setext(n);
}

}  // namespace

bool is_hr_or_setext(std::string_view t) {
    if (t.size() < 3) return false;
    // Without this, three spaces would pass the hyphen test below, since all_of skips spaces
    // there.
    if (all_of(t, ' ', false)) return false;
    return all_of(t, '-', true) || all_of(t, '*', true) || all_of(t, '_', true) ||
           all_of(t, '=', false);
}

std::string preserve_soft_line_breaks(std::string_view text) {
    std::vector<std::string_view> lines;
    for_each_line(text, [&](std::string_view line, bool, bool) { lines.push_back(line); });
    std::string out;
    out.reserve(text.size() + 2 * lines.size());
    bool fenced = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (i > 0) out.push_back('\n');
        out.append(line);
        const std::string_view t = text::trim_start_space(line);
        if (t.size() >= 3 && starts_fence_run(t)) {
            // The fence line itself gets no spaces, whether it opens or closes.
            fenced = !fenced;
            continue;
        }
        // Nothing follows the last line, and the next line is read below.
        if (i + 1 == lines.size()) continue;
        const bool blocked =
            fenced || t.empty() || t[0] == '#' || t[0] == '|' || is_hr_or_setext(t);
        // A line that already ends in a hard break is left alone.
        if (blocked || line.ends_with("  ") || line.ends_with('\\')) continue;
        if (next_line_blocks(text::trim_start_space(lines[i + 1]))) continue;
        out.append("  ");
    }
    return out;
}

}  // namespace tavvel_lib::services::pdf_export
