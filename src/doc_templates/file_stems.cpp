/*
 * Turns display names and existing template ids into file stems. A name is walked one character at
 * a time into lower-case runs joined by hyphens; the result is then cut to the byte limit,
 * trimmed, and only then compared with device names, because a cut or trim can itself produce an
 * empty or reserved stem. A copy's stem shares the cutting and trimming but starts from an id that
 * must already carry its kind's extension.
 */
#include "doc_templates/file_stems.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "doc_templates/library.hpp"
#include "util/text.hpp"

namespace tavvel_lib::doc_templates {

namespace {

bool ascii_alnum(uint32_t cp) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
}

// The full lower-case mapping of one character (it may be several).
std::string full_lower(uint32_t cp) {
    icu::UnicodeString one = icu::UnicodeString(static_cast<UChar32>(cp));
    one.toLower(icu::Locale::getRoot());
    std::string out;
    one.toUTF8String(out);
    return out;
}

// At most `limit` bytes, cut back to a character boundary.
std::string_view cut_bytes(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // text[end] is the first byte dropped; while it is a UTF-8 continuation byte, cutting there
    // would split a character.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string trim_hyphens(std::string_view text) {
    while (!text.empty() && text.back() == '-') text.remove_suffix(1);
    return std::string(text);
}

bool reserved(std::string_view stem) {
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
    return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
           stem[3] >= '0' && stem[3] <= '9';
}

}  // namespace

std::string stem_from_name(std::string_view name) {
    std::string stem;
    bool last_hyphen = false;
    util::for_each_scalar(name, [&](uint32_t cp, std::size_t, std::size_t) {
        if (ascii_alnum(cp) ||
            (cp > 0xA9 && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC))) {
            stem += full_lower(cp);
            // A separator counts only after some text, so "(NDA) -- Acme!" becomes "nda-acme-"
            // here and "nda-acme" after trimming.
            last_hyphen = false;
        } else if (!stem.empty() && !last_hyphen) {
            stem += '-';
            last_hyphen = true;
        }
    });
    stem = trim_hyphens(cut_bytes(stem, kMaxStemBytes));
    if (stem.empty()) return "template";
    if (reserved(stem)) return "template-" + stem;
    return stem;
}

std::string copy_stem(std::string_view id) {
    // The lengths of ".playbook.md" and ".md".
    const std::size_t suffix = kind_of(id) == TemplateKind::Playbook ? 12 : 3;
    std::string_view stem = id.substr(0, id.size() - suffix);
    const auto at = stem.rfind("-copy");
    if (at != std::string_view::npos) {
        const std::string_view after = stem.substr(at + 5);
        // "nda-copy-3" leaves "-3" and is stripped to "nda"; "nda-copyedit" leaves "edit" and
        // stays whole.
        bool numbered = after.size() > 1 && after[0] == '-';
        for (std::size_t i = 1; numbered && i < after.size(); ++i) {
            numbered = after[i] >= '0' && after[i] <= '9';
        }
        if (after.empty() || numbered) stem = stem.substr(0, at);
    }
    return trim_hyphens(cut_bytes(stem, kMaxStemBytes)) + "-copy";
}

}  // namespace tavvel_lib::doc_templates
