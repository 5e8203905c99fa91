#pragma once
// The records of `assess`: a traffic-light verdict on the document with its findings. A
// result writes null for an absent value.

#include <optional>
#include <string>
#include <vector>

#include "services/chat_types/annotation.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::chat_types {

struct AssessFinding {
    std::optional<std::string> pattern;
    std::string severity = "info";  // "info", "warning" or "critical" by the tool's schema
    std::string description;
    std::optional<std::string> suggestion;

    static Result<AssessFinding> from_json(const Json& value);
    bool operator==(const AssessFinding&) const = default;
};

struct AssessToolInput {
    std::string status;  // "green", "yellow" or "red" by the tool's schema
    std::string reason;
    std::optional<std::string> category;
    std::vector<AssessFinding> findings;

    static Result<AssessToolInput> from_json(const Json& value);
    bool operator==(const AssessToolInput&) const = default;
};

}  // namespace tavvel_lib::services::chat_types

namespace tavvel_lib::services::chat::types {

struct AssessResultFinding {
    std::string description;
    std::string severity;
    std::optional<std::string> suggestion;
    std::optional<AnnotateResultTarget> target;  // none when the finding points nowhere

    static Result<AssessResultFinding> from_json(const Json& value);
    Json to_json() const;
    bool operator==(const AssessResultFinding&) const = default;
};

// The payload after "TRAFFIC_LIGHT_RESULT:".
struct AssessResultData {
    std::string status;
    std::string reason;
    std::vector<AssessResultFinding> findings;
    std::optional<std::string> category;

    static Result<AssessResultData> from_json(const Json& value);
    Json to_json() const;
    bool operator==(const AssessResultData&) const = default;
};

}  // namespace tavvel_lib::services::chat::types
