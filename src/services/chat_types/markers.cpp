/*
 * Parses marker requests and clear requests, and converts their results to and from JSON. A placed
 * marker repeats the requested fields and adds id, semantics and matched; MarkersResultData
 * gathers such markers with an optional label and two counts. Its two readers share read_markers
 * and differ only in how they treat a left-out matched_count. Nothing is located or counted here:
 * the values are carried as given.
 */
#include "services/chat_types/markers.hpp"

#include <array>

#include "services/chat_types/record_reader.hpp"

namespace tavvel_lib::services::chat_types {

namespace {

constexpr std::array<std::string_view, 5> kMarkerInputKeys = {"text_match", "color", "status",
                                                              "comment", "category"};
constexpr std::array<std::string_view, 2> kAnnotateInputKeys = {"label", "markers"};
constexpr std::array<std::string_view, 8> kMarkerKeys = {
    "id", "text_match", "color", "status", "comment", "category", "semantics", "matched"};
constexpr std::array<std::string_view, 4> kMarkersKeys = {"markers", "label", "matched_count",
                                                          "total_count"};
// Shared by ClearMarkersInput and ClearMarkersResultData, which both consist of this one field;
// giving either another field calls for separate tables.
constexpr std::array<std::string_view, 1> kScopeKeys = {"scope"};

// Common body of from_json and from_stored_json, where stored selects the lenient reading. Keeping
// it in one place makes the other fields follow the same rules for both.
Result<MarkersResultData> read_markers(const Json& value, bool stored) {
    const auto r = TRY(FieldReader::open(value, "struct MarkersResultData", kMarkersKeys));
    MarkersResultData data;
    data.markers = TRY(r.required<std::vector<MarkersResultMarker>>("markers"));
    data.label = TRY(r.optional<std::string>("label"));
    // Only the chosen arm runs, so a missing count is an error just for the strict reader. For
    // {"markers":[],"total_count":2} the stored reading gives 0 matched of 2, while from_json
    // fails.
    data.matched_count = stored ? TRY(r.defaulted<uint64_t>("matched_count", 0))
                                : TRY(r.required<uint64_t>("matched_count"));
    data.total_count = TRY(r.required<uint64_t>("total_count"));
    return data;
}

}  // namespace

Result<AnnotateDocumentMarkerInput> AnnotateDocumentMarkerInput::from_json(const Json& value) {
    const auto r =
        TRY(FieldReader::open(value, "struct AnnotateDocumentMarkerInput", kMarkerInputKeys));
    AnnotateDocumentMarkerInput marker;
    marker.text_match = TRY(r.required<std::string>("text_match"));
    marker.color = TRY(r.required<std::string>("color"));
    marker.status = TRY(r.optional<std::string>("status"));
    // The comment is mandatory for a marker, unlike in the annotate tool's AnnotationInput, where
    // it may be left out.
    marker.comment = TRY(r.required<std::string>("comment"));
    marker.category = TRY(r.optional<std::string>("category"));
    return marker;
}

Result<AnnotateDocumentInput> AnnotateDocumentInput::from_json(const Json& value) {
    const auto r =
        TRY(FieldReader::open(value, "struct AnnotateDocumentInput", kAnnotateInputKeys));
    AnnotateDocumentInput input;
    input.label = TRY(r.optional<std::string>("label"));
    input.markers = TRY(r.required<std::vector<AnnotateDocumentMarkerInput>>("markers"));
    return input;
}

// Only the presence of a status counts, not its text. The returned view points to a string
// literal, so it stays valid for the whole run of the program.
std::string_view MarkersResultMarker::semantics_for(const std::optional<std::string>& status) {
    return status ? "assessment" : "annotation";
}

Result<MarkersResultMarker> MarkersResultMarker::from_json(const Json& value) {
    const auto r = TRY(FieldReader::open(value, "struct MarkersResultMarker", kMarkerKeys));
    MarkersResultMarker marker;
    marker.id = TRY(r.required<std::string>("id"));
    marker.text_match = TRY(r.required<std::string>("text_match"));
    marker.color = TRY(r.required<std::string>("color"));
    marker.status = TRY(r.optional<std::string>("status"));
    marker.comment = TRY(r.required<std::string>("comment"));
    marker.category = TRY(r.optional<std::string>("category"));
    // Taken as written and not derived again from status, so code that builds a marker has to keep
    // the two consistent, with semantics_for giving the matching word.
    marker.semantics = TRY(r.required<std::string>("semantics"));
    marker.matched = TRY(r.required<bool>("matched"));
    return marker;
}

Json MarkersResultMarker::to_json() const {
    Json out = Json::object();
    out["id"] = id;
    out["text_match"] = text_match;
    out["color"] = color;
    put_present(out, "status", status);
    out["comment"] = comment;
    put_present(out, "category", category);
    out["semantics"] = semantics;
    out["matched"] = matched;
    return out;
}

Result<MarkersResultData> MarkersResultData::from_json(const Json& value) {
    return read_markers(value, false);
}

Result<MarkersResultData> MarkersResultData::from_stored_json(const Json& value) {
    return read_markers(value, true);
}

Json MarkersResultData::to_json() const {
    Json out = Json::object();
    out["markers"] = write_list(markers);
    put_present(out, "label", label);
    // Both counts are the stored members, not computed from markers, so code that changes the list
    // must update them as well.
    out["matched_count"] = matched_count;
    out["total_count"] = total_count;
    return out;
}

Result<ClearMarkersInput> ClearMarkersInput::from_json(const Json& value) {
    const auto r = TRY(FieldReader::open(value, "struct ClearMarkersInput", kScopeKeys));
    // The scope is accepted as any string at this point; which words are valid is for the tool to
    // decide.
    return ClearMarkersInput{TRY(r.required<std::string>("scope"))};
}

Result<ClearMarkersResultData> ClearMarkersResultData::from_json(const Json& value) {
    const auto r = TRY(FieldReader::open(value, "struct ClearMarkersResultData", kScopeKeys));
    return ClearMarkersResultData{TRY(r.required<std::string>("scope"))};
}

Json ClearMarkersResultData::to_json() const {
    Json out = Json::object();
    out["scope"] = scope;
    return out;
}

}  // namespace tavvel_lib::services::chat_types
