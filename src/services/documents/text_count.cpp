/*
 * Walks the text once by code point to count letters and digits, takes the word total from a util
 * helper, and picks the unit by the share of Han and kana among the characters counted.
 */
#include "services/documents/text_count.hpp"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include "util/text.hpp"

namespace tavvel_lib::services::document_details {

namespace {

bool written_without_spaces(UChar32 c) {
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(c, &status);
    if (U_FAILURE(status)) return false;
    return script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA ||
           script == USCRIPT_KATAKANA_OR_HIRAGANA;
}

}  // namespace

TextCount count_text(std::string_view text) {
    TextCount out;
    out.words = util::count_words(text);
    uint64_t spaceless = 0;
    for (std::size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        i += util::decode_utf8_lossy_at(text, i, cp);
        const auto c = static_cast<UChar32>(cp);
        if (!u_isalnum(c)) continue;
        ++out.characters;
        // Those scripts have no code points below U+2E80, so the range test spares Latin text the
        // script lookup.
        if (cp >= 0x2E80 && written_without_spaces(c)) ++spaceless;
    }
    // Exactly half is enough: 3 kana among 6 characters gives 6 >= 6. Text without letters or
    // digits stays in words.
    if (out.characters > 0 && spaceless * 2 >= out.characters) out.unit = CountUnit::Characters;
    return out;
}

std::string_view unit_name(CountUnit unit) {
    return unit == CountUnit::Characters ? "characters" : "words";
}

}  // namespace tavvel_lib::services::document_details
