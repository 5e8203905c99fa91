/*
 * Turns raw playbook text into pieces that can be compared: white space is collapsed, fragments
 * are joined, a label is cut from its value, and tag-like openings are found. The functions share
 * no state. Text is walked by Unicode scalar rather than by byte, so Polish letters count as
 * letters, and split_label relies on normalize to make labels match whatever their spacing.
 */
#include "playbook/parser_text.hpp"

#include <unicode/uchar.h>

#include "text/case_fold.hpp"
#include "text/trim.hpp"
#include "util/text.hpp"

namespace tavvel_lib::playbook::parser {

namespace {

bool is_letter(uint32_t cp) { return u_isalpha(static_cast<UChar32>(cp)) != 0; }

}  // namespace

std::string normalize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    util::for_each_scalar(text, [&](uint32_t cp, std::size_t at, std::size_t len) {
        if (util::is_unicode_space(cp)) {
            // A space is owed only once something has been written, which drops leading white
            // space; a trailing run leaves the space owed and unwritten.
            pending_space = !out.empty();
            return;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.append(text.substr(at, len));
    });
    return out;
}

void push_joined(std::string& buffer, std::string_view text) {
    if (text::trim_space(text).empty()) return;
    // Equal sizes after trimming mean there is no white space at that edge: "a" and "b" give "a
    // b", while "a " and "b" stay "a b".
    if (!buffer.empty() && text::trim_end_space(buffer).size() == buffer.size() &&
        text::trim_start_space(text).size() == text.size()) {
        buffer.push_back(' ');
    }
    buffer.append(text);
}

std::optional<std::pair<std::string, std::string>> split_label(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string label = normalize(text.substr(0, colon));
    // An empty label passes this test, so ": x" yields "" and " x".
    bool only_letters = true;
    util::for_each_scalar(label, [&](uint32_t cp, std::size_t, std::size_t) {
        if (cp != ' ' && !is_letter(cp)) only_letters = false;
    });
    if (!only_letters) return std::nullopt;
    return std::pair{text::lower_full(label), std::string(text.substr(colon + 1))};
}

bool has_markup(std::string_view text) {
    for (std::size_t i = text.find('<'); i != std::string_view::npos; i = text.find('<', i + 1)) {
        if (i + 1 >= text.size()) return false;
        const char next = text[i + 1];
        if (next == '/' || next == '!' || next == '?') return true;
        uint32_t cp = 0;
        if (util::decode_utf8_at(text, i + 1, cp) != 0 && is_letter(cp)) return true;
    }
    return false;
}

}  // namespace tavvel_lib::playbook::parser
