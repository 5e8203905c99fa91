/*
 * Parses the requests of the assessment tool and converts its verdicts to and from JSON, using the
 * same FieldReader pattern as the annotation records. A request finding may name a text pattern; a
 * result finding carries an AnnotateResultTarget in its place, so changes to that type's JSON also
 * change the verdicts. Requests may leave out severity and findings, but results must contain
 * both.
 */
#include "services/chat_types/assessment.hpp"

#include <array>

#include "services/chat_types/record_reader.hpp"

namespace tavvel_lib::services::chat_types {

namespace {

constexpr std::array<std::string_view, 4> kFindingKeys = {"pattern", "severity", "description",
                                                          "suggestion"};
constexpr std::array<std::string_view, 4> kToolKeys = {"status", "reason", "category", "findings"};

}  // namespace

// Only description is mandatory: {"description":"Too long"} parses to a finding of severity "info"
// without pattern or suggestion. The severity text is kept as sent and is not compared with the
// schema's words here.
Result<AssessFinding> AssessFinding::from_json(const Json& value) {
    const auto r = TRY(FieldReader::open(value, "struct AssessFinding", kFindingKeys));
    AssessFinding finding;
    finding.pattern = TRY(r.optional<std::string>("pattern"));
    finding.severity = TRY(r.defaulted<std::string>("severity", "info"));
    finding.description = TRY(r.required<std::string>("description"));
    finding.suggestion = TRY(r.optional<std::string>("suggestion"));
    return finding;
}

Result<AssessToolInput> AssessToolInput::from_json(const Json& value) {
    const auto r = TRY(FieldReader::open(value, "struct AssessToolInput", kToolKeys));
    AssessToolInput input;
    input.status = TRY(r.required<std::string>("status"));
    input.reason = TRY(r.required<std::string>("reason"));
    input.category = TRY(r.optional<std::string>("category"));
    // A verdict without findings is valid, for example a plain "green" with a reason; a left-out
    // list becomes an empty vector, so callers need not tell the two apart.
    input.findings = TRY(r.defaulted<std::vector<AssessFinding>>("findings", {}));
    return input;
}

}  // namespace tavvel_lib::services::chat_types

namespace tavvel_lib::services::chat::types {

namespace {

using chat_types::FieldReader;
using chat_types::put_or_null;
using chat_types::write_list;

constexpr std::array<std::string_view, 4> kFindingKeys = {"description", "severity", "suggestion",
                                                          "target"};
// Follows the order in which to_json writes the fields; category comes last here but third in the
// request's kToolKeys, so the two tables are not interchangeable.
constexpr std::array<std::string_view, 4> kDataKeys = {"status", "reason", "findings", "category"};

}  // namespace

Result<AssessResultFinding> AssessResultFinding::from_json(const Json& value) {
    const auto r = TRY(FieldReader::open(value, "struct AssessResultFinding", kFindingKeys));
    AssessResultFinding finding;
    finding.description = TRY(r.required<std::string>("description"));
    finding.severity = TRY(r.required<std::string>("severity"));
    finding.suggestion = TRY(r.optional<std::string>("suggestion"));
    // A finding that points nowhere is legal, hence optional; a target that is present must still
    // parse as a pattern or a range.
    finding.target = TRY(r.optional<AnnotateResultTarget>("target"));
    return finding;
}

Json AssessResultFinding::to_json() const {
    Json out = Json::object();
    out["description"] = description;
    out["severity"] = severity;
    put_or_null(out, "suggestion", suggestion);
    // The target is a nested record whose own to_json builds the value. The else branch writes an
    // explicit null, so the key is there either way, in line with suggestion above.
    if (target) {
        out["target"] = target->to_json();
    } else {
        out["target"] = nullptr;
    }
    return out;
}

Result<AssessResultData> AssessResultData::from_json(const Json& value) {
    const auto r = TRY(FieldReader::open(value, "struct AssessResultData", kDataKeys));
    AssessResultData data;
    data.status = TRY(r.required<std::string>("status"));
    data.reason = TRY(r.required<std::string>("reason"));
    // Unlike in the request, the list is required: to_json writes it even for a verdict with no
    // findings.
    data.findings = TRY(r.required<std::vector<AssessResultFinding>>("findings"));
    data.category = TRY(r.optional<std::string>("category"));
    return data;
}

Json AssessResultData::to_json() const {
    Json out = Json::object();
    out["status"] = status;
    out["reason"] = reason;
    out["findings"] = write_list(findings);
    put_or_null(out, "category", category);
    return out;
}

}  // namespace tavvel_lib::services::chat::types
