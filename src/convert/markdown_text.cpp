#include "convert/markdown_text.hpp"

namespace tavvel_lib::convert::markdown_text {

namespace {

bool opens_markup(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '/' || c == '!' || c == '?';
}

bool ends_in_raw_angle(const std::string& out) {
    return !out.empty() && out.back() == '<' && (out.size() < 2 || out[out.size() - 2] != '\\');
}

}  // namespace

void escape_trailing_angle(std::string& previous, std::string_view next) {
    if (!next.empty() && opens_markup(next.front()) && ends_in_raw_angle(previous))
        previous.insert(previous.size() - 1, "\\");
}

void append_source_text(std::string& out, std::string_view text) {
    if (text.empty()) return;
    escape_trailing_angle(out, text);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '<' && i + 1 < text.size() && opens_markup(text[i + 1])) out += '\\';
        out += text[i];
    }
}

std::string escape_source_text(std::string_view text) {
    std::string out;
    append_source_text(out, text);
    return out;
}

}  // namespace tavvel_lib::convert::markdown_text
