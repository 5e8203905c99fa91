/*
 * Builds the response format of a model request from the output type, using the schemas compiled
 * in as resources. A schema is looked up, parsed, key-sorted and then wrapped under a name. The
 * playbook variant also edits the schema before it is wrapped, to limit which positions a finding
 * may name.
 */
#include "tavvels/output_schema.hpp"

#include "resources/resources.hpp"
#include "tavvels/render_context.hpp"

namespace tavvel_lib::tavvels::output_schema {

using types::OutputType;

namespace {

// The subschema that playbook_response_format replaces.
constexpr std::string_view kPositionPointer = "/properties/findings/items/properties/position";

}  // namespace

Json parse_bundled(std::string_view text) {
    auto parsed = util::json::parse_strict(text);
    // A schema that does not parse becomes one that accepts any object, so the caller still gets a
    // usable format.
    if (!parsed) return Json{{"type", "object"}};
    return types::sorted_keys(*parsed);
}

Json bundled_schema(std::string_view path) {
    return parse_bundled(resources::find(path).value_or(""));
}

Json json_schema_format(std::string_view name, const Json& schema) {
    Json inner = Json::object();
    // Members are set in ascending key order here and below, as the sorting covers just the schema
    // itself.
    inner["name"] = std::string(name);
    inner["schema"] = types::sorted_keys(schema);
    Json out = Json::object();
    out["json_schema"] = std::move(inner);
    out["type"] = "json_schema";
    return out;
}

std::optional<Json> response_format_for_output_type(OutputType type,
                                                    const std::optional<Json>& schema) {
    switch (type) {
        case OutputType::Text:
            return std::nullopt;
        case OutputType::TrafficLight:
            return json_schema_format("traffic_light", bundled_schema(kTrafficLightSchema));
        case OutputType::Annotations:
            return json_schema_format("annotations", bundled_schema(kAnnotationsSchema));
        case OutputType::Json:
            // The only case that reads the schema argument.
            if (schema) return json_schema_format("tavvel_json", *schema);
            return Json{{"type", "json_object"}};
        case OutputType::List:
            return json_schema_format("list", bundled_schema(kListSchema));
        case OutputType::PlaybookVerdicts:
            return json_schema_format("playbook_verdicts", bundled_schema(kPlaybookVerdictsSchema));
    }
    return std::nullopt;
}

std::optional<Json> response_format_for_whole_document(const types::OutputConfig& output) {
    // The flag counts only together with the traffic light type; with another type it changes
    // nothing.
    if (output.type == OutputType::TrafficLight && output.missing_clauses)
        return json_schema_format("traffic_light",
                                  bundled_schema(kTrafficLightMissingClausesSchema));
    return response_format_for_output_type(output.type, std::nullopt);
}

Json playbook_response_format(const std::vector<std::string>& position_ids) {
    Json schema = bundled_schema(kPlaybookVerdictsSchema);
    const Json::json_pointer at{std::string(kPositionPointer)};
    // The fallback schema has no such place, and indexing by pointer would create it. The test
    // leaves that schema as it is.
    if (schema.contains(at)) {
        Json ids = Json::array();
        for (const auto& id : position_ids) ids.push_back(id);
        // Replaces the whole subschema. Ids p1 and p2 give an enum of "p1" and "p2" with type
        // string; an empty list gives an enum that no value can meet.
        Json position = Json::object();
        position["enum"] = std::move(ids);
        position["type"] = "string";
        schema[at] = std::move(position);
    }
    return json_schema_format("playbook_verdicts", schema);
}

}  // namespace tavvel_lib::tavvels::output_schema
