/*
 * Lower-cases text and keeps the way back to the source, so that a match found in the prepared
 * copy can be reported in the caller's offsets. Everything walks the text through char_at, which
 * gives ill-formed bytes values of their own and always advances. lower_text hands each
 * character's output to a callback: FoldedText records origins from it, fold_lower only collects
 * the bytes. FoldedText keeps a view of its source, which must outlive it.
 */
#include "services/chat/text_fold.hpp"

#include <unicode/uchar.h>

#include "text/utf8_encode.hpp"
#include "util/text.hpp"

namespace tavvel_lib::services::chat::text_match::detail {

namespace {

// One past the last code point, U+10FFFF. Byte 0xFF becomes 0x1100FF, which equals no real
// character and no other byte.
constexpr uint32_t kIllFormedBase = 0x110000;
constexpr uint32_t kCapitalSigma = 0x03A3;

// The range check keeps the values of ill-formed bytes out of the ICU lookup; they count as
// uncased.
bool cased(uint32_t cp) {
    return cp < kIllFormedBase && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASED);
}
bool case_ignorable(uint32_t cp) {
    return cp < kIllFormedBase &&
           u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASE_IGNORABLE);
}

// The Final_Sigma condition after the character ending at `after`: no cased letter follows
// (case-ignorable ones skipped).
bool no_cased_follows(std::string_view text, std::size_t after) {
    for (std::size_t i = after; i < text.size();) {
        std::size_t len = 0;
        const uint32_t cp = char_at(text, i, len);
        if (!case_ignorable(cp)) return !cased(cp);
        i += len;
    }
    return true;
}

// Full lower-casing of one character in the root locale: the simple mapping save for the
// one unconditional expansion (U+0130) and the final form of sigma.
template <class Emit>
void lower_text(std::string_view text, Emit&& emit) {
    // Whether the last character that was not case-ignorable was cased.
    bool cased_before = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            const char c = (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte + 32)
                                                        : static_cast<char>(byte);
            emit(i, 1, std::string_view(&c, 1));
            // The five punctuation bytes are the case-ignorable ones in ASCII, so they leave the
            // state alone: a capital sigma after "A'" still sees a cased letter before it.
            cased_before =
                (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ? true
                : (byte == '\'' || byte == '.' || byte == ':' || byte == '^' || byte == '`')
                    ? cased_before
                    : false;
            ++i;
            continue;
        }
        std::size_t len = 0;
        const uint32_t cp = char_at(text, i, len);
        std::string out;
        if (cp == 0x0130) {
            out = "i\xCC\x87";
        } else if (cp == kCapitalSigma) {
            // In "ΣΑΣ" the first sigma has no cased letter before it and becomes σ; the last has
            // one before and none after, and becomes ς.
            const bool final_form = cased_before && no_cased_follows(text, i + len);
            text::append_utf8(out, final_form ? 0x03C2 : 0x03C3);
        } else if (cp >= kIllFormedBase) {
            out.assign(text.substr(i, 1));
        } else {
            text::append_utf8(out, static_cast<uint32_t>(u_tolower(static_cast<UChar32>(cp))));
        }
        emit(i, len, std::string_view(out));
        // The state follows the source character, not its lower-case output, and case-ignorable
        // characters leave it unchanged.
        if (!case_ignorable(cp)) cased_before = cased(cp);
        i += len;
    }
}

}  // namespace

uint32_t char_at(std::string_view text, std::size_t i, std::size_t& length) {
    uint32_t cp = 0;
    length = util::decode_utf8_at(text, i, cp);
    if (length == 0) {
        // A length of one lets every caller's loop move past a bad byte.
        length = 1;
        return kIllFormedBase + static_cast<unsigned char>(text[i]);
    }
    return cp;
}

FoldedText::FoldedText(std::string_view source, bool lower) : lower_(lower), source_(source) {
    if (!lower_) return;
    folded_.reserve(source.size());
    origin_.reserve(source.size());
    lower_text(source, [&](std::size_t at, std::size_t, std::string_view out) {
        folded_.append(out);
        // One entry per output byte, all naming the source character's start: U+0130 takes two
        // bytes, becomes three, and adds the same offset three times.
        origin_.insert(origin_.end(), out.size(), at);
    });
}

std::size_t FoldedText::source_start(std::size_t prepared) const {
    if (!lower_) return prepared;
    return prepared < origin_.size() ? origin_[prepared] : source_.size();
}

std::size_t FoldedText::source_end(std::size_t prepared_start, std::size_t prepared_end) const {
    if (!lower_) return prepared_end;
    // An empty range has no last byte, and at 0 the index below would wrap.
    if (prepared_end <= prepared_start) return source_start(prepared_end);
    // The end of the source character the range's last byte came from.
    const std::size_t last = origin_[prepared_end - 1];
    // Skips the remaining bytes of the same source character, so matching only the "i" that came
    // from U+0130 still covers that whole character.
    std::size_t q = prepared_end;
    while (q < origin_.size() && origin_[q] == last) ++q;
    return q < origin_.size() ? origin_[q] : source_.size();
}

std::string fold_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    lower_text(text, [&](std::size_t, std::size_t, std::string_view piece) { out.append(piece); });
    return out;
}

Chars decode_chars(std::string_view text) {
    Chars chars;
    chars.values.reserve(text.size());
    chars.offsets.reserve(text.size() + 1);
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 0;
        chars.values.push_back(char_at(text, i, len));
        chars.offsets.push_back(i);
        i += len;
    }
    // The closing entry lets a window that ends at the text's end look up its end offset.
    chars.offsets.push_back(text.size());
    return chars;
}

}  // namespace tavvel_lib::services::chat::text_match::detail
