#include "services/compression/first_sentence.hpp"

#include <cstdint>

#include "services/prompt_text/prompt_text.hpp"
#include "util/text.hpp"

namespace tavvel_lib::services::compression {

namespace {
bool ends_sentence_after(std::string_view w, std::size_t i) {
    if (i + 1 == w.size()) return true;
    const char next = w[i + 1];
    return next == ' ' || next == '\n' || next == '\r';
}
}  // namespace

std::string first_sentence(std::string_view text) {
    const std::string_view t = prompt_text::trim_unicode(text);
    if (t.empty()) return std::string(kEmptyAnswer);
    const std::string_view w = prompt_text::utf8_prefix(t, kSentenceWindowBytes);

    const std::size_t para = w.find("\n\n");
    if (para != std::string_view::npos && para >= 1 && para <= kSentenceLimitBytes) {
        return std::string(prompt_text::trim_unicode(t.substr(0, para)));
    }

    for (std::size_t i = 0; i < w.size() && i <= kSentenceLimitBytes;) {
        uint32_t cp = 0;
        const std::size_t len = util::decode_utf8_lossy_at(w, i, cp);
        if ((cp == '.' || cp == '!' || cp == '?') && ends_sentence_after(w, i)) {
            // "Dr." or "e.g." at the very start is no sentence of its own.
            const bool early_dot = cp == '.' && i <= 2 && i + 1 < w.size();
            if (!early_dot) return std::string(t.substr(0, i + 1));
        }
        i += len;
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
