#include "services/compression/first_sentence.hpp"

#include <algorithm>
#include <cstdint>

#include "services/prompt_text/prompt_text.hpp"
#include "text/trim.hpp"

namespace tavvel_lib::services::compression {

namespace {
bool ends_sentence_after(std::string_view w, std::size_t i) {
    if (i + 1 == w.size()) return true;
    const char next = w[i + 1];
    return next == ' ' || next == '\n' || next == '\r';
}
}  // namespace

std::string first_sentence(std::string_view text) {
    const std::string_view t = text::trim_space(text);
    if (t.empty()) return std::string(kEmptyAnswer);
    const std::string_view w = prompt_text::utf8_prefix(t, kSentenceWindowBytes);

    const std::size_t para = w.find("\n\n");
    if (para != std::string_view::npos && para >= 1 && para <= kSentenceLimitBytes) {
        return std::string(text::trim_space(t.substr(0, para)));
    }

    // The sentence marks are ASCII, and an ASCII byte is always a character of its own in
    // UTF-8, so the bytes can be searched directly.
    const std::string_view head = w.substr(0, std::min(w.size(), kSentenceLimitBytes + 1));
    for (std::size_t i = head.find_first_of(".!?"); i != std::string_view::npos;
         i = head.find_first_of(".!?", i + 1)) {
        if (!ends_sentence_after(w, i)) continue;
        // "Dr." or "e.g." at the very start is no sentence of its own.
        const bool early_dot = w[i] == '.' && i <= 2 && i + 1 < w.size();
        if (!early_dot) return std::string(t.substr(0, i + 1));
    }

    if (t.size() <= kSentenceLimitBytes) return std::string(t);
    const std::string_view cut = prompt_text::utf8_prefix(t, kSentenceLimitBytes);
    const std::size_t blank = cut.rfind(' ');
    if (blank != std::string_view::npos && blank > cut.size() / 2) {
        return std::string(cut.substr(0, blank)) + "...";
    }
    return std::string(cut) + "...";
}

}  // namespace tavvel_lib::services::compression
