/*
 * Finds quoted text in a document, turns a position request into an insert offset, and cuts texts
 * down for display. A search works on a prepared copy (lower-cased unless case matters) and maps
 * each hit back, so the ranges returned are byte offsets into the caller's text. Exact search
 * comes first, then search with white space evened out, then fuzzy windows.
 * resolve_insert_position builds on that search and, when it fails, on find_nearest_match for a
 * hint. Lengths and limits are counted in characters, offsets in bytes.
 */
#include "services/chat/text_match.hpp"

#include <string.h>  // memmem

#include <algorithm>
#include <array>
#include <cmath>

#include "services/chat/fuzzy_windows.hpp"
#include "services/chat/text_fold.hpp"
#include "text/count.hpp"
#include "text/trim.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::services::chat::text_match {

namespace {

using detail::char_at;

bool is_space_char(uint32_t cp) { return util::is_unicode_space(cp); }

// Byte offset of character number `chars` (the text size when there are fewer).
std::size_t offset_of_char(std::string_view text, std::size_t chars) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < chars && i < text.size(); ++n) {
        std::size_t len = 0;
        char_at(text, i, len);
        i += len;
    }
    return i;
}

// The text with every run of white space made one blank, and where each byte came from.
struct Normalised {
    std::string text;
    // As long as `text`; the blank standing for a run holds the offset of the run's first
    // white-space character.
    std::vector<std::size_t> origin;
};

// "a \n b" becomes "a b" with origins 0, 1 and 4. A run at either end of the text also leaves one
// blank.
Normalised normalise_space(std::string_view text) {
    Normalised out;
    out.text.reserve(text.size());
    out.origin.reserve(text.size());
    bool in_run = false;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 0;
        const uint32_t cp = char_at(text, i, len);
        if (is_space_char(cp)) {
            if (!in_run) {
                out.text.push_back(' ');
                out.origin.push_back(i);
            }
            in_run = true;
        } else {
            out.text.append(text.substr(i, len));
            // Each byte keeps its own offset, unlike FoldedText, where a character's bytes share
            // one.
            for (std::size_t b = 0; b < len; ++b) out.origin.push_back(i + b);
            in_run = false;
        }
        i += len;
    }
    return out;
}

// Unlike normalise_space, this drops white space at both ends: " foo\n bar " gives "foo bar", and
// a blank text gives an empty string. The pattern can then match whatever surrounds the quote in
// the document.
std::string join_words(std::string_view text) {
    std::string out;
    std::size_t word_start = 0;
    bool in_word = false;
    auto flush = [&](std::size_t end) {
        if (!out.empty()) out.push_back(' ');
        out.append(text.substr(word_start, end - word_start));
    };
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 0;
        const bool space = is_space_char(char_at(text, i, len));
        if (space && in_word) {
            flush(i);
            in_word = false;
        } else if (!space && !in_word) {
            word_start = i;
            in_word = true;
        }
        i += len;
    }
    if (in_word) flush(text.size());
    return out;
}

// Whether a walk over the characters of `text` (an ill-formed byte being one) stops at `at`.
bool on_boundary(std::string_view text, std::size_t at) {
    if (at == 0 || at >= text.size()) return true;
    // A byte that is not a continuation byte starts a character, or is an ill-formed one by
    // itself.
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) return true;
    // A UTF-8 character has at most four bytes, so its lead is at most three back. If the sequence
    // decoded there ends at or before `at`, the byte at `at` is a stray one and counts as a
    // character of its own.
    for (std::size_t back = 1; back <= 3 && back <= at; ++back) {
        const std::size_t q = at - back;
        if ((static_cast<unsigned char>(text[q]) & 0xC0) == 0x80) continue;
        std::size_t len = 0;
        char_at(text, q, len);
        return q + len <= at;
    }
    return true;
}

}  // namespace

std::string format_percent(double similarity) {
    // Nearest whole number, an exact half to the even one. A similarity is a ratio of
    // character counts, so a product within a hair of a half is a half that binary
    // fractions could not hold exactly (1 - 1/40 is 0.975 only nearly).
    const double x = similarity * 100.0;
    const double below = std::floor(x);
    long long n = static_cast<long long>(std::nearbyint(x));
    // For 0.975 the floor is 97, which is odd, so the result is 98; for 0.985 it is 98, already
    // even, and stays.
    if (std::fabs(x - (below + 0.5)) < 1e-9) {
        n = static_cast<long long>(below);
        if (n % 2 != 0) ++n;
    }
    return std::to_string(n);
}

// Hits come in ascending order and never overlap: "aa" in "aaaa" gives [0,2) and [2,4). An empty
// pattern gives none, which also keeps the loop from standing still.
std::vector<ByteRange> find_exact_matches(std::string_view text, std::string_view pattern,
                                          bool all) {
    std::vector<ByteRange> out;
    if (pattern.empty()) return out;
    std::size_t from = 0;
    while (from + pattern.size() <= text.size()) {
        // glibc's memmem is linear in the text (two-way search for longer needles).
        const void* hit =
            memmem(text.data() + from, text.size() - from, pattern.data(), pattern.size());
        if (hit == nullptr) break;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        // Bytes of an ill-formed pattern can match part of a character: no hit there.
        if (!on_boundary(text, at) || !on_boundary(text, at + pattern.size())) {
            // Moves on by one byte, not by the pattern's length, because a true hit may overlap
            // the rejected one.
            from = at + 1;
            continue;
        }
        out.push_back(ByteRange{at, at + pattern.size()});
        if (!all) break;
        from = at + pattern.size();
    }
    return out;
}

// Tries three searches from strict to loose and returns the first that finds anything. With `all`
// set, looser hits are therefore never mixed with exact ones: one exact hit hides every near
// match.
std::vector<ByteRange> find_pattern_matches(std::string_view text, std::string_view pattern,
                                            bool all, bool case_sensitive) {
    if (pattern.empty()) return {};
    // `t` and `p` below may be views into this object and into folded_pattern, so both must live
    // until the function returns.
    const detail::FoldedText prepared(text, !case_sensitive);
    const std::string folded_pattern = case_sensitive ? std::string() : detail::fold_lower(pattern);
    const std::string_view p = case_sensitive ? pattern : std::string_view(folded_pattern);
    const std::string_view t = prepared.text();
    auto to_source = [&](std::size_t s, std::size_t e) {
        return ByteRange{prepared.source_start(s), prepared.source_end(s, e)};
    };

    std::vector<ByteRange> out;
    for (const ByteRange& r : find_exact_matches(t, p, all))
        out.push_back(to_source(r.start, r.end));
    if (!out.empty()) return out;

    const std::string joined = join_words(p);
    if (!joined.empty()) {
        const Normalised norm = normalise_space(t);
        for (const ByteRange& r : find_exact_matches(norm.text, joined, all)) {
            const std::size_t s = norm.origin[r.start];
            // The end is where the byte after the match came from. In "foo \n bar baz" the pattern
            // "foo bar" ends at 7 in the evened text, whose origin is 9, so the range is [0,9) and
            // the blank after "bar" stays outside.
            const std::size_t e = r.end < norm.origin.size() ? norm.origin[r.end] : t.size();
            out.push_back(to_source(s, e));
        }
        if (!out.empty()) return out;
    }

    const std::size_t pattern_chars = text::char_count(p);
    // A longer pattern gets no fuzzy search: it matches exactly, or up to white space, or not at
    // all.
    if (pattern_chars > kMaxFuzzyPatternChars) return {};
    const detail::Chars text_chars = detail::decode_chars(t);
    const detail::Chars pattern_cps = detail::decode_chars(p);
    for (const detail::Window& w :
         detail::fuzzy_windows(text_chars.values, pattern_cps.values, all)) {
        // A window is as many characters long as the pattern, so its end is found by adding that
        // count; the extra last offset covers a window that reaches the end.
        out.push_back(to_source(text_chars.offsets[w.start],
                                text_chars.offsets[w.start + pattern_cps.values.size()]));
    }
    return out;
}

// Serves only as a hint for messages: case is always ignored, and the snippet is taken from the
// caller's text with its own capitals.
std::optional<NearestMatch> find_nearest_match(std::string_view text, std::string_view pattern) {
    if (text.empty() || pattern.empty()) return std::nullopt;
    const detail::Chars text_chars = detail::decode_chars(detail::fold_lower(text));
    const detail::Chars pattern_chars = detail::decode_chars(detail::fold_lower(pattern));
    const std::optional<detail::Window> best =
        detail::nearest_window(text_chars.values, pattern_chars.values);
    if (!best) return std::nullopt;
    const std::size_t length = pattern_chars.values.size();
    const double sim = 1.0 - static_cast<double>(best->distance) / static_cast<double>(length);
    // Exactly half is not enough: 5 edits on a 10-character pattern give 0.5 and no match, 4 edits
    // give 0.6 and a match.
    if (!(sim > 0.5)) return std::nullopt;
    // The caller's characters at the same character positions.
    const std::size_t from = offset_of_char(text, best->start);
    const std::size_t to = from + offset_of_char(text.substr(from), length);
    return NearestMatch{sim, std::string(text.substr(from, to - from))};
}

// Gives the fallback when the range is reversed, runs past the end or cuts through a UTF-8
// character, so no partial character is returned.
std::string matched_substring(std::string_view text, std::size_t start, std::size_t end,
                              std::string_view fallback) {
    if (start > end || end > text.size()) return std::string(fallback);
    auto boundary = [&](std::size_t at) {
        // The end of the text is tested first, because there is no byte to read there.
        return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
    };
    if (!boundary(start) || !boundary(end)) return std::string(fallback);
    return std::string(text.substr(start, end - start));
}

// Ranges are offsets into the original text, not the growing output, and must be in ascending
// order. Replacing [0,2) and [3,5) of "abcabc" by "X" gives "XcXc" with a count of 2.
Replacement replace_at_positions(std::string_view text, const std::vector<ByteRange>& ranges,
                                 std::string_view replacement) {
    Replacement out;
    out.text.reserve(text.size());
    std::size_t last_end = 0;
    for (const ByteRange& r : ranges) {
        // Touching ranges are accepted. A skipped one leaves its text unchanged and is not
        // counted, so `count` can be lower than the number of ranges.
        if (r.end < r.start || r.start < last_end || r.end > text.size()) {
            log::warn("[replace_at_positions] Skipping overlapping match ({}, {}), last_end={}",
                      r.start, r.end, last_end);
            continue;
        }
        out.text.append(text.substr(last_end, r.start - last_end));
        out.text.append(replacement);
        last_end = r.end;
        ++out.count;
    }
    out.text.append(text.substr(last_end));
    return out;
}

// Reads the request in a fixed order: the words "end" and "start", then "after line N", then
// anchor text. A bare "end" therefore always means the document's end, even when the document
// contains that word; "after:end" searches for it.
InsertTarget resolve_insert_position(std::string_view text, std::string_view position) {
    using Kind = InsertTarget::Kind;
    // This folded copy serves only the keyword forms; the anchor below is taken from `position` as
    // given.
    const std::string keyword = detail::fold_lower(text::trim_space(position));
    if (keyword == "end") return InsertTarget{Kind::AtEnd, text.size(), "", "end of document", ""};
    if (keyword == "start") return InsertTarget{Kind::AtPosition, 0, "", "start of document", ""};
    constexpr std::string_view kAfterLine = "after line ";
    if (keyword.starts_with(kAfterLine)) {
        std::string_view rest =
            text::trim_space(std::string_view(keyword).substr(kAfterLine.size()));
        if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
        uint64_t line = 0;
        bool number = !rest.empty();
        for (const char c : rest) {
            // Tests before multiplying whether line * 10 + digit would exceed 64 bits. A number
            // too large, like any other non-number, makes the whole request an anchor text.
            if (c < '0' || c > '9' || line > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) {
                number = false;
                break;
            }
            line = line * 10 + static_cast<uint64_t>(c - '0');
        }
        if (number) {
            if (line == 0) return InsertTarget{Kind::AtPosition, 0, "", "after line 0 (start)", ""};
            std::size_t line_start = 0;
            uint64_t seen = 0;
            for (std::size_t p = 0; p < text.size(); ++p) {
                if (text[p] != '\n') continue;
                if (++seen == line) {
                    const std::string description = "after line " + std::to_string(line);
                    // A blank line has no text to serve as anchor, so only the position is given.
                    if (p == line_start)
                        return InsertTarget{Kind::AtPosition, p + 1, "", description, ""};
                    return InsertTarget{Kind::AfterAnchor, p + 1,
                                        std::string(text.substr(line_start, p - line_start)),
                                        description, ""};
                }
                line_start = p + 1;
            }
            // Reached when the text has fewer line feeds than asked for, which includes naming a
            // last line that has no feed.
            return InsertTarget{Kind::AtEnd, text.size(), "",
                                "after line " + std::to_string(line) + " (at end)", ""};
        }
    }

    bool after = true;
    // Without a prefix the whole request is the anchor, and the insertion goes after it.
    std::string_view anchor_text = position;
    if (position.starts_with("after:")) {
        anchor_text = position.substr(6);
    } else if (position.starts_with("before:")) {
        anchor_text = position.substr(7);
        after = false;
    }
    const std::string_view anchor = text::trim_space(anchor_text);
    if (anchor.empty())
        return InsertTarget{Kind::Failed, 0, "", "", "Empty anchor text for insert position"};
    const std::string shown = preview_text(anchor, 50);
    const std::vector<ByteRange> hits = find_pattern_matches(text, anchor, false, false);
    if (hits.empty()) {
        std::string message = "Anchor text not found: '" + shown + "'";
        if (const auto near = find_nearest_match(text, anchor)) {
            message += ". Nearest match (" + format_percent(near->similarity) + "% similar): '" +
                       preview_text(near->snippet, 80) + "'";
        }
        return InsertTarget{Kind::Failed, 0, "", "", message};
    }
    const ByteRange hit = hits.front();
    // The document's own wording, which may differ from the requested anchor in case, white space
    // or a few characters.
    std::string matched = matched_substring(text, hit.start, hit.end, anchor);
    if (after) {
        // Searching from the end of the hit moves the insertion to the end of that line, so the
        // line is not split. In "ab\ncd" the anchor "a" gives offset 2, the feed itself.
        const std::size_t feed = text.find('\n', hit.end);
        const std::size_t offset = feed == std::string_view::npos ? hit.end : feed;
        return InsertTarget{Kind::AfterAnchor, offset, std::move(matched),
                            "after \"" + shown + "\"", ""};
    }
    // A hit at 0 has no earlier feed, and subtracting 1 would wrap round and search the whole
    // text. For "d" in "ab\ncd" the feed at 2 gives offset 3, the start of the anchor's line.
    const std::size_t feed =
        hit.start == 0 ? std::string_view::npos : text.rfind('\n', hit.start - 1);
    const std::size_t offset = feed == std::string_view::npos ? 0 : feed + 1;
    return InsertTarget{Kind::BeforeAnchor, offset, std::move(matched), "before \"" + shown + "\"",
                        ""};
}

std::string extract_context_around(std::string_view text, std::size_t offset, std::size_t radius) {
    std::size_t at = std::min(offset, text.size());
    // An offset inside a character moves back to its first byte, so both halves begin and end on
    // whole characters.
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        --at;
    const std::string_view before = text.substr(0, at);
    const std::string_view after = text.substr(at);
    const std::size_t before_chars = text::char_count(before);
    const bool cut_before = before_chars > radius;
    // "abcdef" at offset 3 with radius 2 keeps "bc" and "de" and has an ellipsis on both sides.
    const std::size_t from = offset_of_char(before, cut_before ? before_chars - radius : 0);
    const std::size_t to = offset_of_char(after, radius);
    const bool cut_after = to < after.size();
    std::string out = "\xC2\xAB";
    if (cut_before) out += "...";
    out.append(before.substr(from));
    out.append(after.substr(0, to));
    if (cut_after) out += "...";
    out += "\xC2\xBB";
    return out;
}

// The limit covers the kept characters only; the ellipsis comes on top.
std::string preview_text(std::string_view text, std::size_t limit) {
    const std::size_t cut = offset_of_char(text, limit);
    if (cut >= text.size()) return std::string(text);
    return std::string(text.substr(0, cut)) + "...";
}

std::string truncate_tool_result(std::string_view text, std::size_t limit) {
    // No more bytes than the limit: no more characters either.
    if (text.size() <= limit) return std::string(text);
    const std::size_t limit_at = offset_of_char(text, limit);
    if (limit_at >= text.size()) return std::string(text);
    // The last white-space character before character number `limit`.
    std::size_t cut = limit_at;
    // Cutting at white space keeps words whole. With limit 8, "alpha beta gamma" is cut at 5,
    // leaving "alpha" and reporting 11 more characters, the blank included. With no white space
    // before the limit, the cut falls at the limit itself.
    for (std::size_t i = 0; i < limit_at;) {
        std::size_t len = 0;
        if (is_space_char(char_at(text, i, len))) cut = i;
        i += len;
    }
    std::string out(text.substr(0, cut));
    out += "...\n\n[Truncated - " + std::to_string(text::char_count(text.substr(cut))) +
           " more characters. Use semantic_search for specific queries.]";
    return out;
}

std::string resolve_color(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kPalette{{
        {"red", "#ef4444"},
        {"yellow", "#eab308"},
        {"green", "#22c55e"},
        {"blue", "#3b82f6"},
        {"teal", "#14b8a6"},
        {"pink", "#ec4899"},
        {"gray", "#6b7280"},
        {"grey", "#6b7280"},
        {"orange", "#f97316"},
        {"purple", "#8b5cf6"},
    }};
    // Lower-casing makes names and hex digits independent of case, so "#ABC" is returned as
    // "#abc". White space is not trimmed: " red" matches no name.
    const std::string lowered = detail::fold_lower(name);
    for (const auto& [key, colour] : kPalette) {
        if (lowered == key) return std::string(colour);
    }
    const std::size_t chars = text::char_count(lowered);
    // The count includes the "#", so 3, 4, 6 or 8 hex digits pass.
    if (!lowered.empty() && lowered.front() == '#' &&
        (chars == 4 || chars == 5 || chars == 7 || chars == 9) &&
        std::all_of(lowered.begin() + 1, lowered.end(),
                    [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
        return lowered;
    }
    // An unknown name gets the palette's yellow instead of an error.
    return "#eab308";
}

// Counts characters, not bytes, so an accented letter of two bytes weighs the same as a plain one.
std::size_t levenshtein_distance(std::string_view a, std::string_view b) {
    return detail::edit_distance(detail::decode_chars(a).values, detail::decode_chars(b).values);
}

double similarity(std::string_view a, std::string_view b) {
    const std::size_t longer = std::max(text::char_count(a), text::char_count(b));
    // Two empty texts are equal, and this avoids dividing by zero. Otherwise the longer length
    // divides: distance 1 over 4 characters gives 0.75.
    if (longer == 0) return 1.0;
    return 1.0 - static_cast<double>(levenshtein_distance(a, b)) / static_cast<double>(longer);
}

}  // namespace tavvel_lib::services::chat::text_match
