#pragma once
// The records of `annotate_document` (markers placed on matching text) and `clear_markers`.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::chat_types {

// One requested marker; a `status` makes it an assessment marker.
struct AnnotateDocumentMarkerInput {
    std::string text_match;
    std::string color;
    std::optional<std::string> status;
    std::string comment;
    std::optional<std::string> category;

    static Result<AnnotateDocumentMarkerInput> from_json(const Json& value);
    bool operator==(const AnnotateDocumentMarkerInput&) const = default;
};

struct AnnotateDocumentInput {
    std::optional<std::string> label;
    std::vector<AnnotateDocumentMarkerInput> markers;

    static Result<AnnotateDocumentInput> from_json(const Json& value);
    bool operator==(const AnnotateDocumentInput&) const = default;
};

// One placed marker.
struct MarkersResultMarker {
    std::string id;  // a fresh UUID v4 per marker
    std::string text_match;
    std::string color;  // resolved
    std::optional<std::string> status;
    std::string comment;
    std::optional<std::string> category;
    std::string semantics;  // "assessment" with a status, else "annotation"
    bool matched = false;

    // The semantics a marker with or without a status has.
    static std::string_view semantics_for(const std::optional<std::string>& status);
    static Result<MarkersResultMarker> from_json(const Json& value);
    Json to_json() const;
    bool operator==(const MarkersResultMarker&) const = default;
};

// The payload after "MARKERS_RESULT:".
struct MarkersResultData {
    std::vector<MarkersResultMarker> markers;
    std::optional<std::string> label;
    uint64_t matched_count = 0;
    uint64_t total_count = 0;

    static Result<MarkersResultData> from_json(const Json& value);
    // As stored turns are read back for masking: `matched_count` may be missing (0).
    static Result<MarkersResultData> from_stored_json(const Json& value);
    Json to_json() const;
    bool operator==(const MarkersResultData&) const = default;
};

struct ClearMarkersInput {
    std::string scope;  // the tool accepts "all", "assessments" and "annotations"

    static Result<ClearMarkersInput> from_json(const Json& value);
    bool operator==(const ClearMarkersInput&) const = default;
};

// The payload after "CLEAR_MARKERS_RESULT:".
struct ClearMarkersResultData {
    std::string scope;

    static Result<ClearMarkersResultData> from_json(const Json& value);
    Json to_json() const;
    bool operator==(const ClearMarkersResultData&) const = default;
};

}  // namespace tavvel_lib::services::chat_types
