#pragma once
// The records of `annotate`: coloured highlights requested on text patterns or character
// ranges, and the highlights created for them. A result writes null for an absent value.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::chat_types {

struct CharRange {
    uint64_t from = 0;  // 0-based
    uint64_t to = 0;    // exclusive

    static Result<CharRange> from_json(const Json& value);
    bool operator==(const CharRange&) const = default;
};

// One requested highlight, located by a pattern or a range (the tool decides what neither
// gives).
struct AnnotationInput {
    std::optional<std::string> pattern;
    std::optional<CharRange> range;
    std::string color;
    std::optional<std::string> comment;
    bool match_all = true;

    static Result<AnnotationInput> from_json(const Json& value);
    bool operator==(const AnnotationInput&) const = default;
};

struct AnnotateToolInput {
    std::vector<AnnotationInput> annotations;
    bool clear_existing = false;
    std::optional<std::string> summary;

    static Result<AnnotateToolInput> from_json(const Json& value);
    bool operator==(const AnnotateToolInput&) const = default;
};

}  // namespace tavvel_lib::services::chat_types

namespace tavvel_lib::services::chat::types {

// One located occurrence, as the tool's text matching reports it.
struct PatternMatchResult {
    uint64_t from = 0;
    uint64_t to = 0;

    static Result<PatternMatchResult> from_json(const Json& value);
    Json to_json() const;
    bool operator==(const PatternMatchResult&) const = default;
};

// Where a highlight lies, tagged by `type`.
struct AnnotateResultTarget {
    // No member defaults: the enclosing record must be default-constructible while these are
    // still incomplete, and value-initialisation gives zero and false.
    struct Pattern {
        std::string pattern;
        bool match_all;
        std::vector<PatternMatchResult> matches;  // written even when empty
        bool operator==(const Pattern&) const = default;
    };
    struct Range {
        uint64_t from;
        uint64_t to;
        bool operator==(const Range&) const = default;
    };

    std::variant<Pattern, Range> target;

    static Result<AnnotateResultTarget> from_json(const Json& value);
    Json to_json() const;
    bool operator==(const AnnotateResultTarget&) const = default;
};

// One created highlight.
struct AnnotateResultItem {
    std::string id;  // a fresh UUID v4
    std::string color;
    std::optional<std::string> comment;
    AnnotateResultTarget target;

    static Result<AnnotateResultItem> from_json(const Json& value);
    Json to_json() const;
    bool operator==(const AnnotateResultItem&) const = default;
};

// The payload after "ANNOTATIONS_RESULT:".
struct AnnotateResultData {
    std::string summary;
    std::vector<AnnotateResultItem> annotations;
    bool clear_existing = false;

    static Result<AnnotateResultData> from_json(const Json& value);
    Json to_json() const;
    bool operator==(const AnnotateResultData&) const = default;
};

}  // namespace tavvel_lib::services::chat::types
