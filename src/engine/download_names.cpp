/*
 * Turns file and repository names into the short texts downloads are keyed and shown by.
 * quant_from_filename searches a file name for a quantisation label and passes the result through
 * sanitize_component, so it holds no path separators. hf_display_name picks a title, falling back
 * to the repository's last segment.
 */
#include "engine/download_names.hpp"

#include <vector>

#include "util/text.hpp"

namespace tavvel_lib::engine::downloader {
namespace {

bool ascii_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool digit(char c) { return c >= '0' && c <= '9'; }

std::string upper(std::string_view s) { return util::ascii_upper(s); }

std::string_view trim_space(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = s.find_first_not_of(kSpace);
    if (first == s.npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string_view last_segment(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == path.npos ? path : path.substr(slash + 1);
}

}  // namespace

// Rejects instead of repairing, and ".." is refused anywhere, so "a..b" fails too.
bool is_safe_component(std::string_view text) {
    return !text.empty() && text.find('/') == text.npos && text.find('\\') == text.npos &&
           text.find("..") == text.npos && text.find('\0') == text.npos;
}

std::string sanitize_component(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (ascii_alnum(c) || c == '-' || c == '.' || c == '_') {
            out += char(c);
            ++i;
            continue;
        }
        uint32_t cp = 0;
        const std::size_t length = util::decode_utf8_at(text, i, cp);
        out += '_';
        // One underscore stands for a whole UTF-8 character; a byte that does not decode counts as
        // one, so the loop always advances.
        i += length ? length : 1;
    }
    // Pairs are replaced from the left: "a...b" becomes "a_.b".
    for (auto at = out.find(".."); at != out.npos; at = out.find("..")) {
        std::string next;
        for (std::size_t i = 0; i < out.size();) {
            if (out.compare(i, 2, "..") == 0) {
                next += '_';
                i += 2;
            } else {
                next += out[i++];
            }
        }
        out = std::move(next);
    }
    const auto first = out.find_first_not_of('.');
    // Empty input, or a lone dot, leaves nothing usable, so a fixed name stands in.
    if (first == out.npos) return "model";
    out = out.substr(first, out.find_last_not_of('.') - first + 1);
    return out;
}

bool is_quant_token(std::string_view text) {
    const std::string u = upper(text);
    // Guards the reads of u[1] below.
    if (u.size() <= 1) return false;
    if (u == "FP16" || u == "BF16" || u == "F16" || u == "F32" || u == "F64") return true;
    if (u.size() >= 3 && u[0] == 'I' && u[1] == 'Q' && digit(u[2])) return true;
    // Only the start is checked, so Q4_K_M passes with its suffix, while "Qwen" fails for want of
    // a digit.
    return u[0] == 'Q' && digit(u[1]);
}

// The last matching piece wins: "Foo-7B-Q4_K_M-00001-of-00002.gguf" gives Q4_K_M, as the later
// pieces are no labels. With no match the whole stem is used.
std::string quant_from_filename(std::string_view name) {
    std::string_view stem = last_segment(name);
    if (ends_with(stem, ".gguf") || ends_with(stem, ".GGUF")) stem.remove_suffix(5);
    std::optional<std::string> candidate;
    std::size_t start = 0;
    // The bound includes the size itself, so a trailing separator yields one empty piece and the
    // loop then ends.
    while (start <= stem.size()) {
        const auto end = stem.find_first_of("-.", start);
        const std::string_view piece =
            stem.substr(start, end == stem.npos ? stem.npos : end - start);
        if (is_quant_token(piece)) {
            candidate = upper(piece);
        } else {
            // Handles labels joined by underscores: in "foo_7b_q5_k_s" the rest after each
            // underscore is tried in turn, and "q5_k_s" is the first to match. Stopping there
            // keeps the label's full tail.
            for (auto us = piece.find('_'); us != piece.npos; us = piece.find('_', us + 1)) {
                if (is_quant_token(piece.substr(us + 1))) {
                    candidate = upper(piece.substr(us + 1));
                    break;
                }
            }
        }
        if (end == stem.npos) break;
        start = end + 1;
    }
    return sanitize_component(candidate ? std::string_view(*candidate) : stem);
}

std::string hf_display_name(const std::optional<std::string>& name, std::string_view repo) {
    if (name) {
        const std::string trimmed(trim_space(*name));
        // A name of nothing but white space counts as absent; "org/Foo-7B-GGUF" then shows as
        // "Foo-7B".
        if (!trimmed.empty()) return trimmed;
    }
    std::string_view base = last_segment(repo);
    if (ends_with(base, "-GGUF") || ends_with(base, "-gguf")) base.remove_suffix(5);
    return std::string(base);
}

}  // namespace tavvel_lib::engine::downloader
