#include "services/token_budget/sentence_boundary.hpp"

#include <limits>

#include "util/text.hpp"

namespace tavvel_lib::services::token_budget {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the sequence a lead byte announces; 1 for anything that is not a lead byte, so a
// malformed text still moves forward one byte at a time.
std::size_t sequence_length(unsigned char b) {
    if (b < 0xC0) return 1;
    if (b < 0xE0) return 2;
    if (b < 0xF0) return 3;
    if (b < 0xF8) return 4;
    return 1;
}

// Decodes the character at `i` (within `end`); malformed bytes decode as themselves, which
// no whitespace test matches.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t n = sequence_length(b0);
    if (n == 1 || i + n > text.size()) {
        length = 1;
        return b0 < 0x80 ? char32_t(b0) : char32_t(0xFFFFFFFF);
    }
    char32_t cp = b0 & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if (!is_continuation(b)) {
            length = 1;
            return 0xFFFFFFFF;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    length = n;
    return cp;
}

bool is_boundary(std::string_view text, std::size_t i) {
    return i >= text.size() || !is_continuation(static_cast<unsigned char>(text[i]));
}

}  // namespace

bool is_unicode_whitespace(char32_t c) { return util::is_unicode_space(c); }

std::size_t sentence_boundary(std::string_view text, uint64_t budget_tokens) {
    const std::size_t n = text.size();
    if (budget_tokens > std::numeric_limits<uint64_t>::max() / kBytesPerToken) return n;
    const uint64_t budget_bytes = budget_tokens * kBytesPerToken;
    if (budget_bytes >= n) return n;
    if (budget_tokens == 0) return 0;

    // The largest character boundary not beyond the budget.
    std::size_t window = static_cast<std::size_t>(budget_bytes);
    while (window > 0 && !is_boundary(text, window)) --window;

    // One forward pass: the last sentence end (the punctuation before `window`, its
    // whitespace anywhere) and the end of the last whitespace that closes within `window`.
    std::size_t sentence_cut = 0;
    std::size_t word_cut = 0;
    for (std::size_t i = 0; i < window;) {
        std::size_t len = 1;
        const char32_t c = decode_at(text, i, len);
        if ((c == '.' || c == '!' || c == '?') && i + 1 < n) {
            std::size_t next_len = 1;
            if (is_unicode_whitespace(decode_at(text, i + 1, next_len))) sentence_cut = i + 1;
        } else if (is_unicode_whitespace(c) && i + len <= window) {
            word_cut = i + len;
        }
        i += len;
    }
    if (sentence_cut > 0) return sentence_cut;
    if (word_cut > 0) return word_cut;

    // No boundary to prefer: the budget itself, moved back onto a character boundary so the
    // head never passes the budget. Only a text whose first bytes are no character at all
    // leaves nothing below the budget; it is cut after them, so a caller still advances.
    if (window > 0) return window;
    std::size_t cut = static_cast<std::size_t>(budget_bytes);
    while (!is_boundary(text, cut)) ++cut;
    return cut;
}

}  // namespace tavvel_lib::services::token_budget
