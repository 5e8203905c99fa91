#pragma once
// The response format a model request carries for a tavvel's output type, and the five JSON
// Schemas compiled in for the structured types. Every object of a format holds its members
// in ascending byte order of their keys.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavvels/types.hpp"
#include "util/json.hpp"

namespace tavvel_lib::tavvels::output_schema {

// Where the compiled-in schemas stand among the resources.
inline constexpr std::string_view kTrafficLightSchema = "schemas/traffic_light.schema.json";
inline constexpr std::string_view kTrafficLightMissingClausesSchema =
    "schemas/traffic_light_missing_clauses.schema.json";
inline constexpr std::string_view kAnnotationsSchema = "schemas/annotations.schema.json";
inline constexpr std::string_view kListSchema = "schemas/list.schema.json";
inline constexpr std::string_view kPlaybookVerdictsSchema = "schemas/playbook_verdicts.schema.json";

// The schema text parsed, keys sorted; {"type":"object"} when it does not parse.
Json parse_bundled(std::string_view text);
// The compiled-in schema at `path`, parsed as above.
Json bundled_schema(std::string_view path);

// {"json_schema":{"name":…,"schema":…},"type":"json_schema"}.
Json json_schema_format(std::string_view name, const Json& schema);

// Nothing for text; the JSON-object format for json without a schema; otherwise the schema
// format of the type (a json tavvel's own schema under "tavvel_json", unchanged).
std::optional<Json> response_format_for_output_type(types::OutputType type,
                                                    const std::optional<Json>& schema);

// For a run over the whole document in one call: the traffic light with missing clauses when
// the output asks for them, else the type's format without its schema.
std::optional<Json> response_format_for_whole_document(const types::OutputConfig& output);

// The findings format of one Playbook Check call, `position` narrowed to these ids in order.
Json playbook_response_format(const std::vector<std::string>& position_ids);

}  // namespace tavvel_lib::tavvels::output_schema
