#pragma once
// The records of a placeholder extraction: a named blank of a text, its type label for the
// front end, and where each occurrence stands, in bytes of the UTF-8 text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavvel_lib::placeholders::types {

enum class PlaceholderType : uint8_t { Text, Date, Money, Number, Choice };

// "{{NAME}}" is the handlebars form, "[NAME]" the bracket form.
enum class PlaceholderFormat : uint8_t { Handlebars, Bracket };

struct PlaceholderOccurrence {
    std::size_t start = 0;  // first byte of the opening delimiter
    std::size_t end = 0;    // just past the closing delimiter
    PlaceholderFormat format = PlaceholderFormat::Handlebars;
    bool operator==(const PlaceholderOccurrence&) const = default;
};

struct Placeholder {
    std::string name;
    std::vector<PlaceholderOccurrence> occurrences;  // ascending by start, never empty
    PlaceholderType placeholder_type = PlaceholderType::Text;
    // A choice's options as its first listing gives them, in order, each trimmed.
    std::vector<std::string> options;
    bool operator==(const Placeholder&) const = default;
};

// The wire words: "text", "date", ... and "handlebars", "bracket".
const char* type_word(PlaceholderType type);
const char* format_word(PlaceholderFormat format);

}  // namespace tavvel_lib::placeholders::types
