#pragma once
// Finding placeholders: "{{NAME}}" or "[NAME]", each with an optional ":type" word, where
// a type word may list options in parentheses, "|" between them ("[SIZE:choice(S|M|L)]"), and
// NAME is an upper-case letter of any script followed by such letters, ASCII digits and
// underscores. Code never holds placeholders: the code spans and code blocks of the text,
// read as plain CommonMark (front matter included, as ordinary Markdown), are left out.
// Offsets are bytes of the UTF-8 text. Everything here is pure and safe from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "placeholders/types.hpp"

namespace tavvel_lib::placeholders::parser {

inline constexpr std::string_view kHandlebarsPattern =
    R"(\{\{(\p{Lu}[\p{Lu}0-9_]*)(?::([a-z]+)(?:\(([^()\[\]{}\r\n]{0,500})\))?)?\}\})";
inline constexpr std::string_view kBracketPattern =
    R"(\[(\p{Lu}[\p{Lu}0-9_]*)(?::([a-z]+)(?:\(([^()\[\]{}\r\n]{0,500})\))?)?\])";

struct CodeRange {
    std::size_t start = 0;
    std::size_t end = 0;  // exclusive
    bool operator==(const CodeRange&) const = default;
};

// One accepted pattern match before grouping.
struct RawMatch {
    std::string name;
    std::optional<std::string> type_word;
    std::optional<std::string> options;  // the text between the parentheses, as written
    std::size_t start = 0;
    std::size_t end = 0;
    types::PlaceholderFormat format = types::PlaceholderFormat::Handlebars;
    bool operator==(const RawMatch&) const = default;
};

// The code spans (backtick runs included) and code blocks of the text, in document order.
// Link, image, escape, entity and emphasis marks that cannot change them are hidden from the
// CommonMark parse, which would otherwise spend a node on each: memory and time stay linear
// in the text with a small factor, however many brackets it holds.
std::vector<CodeRange> code_ranges(std::string_view text);

// The text the code ranges are read from: `text` with those marks replaced by a letter, byte
// for byte; its code, read as plain CommonMark, is that of `text`.
std::string masked_for_code_ranges(std::string_view text);

// Every match of one form over the whole text, code included, left to right.
std::vector<RawMatch> pattern_matches(std::string_view text, types::PlaceholderFormat format);

// Every placeholder outside code, grouped by name in the order of first occurrence.
std::vector<types::Placeholder> extract_placeholders(std::string_view text);

// Whether extract_placeholders would find anything; parses the Markdown only when some
// pattern matches, and stops at the first match outside code.
bool has_placeholders(std::string_view text);

// The options of a listing: split at "|", each trimmed, empty ones and repeats left out.
std::vector<std::string> split_options(std::string_view listing);

// The type a type word selects; nothing for any word but the four type words.
std::optional<types::PlaceholderType> type_of_word(std::string_view word);

}  // namespace tavvel_lib::placeholders::parser
