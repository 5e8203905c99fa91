#include "convert/markdown_text.hpp"

namespace tavvel_lib::convert::markdown_text {

namespace {

bool opens_markup(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '/' || c == '!' || c == '?';
}

std::size_t backslashes_before(const std::string& out, std::size_t at) {
    std::size_t n = 0;
    while (at > n && out[at - n - 1] == '\\') ++n;
    return n;
}

// Makes the count of backslashes before the "<" at `at` odd: one more when the text had an
// even count, two more when it had an odd one, so the text's own backslash stays visible
// and the "<" stays escaped.
void escape_at(std::string& out, std::size_t at) {
    out.insert(at, backslashes_before(out, at) % 2 == 0 ? 1 : 2, '\\');
}

}  // namespace

void escape_trailing_angle(std::string& previous, std::string_view next) {
    if (!next.empty() && opens_markup(next.front()) && !previous.empty() && previous.back() == '<')
        escape_at(previous, previous.size() - 1);
}

void append_source_text(std::string& out, std::string_view text) {
    if (text.empty()) return;
    escape_trailing_angle(out, text);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '<' && i + 1 < text.size() && opens_markup(text[i + 1]))
            escape_at(out, out.size());
        out += text[i];
    }
}

std::string escape_source_text(std::string_view text) {
    std::string out;
    append_source_text(out, text);
    return out;
}

}  // namespace tavvel_lib::convert::markdown_text
