/*
 * Turns heading titles into two things, the number a title opens with and a unique anchor. Both
 * paths first pass the title through normalize_title, so emphasis markers and a closing "#" run
 * affect neither. The number path then tries one small matcher after another on the start of the
 * cleaned title, each giving nullopt when its form is absent. The anchor path composes and
 * lower-cases the title, filters it by code point and resolves clashes through the caller's
 * register, so anchors depend on the order in which headings are passed in.
 */
#include "markdown/heading_anchor.hpp"

#include <cctype>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "text/case_fold.hpp"
#include "text/trim.hpp"
#include "util/text.hpp"

namespace tavvel_lib::markdown::heading_anchor {

using text::trim_end_space;
using text::trim_space;
using util::is_unicode_space;

namespace {

// Goes by the Unicode decimal-digit category, so digits of other scripts count too and are
// returned as written, not converted to ASCII.
bool is_decimal_digit(uint32_t cp) {
    return u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads one or more decimal digits at `i`; gives the position after them, or npos.
std::size_t digits_at(std::string_view t, std::size_t i) {
    std::size_t j = i;
    while (j < t.size()) {
        uint32_t cp = 0;
        const std::size_t len = util::decode_utf8_lossy_at(t, j, cp);
        if (!is_decimal_digit(cp)) break;
        j += len;
    }
    return j == i ? std::string_view::npos : j;
}

// The end of the text counts as a space, so a title that is just "4" still carries a number.
bool space_or_end_at(std::string_view t, std::size_t i) {
    if (i >= t.size()) return true;
    uint32_t cp = 0;
    util::decode_utf8_lossy_at(t, i, cp);
    return is_unicode_space(cp);
}

// The bounds test comes first because substr throws when `i` lies beyond the end.
std::size_t skip_space(std::string_view t, std::size_t i) {
    return i >= t.size() ? i : i + text::leading_space(t.substr(i));
}

// Digits and one optional ASCII letter at `i`, as the section and article forms take them.
std::optional<std::string> number_with_letter(std::string_view t, std::size_t i) {
    const std::size_t end = digits_at(t, i);
    if (end == std::string_view::npos) return std::nullopt;
    const std::size_t stop = end < t.size() && is_ascii_letter(t[end]) ? end + 1 : end;
    return std::string(t.substr(i, stop - i));
}

std::optional<std::string> decimal_number(std::string_view t) {
    std::size_t end = digits_at(t, 0);
    if (end == std::string_view::npos) return std::nullopt;
    // A dot joins the number only when digits follow it. In "1.2. Scope" the second dot stops the
    // loop, is stepped over below as a closing mark, and the result is "1.2".
    while (end + 1 < t.size() && t[end] == '.') {
        const std::size_t more = digits_at(t, end + 1);
        if (more == std::string_view::npos) break;
        end = more;
    }
    std::size_t after = end;
    if (after < t.size() && (t[after] == '.' || t[after] == ')')) ++after;
    // Rejects digits that run into a word: "2nd" stops at "n" and gives nullopt.
    if (!space_or_end_at(t, after)) return std::nullopt;
    return std::string(t.substr(0, end));
}

std::optional<std::string> section_number(std::string_view t) {
    static constexpr std::string_view kSectionSign = "\u00a7";
    if (!t.starts_with(kSectionSign)) return std::nullopt;
    return number_with_letter(t, skip_space(t, kSectionSign.size()));
}

// `word` at `i`, ASCII letters compared without case and "ł" matching "Ł".
bool word_at(std::string_view t, std::size_t i, std::string_view word) {
    std::size_t j = i;
    for (std::size_t k = 0; k < word.size();) {
        if (word.substr(k).starts_with("\u0142")) {
            const std::string_view rest = t.substr(j);
            // Both forms take two bytes in UTF-8, so the two positions advance equally. `j` must
            // not exceed the size of `t` here, or substr throws.
            if (rest.starts_with("\u0142") || rest.starts_with("\u0141")) {
                j += 2;
                k += 2;
                continue;
            }
            return false;
        }
        if (j >= t.size()) return false;
        char c = t[j];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[k]) return false;
        ++j;
        ++k;
    }
    return true;
}

std::optional<std::string> article_number(std::string_view t) {
    if (!word_at(t, 0, "art")) return std::nullopt;
    static constexpr std::string_view kSuffixes[] = {".", "yku\u0142", "ykul", "icle", ""};
    // A suffix that matches without a number behind it does not end the search. The empty suffix
    // comes last and matches everything, which covers "art 5" and "art5"; "Artist" finds no digits
    // and gives nullopt.
    for (std::string_view suffix : kSuffixes) {
        if (!word_at(t, 3, suffix)) continue;
        if (auto number = number_with_letter(t, skip_space(t, 3 + suffix.size()))) return number;
    }
    return std::nullopt;
}

// The closing mark is required because capitals also begin plain words: "I. Scope" gives "I",
// while "Introduction" stops at "n" and gives nullopt.
std::optional<std::string> roman_number(std::string_view t) {
    std::size_t end = 0;
    while (end < t.size() && std::string_view("IVXLC").find(t[end]) != std::string_view::npos) {
        ++end;
    }
    if (end == 0 || end >= t.size() || (t[end] != '.' && t[end] != ')')) return std::nullopt;
    if (!space_or_end_at(t, end + 1)) return std::nullopt;
    return std::string(t.substr(0, end));
}

std::string nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // Must precede the use of `normalizer`, which is not usable after a failure. Either failure
    // falls back to the text unchanged.
    if (U_FAILURE(status)) return std::string(text);
    const icu::UnicodeString composed = normalizer->normalize(source, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    composed.toUTF8String(out);
    return out;
}

}  // namespace

std::string normalize_title(std::string_view text) {
    // A closing run of "#" that white space separates from the title.
    std::string_view kept = text;
    const std::string_view trailing = trim_end_space(text);
    std::size_t hashes = trailing.size();
    while (hashes > 0 && trailing[hashes - 1] == '#') --hashes;
    if (hashes < trailing.size()) {
        const std::string_view before = trim_end_space(trailing.substr(0, hashes));
        // `before` is shorter than `hashes` only if white space stood ahead of the run: "Title ##"
        // becomes "Title", but "C#" keeps its sign.
        if (before.size() < hashes) kept = before;
    }

    std::string out;
    out.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size();) {
        const std::string_view rest = kept.substr(i);
        // The pair test matters for "~~", since a single "~" is kept. Working by bytes cannot
        // split a character, as these ASCII markers never occur inside a multi-byte sequence.
        if (rest.starts_with("**") || rest.starts_with("__") || rest.starts_with("~~")) {
            i += 2;
        } else if (rest[0] == '*' || rest[0] == '_' || rest[0] == '`') {
            i += 1;
        } else {
            out.push_back(rest[0]);
            i += 1;
        }
    }
    return std::string(trim_space(out));
}

std::optional<std::string> parse_doc_number(std::string_view title) {
    const std::string t = normalize_title(title);
    if (auto n = decimal_number(t)) return n;
    if (auto n = section_number(t)) return n;
    if (auto n = article_number(t)) return n;
    return roman_number(t);
}

std::string slug(std::string_view title, AnchorRegister& anchors) {
    // Composing first makes a letter with a separate combining accent and its single-character
    // form yield the same anchor.
    const std::string folded = text::lower_full(nfc(normalize_title(title)));
    std::string base;
    base.reserve(folded.size());
    for (std::size_t i = 0; i < folded.size();) {
        uint32_t cp = 0;
        const std::size_t len = util::decode_utf8_lossy_at(folded, i, cp);
        if (cp == ' ' || cp == '-') {
            // Runs are not collapsed: in "C & D" the "&" is dropped and both blanks stay, giving
            // "c--d".
            base.push_back('-');
        } else if (cp == '_' || (cp < 0x80 && std::isalnum(static_cast<unsigned char>(cp))) ||
                   (cp >= 0x80 && text::is_unicode_alphanumeric(cp))) {
            base.append(folded, i, len);
        }
        i += len;
    }
    const std::size_t first = base.find_first_not_of('-');
    base = first == std::string::npos ? std::string()
                                      : base.substr(first, base.find_last_not_of('-') - first + 1);
    if (base.empty()) base = "section";

    std::string candidate = base;
    // The base's entry holds the next suffix to try. Three "Intro" headings give "intro",
    // "intro-1" and "intro-2"; if a heading "Intro 1" already took "intro-1", the loop moves on to
    // the next free suffix.
    while (anchors.contains(candidate)) {
        uint32_t& counter = anchors.try_emplace(base, 1).first->second;
        candidate = base + "-" + std::to_string(counter);
        ++counter;
    }
    // Suffixed anchors are recorded as well, so a later title that slugs to "intro-1" by itself
    // cannot reuse it.
    anchors.emplace(candidate, 1);
    return candidate;
}

}  // namespace tavvel_lib::markdown::heading_anchor
