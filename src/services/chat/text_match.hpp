#pragma once
// Quotes the chat model writes turned into byte ranges of the document text: exact, then
// with white space runs made one blank, then fuzzy (windows of the quote's length at most
// 15 % of its characters away). Insert positions from anchors and line numbers, replacement
// at ranges, and the previews, snippets and cuts tool results show. Pure functions over
// UTF-8 text; none fails, none changes its input.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavvel_lib::services::chat::text_match {

// A half-open byte range [start, end) of the text it was found in, on character boundaries.
struct ByteRange {
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const ByteRange&) const = default;
};

// A fuzzy window qualifies at this similarity or above: at most floor(0.15 * L) edits for
// a quote of L characters.
inline constexpr double kFuzzyThreshold = 0.85;
// A quote longer than this (in characters) gets no fuzzy stage: it finds nothing there.
inline constexpr std::size_t kMaxFuzzyPatternChars = 2000;

// Every non-overlapping occurrence of `pattern` from the start (only the first without
// `all`); an empty pattern has none.
std::vector<ByteRange> find_exact_matches(std::string_view text, std::string_view pattern,
                                          bool all);

// The exact, white-space and fuzzy stages, the first that finds anything, ranges ascending
// in offsets of `text`. Without `case_sensitive` both sides are fully lower-cased first.
// The fuzzy stage gives, of each run of overlapping qualifying windows, the most similar
// one (the earliest among equals): only the first run's without `all`. Past its work
// budget the fuzzy stage finds nothing.
std::vector<ByteRange> find_pattern_matches(std::string_view text, std::string_view pattern,
                                            bool all, bool case_sensitive);

struct NearestMatch {
    double similarity = 0.0;
    // The caller's text at the best window's character positions.
    std::string snippet;
    bool operator==(const NearestMatch&) const = default;
};
// The most similar window of the quote's length (lower-cased on both sides), when it is
// more than half similar; nothing past its own work budget. For "nearest match" hints.
std::optional<NearestMatch> find_nearest_match(std::string_view text, std::string_view pattern);

// The text of [start, end), or `fallback` when that is no valid range of `text`.
std::string matched_substring(std::string_view text, std::size_t start, std::size_t end,
                              std::string_view fallback);

struct Replacement {
    std::string text;
    std::size_t count = 0;
};
// Replaces the ranges in the order given; a range that is reversed or starts before the end
// of the last one replaced is skipped with a warning. An empty replacement deletes.
Replacement replace_at_positions(std::string_view text, const std::vector<ByteRange>& ranges,
                                 std::string_view replacement);

struct InsertTarget {
    enum class Kind { AtPosition, AfterAnchor, BeforeAnchor, AtEnd, Failed };
    Kind kind = Kind::Failed;
    // Byte offset of the insertion (the text length for AtEnd); 0 for Failed.
    std::size_t offset = 0;
    // The anchor as the document writes it (AfterAnchor, BeforeAnchor), else empty.
    std::string anchor;
    // "end of document", "after line 3", "after \"Intro\"", ... (empty for Failed).
    std::string description;
    // Why the position does not resolve (Failed only).
    std::string message;
};
// "end", "start", "after line N" (keywords lower-cased and trimmed), "after: X",
// "before: X" or an anchor text alone.
InsertTarget resolve_insert_position(std::string_view text, std::string_view position);

// "«" + up to `radius` characters before and after `offset` + "»", with "..." where cut.
std::string extract_context_around(std::string_view text, std::size_t offset, std::size_t radius);

// The first `limit` characters and "..." when the text is longer.
std::string preview_text(std::string_view text, std::size_t limit);

// A similarity as a whole percentage: the nearest whole number, an exact half to the even one.
std::string format_percent(double similarity);

// The text cut to `limit` characters at white space, with a note counting what was left.
std::string truncate_tool_result(std::string_view text, std::size_t limit);

// A colour name of the palette or a #rgb, #rgba, #rrggbb, #rrggbbaa code, as lower-case
// hex; anything else is yellow.
std::string resolve_color(std::string_view name);

// Levenshtein distance over characters (an ill-formed byte counts as one character).
std::size_t levenshtein_distance(std::string_view a, std::string_view b);
// 1 - distance / characters of the longer text; 1.0 for two empty texts.
double similarity(std::string_view a, std::string_view b);

}  // namespace tavvel_lib::services::chat::text_match
