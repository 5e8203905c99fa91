#include "text/case_fold.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "util/text.hpp"

namespace tavvel_lib::text {

namespace {

// ICU measures a text in 32 bits, so a long one is lowered piece by piece. Root lower-casing
// has one rule that looks around a character: a capital sigma looks past case-ignorable
// characters for a cased one on either side. A piece therefore ends between two characters
// that are neither a sigma nor case-ignorable (and never before a continuation byte), where
// that look stops alike in the piece and in the whole text. A cut is sought from
// kLowerPieceBytes on; a text with none until kLowerPieceMaxBytes is cut at a character.
constexpr std::size_t kLowerPieceBytes = std::size_t{1} << 20;
constexpr std::size_t kLowerPieceMaxBytes = std::size_t{64} << 20;

bool stops_the_sigma_look(uint32_t cp) {
    return cp != 0x03A3 && !u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASE_IGNORABLE);
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t piece_end(std::string_view text, std::size_t start) {
    if (text.size() - start <= kLowerPieceBytes) return text.size();
    const std::size_t hard = std::min(text.size(), start + kLowerPieceMaxBytes);
    // The character that starts before the first place a cut is sought.
    std::size_t i = start + kLowerPieceBytes - 1;
    while (i > start && is_continuation(text[i])) --i;
    uint32_t before = 0;
    i += util::decode_utf8_lossy_at(text, i, before);
    while (i < hard) {
        uint32_t after = 0;
        const std::size_t n = util::decode_utf8_lossy_at(text, i, after);
        if (!is_continuation(text[i]) && stops_the_sigma_look(before) &&
            stops_the_sigma_look(after)) {
            return i;
        }
        before = after;
        i += n;
    }
    if (hard == text.size()) return hard;
    std::size_t end = hard;
    while (end > start + 1 && is_continuation(text[end])) --end;
    return end;
}

void append_lowered(std::string_view piece, std::string& out) {
    const bool ascii = std::all_of(piece.begin(), piece.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        // Root lower-casing of ASCII is A-Z to a-z and nothing else.
        for (char c : piece) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
        return;
    }
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(
        icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())));
    s.toLower(icu::Locale::getRoot());
    s.toUTF8String(out);
}

}  // namespace

std::string lower_full(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = piece_end(text, start);
        append_lowered(text.substr(start, end - start), out);
        start = end;
    }
    return out;
}

bool is_unicode_alphanumeric(uint32_t cp) {
    const auto c = static_cast<UChar32>(cp);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const int8_t type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace tavvel_lib::text
