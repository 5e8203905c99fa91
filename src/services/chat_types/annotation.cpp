/*
 * Parses the requests of the annotation tool from JSON and converts its results to and from JSON.
 * A from_json opens a FieldReader on the value, then takes the fields one by one; TRY returns the
 * first error at once, so the caller gets a complete record or an error, not a half-filled one.
 * Request records fill in left-out flags with defaults, while result records require those same
 * flags, because to_json writes them unconditionally. Outer records ask the reader for vectors of
 * the inner ones, and an item holds a target that is either a pattern or a range.
 */
#include "services/chat_types/annotation.hpp"

#include <array>
#include <span>

#include "services/chat_types/record_reader.hpp"

namespace tavvel_lib::services::chat_types {

namespace {

constexpr std::array<std::string_view, 2> kRangeKeys = {"from", "to"};
constexpr std::array<std::string_view, 5> kAnnotationKeys = {"pattern", "range", "color", "comment",
                                                             "match_all"};
constexpr std::array<std::string_view, 3> kToolKeys = {"annotations", "clear_existing", "summary"};

}  // namespace

// The bounds are stored as read and are not compared with each other here. With a 0-based from and
// an exclusive to, from 3 and to 7 cover the four characters 3 to 6.
Result<CharRange> CharRange::from_json(const Json& value) {
    const auto r = TRY(FieldReader::open(value, "struct CharRange", kRangeKeys));
    CharRange range;
    range.from = TRY(r.required<uint64_t>("from"));
    range.to = TRY(r.required<uint64_t>("to"));
    return range;
}

// Both pattern and range are optional on their own, so an input with neither, or with both, still
// parses; choosing between them is left to the tool. Only color must be present.
Result<AnnotationInput> AnnotationInput::from_json(const Json& value) {
    const auto r = TRY(FieldReader::open(value, "struct AnnotationInput", kAnnotationKeys));
    AnnotationInput input;
    input.pattern = TRY(r.optional<std::string>("pattern"));
    input.range = TRY(r.optional<CharRange>("range"));
    input.color = TRY(r.required<std::string>("color"));
    input.comment = TRY(r.optional<std::string>("comment"));
    input.match_all = TRY(r.defaulted<bool>("match_all", true));
    return input;
}

Result<AnnotateToolInput> AnnotateToolInput::from_json(const Json& value) {
    const auto r = TRY(FieldReader::open(value, "struct AnnotateToolInput", kToolKeys));
    AnnotateToolInput input;
    input.annotations = TRY(r.required<std::vector<AnnotationInput>>("annotations"));
    // The fallback repeats the member initialiser in the header, so a parsed record and a
    // default-built one agree only while both are changed together.
    input.clear_existing = TRY(r.defaulted<bool>("clear_existing", false));
    input.summary = TRY(r.optional<std::string>("summary"));
    return input;
}

}  // namespace tavvel_lib::services::chat_types

namespace tavvel_lib::services::chat::types {

namespace {

using chat_types::FieldReader;
using chat_types::put_or_null;
using chat_types::write_list;

constexpr std::array<std::string_view, 2> kMatchKeys = {"from", "to"};
// The order must match the alternatives of the variant in AnnotateResultTarget: from_json treats
// position 0 as Pattern and to_json indexes this table with target.index(). Swapping the names or
// the alternatives alone would label patterns as ranges.
constexpr std::array<std::string_view, 2> kTargetTypes = {"pattern", "range"};
constexpr std::array<std::string_view, 4> kItemKeys = {"id", "color", "comment", "target"};
// Same order as to_json writes the fields, which differs from the request's kToolKeys, where
// summary comes last.
constexpr std::array<std::string_view, 3> kDataKeys = {"summary", "annotations", "clear_existing"};

}  // namespace

Result<PatternMatchResult> PatternMatchResult::from_json(const Json& value) {
    const auto r = TRY(FieldReader::open(value, "struct PatternMatchResult", kMatchKeys));
    PatternMatchResult match;
    match.from = TRY(r.required<uint64_t>("from"));
    match.to = TRY(r.required<uint64_t>("to"));
    return match;
}

Json PatternMatchResult::to_json() const {
    Json out = Json::object();
    out["from"] = from;
    out["to"] = to;
    return out;
}

namespace {

// The array form: the tag, then the fields of its variant in key order.
constexpr std::array<std::string_view, 4> kPatternKeys = {"type", "pattern", "match_all",
                                                          "matches"};
constexpr std::array<std::string_view, 3> kRangeKeys = {"type", "from", "to"};

}  // namespace

// Accepts two shapes for one target: the object {"type":"range","from":4,"to":9} and the array
// ["range",4,9] both give a Range of 4 to 9. The tag has to be read first, since it decides which
// fields are asked for.
Result<AnnotateResultTarget> AnnotateResultTarget::from_json(const Json& value) {
    constexpr std::string_view kRecord = "internally tagged enum AnnotateResultTarget";
    std::size_t tag = 0;
    std::span<const std::string_view> keys;
    if (value.is_array()) {
        // An empty array has no element 0 to read the tag from, so it is reported as a missing
        // type before value[0] is touched.
        if (value.empty()) return tl::unexpected(util::json::missing_field("type"));
        tag = TRY(chat_types::read_name(value[0], kTargetTypes));
        // Positions mean different things per variant: element 1 is the pattern text for one and
        // the from bound for the other, so the key list can be picked only once the tag is known.
        keys = tag == 0 ? std::span<const std::string_view>(kPatternKeys)
                        : std::span<const std::string_view>(kRangeKeys);
    } else {
        // In the object form keys stays empty, because the fields are found by name and need no
        // positions.
        tag = TRY(chat_types::read_tag(value, kRecord, "type", kTargetTypes));
    }
    const auto r = TRY(FieldReader::open(value, kRecord, keys));
    if (tag == 0) {
        // The braces matter: match_all has no member initialiser, so without them it would be
        // indeterminate until it is assigned.
        Pattern pattern{};
        pattern.pattern = TRY(r.required<std::string>("pattern"));
        pattern.match_all = TRY(r.required<bool>("match_all"));
        pattern.matches = TRY(r.required<std::vector<PatternMatchResult>>("matches"));
        return AnnotateResultTarget{std::move(pattern)};
    }
    Range range{};
    range.from = TRY(r.required<uint64_t>("from"));
    range.to = TRY(r.required<uint64_t>("to"));
    return AnnotateResultTarget{range};
}

Json AnnotateResultTarget::to_json() const {
    Json out = Json::object();
    // The tag comes from the active alternative and is not stored separately, so it cannot
    // disagree with the fields below: a Range has index 1 and is written as "range".
    out["type"] = kTargetTypes[target.index()];
    if (const auto* pattern = std::get_if<Pattern>(&target)) {
        out["pattern"] = pattern->pattern;
        out["match_all"] = pattern->match_all;
        out["matches"] = write_list(pattern->matches);
    } else {
        const auto& range = std::get<Range>(target);
        out["from"] = range.from;
        out["to"] = range.to;
    }
    return out;
}

Result<AnnotateResultItem> AnnotateResultItem::from_json(const Json& value) {
    const auto r = TRY(FieldReader::open(value, "struct AnnotateResultItem", kItemKeys));
    AnnotateResultItem item;
    item.id = TRY(r.required<std::string>("id"));
    item.color = TRY(r.required<std::string>("color"));
    item.comment = TRY(r.optional<std::string>("comment"));
    item.target = TRY(r.required<AnnotateResultTarget>("target"));
    return item;
}

Json AnnotateResultItem::to_json() const {
    Json out = Json::object();
    out["id"] = id;
    out["color"] = color;
    // The comment key is written even when there is no comment, with null as its value.
    put_or_null(out, "comment", comment);
    out["target"] = target.to_json();
    return out;
}

Result<AnnotateResultData> AnnotateResultData::from_json(const Json& value) {
    const auto r = TRY(FieldReader::open(value, "struct AnnotateResultData", kDataKeys));
    AnnotateResultData data;
    data.summary = TRY(r.required<std::string>("summary"));
    data.annotations = TRY(r.required<std::vector<AnnotateResultItem>>("annotations"));
    data.clear_existing = TRY(r.required<bool>("clear_existing"));
    return data;
}

Json AnnotateResultData::to_json() const {
    Json out = Json::object();
    out["summary"] = summary;
    out["annotations"] = write_list(annotations);
    out["clear_existing"] = clear_existing;
    return out;
}

}  // namespace tavvel_lib::services::chat::types
