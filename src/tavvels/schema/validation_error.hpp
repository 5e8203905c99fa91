#pragma once
// What a schema check reports, and the two pieces every reader of JSON from YAML shares: the
// JSON Pointer token of a member name and the YAML-to-JSON conversion that keeps positions.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/yaml.hpp"

namespace tavvel_lib::tavvels::schema {

struct ValidationError {
    std::string path;              // a JSON Pointer into the validated value
    std::string message;           // one English line
    std::optional<uint64_t> line;  // 1-based; only for YAML that does not parse
    friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

// {"path","message","line"}; "line" only when present.
Json to_json(const ValidationError& error);
Json to_json(const std::vector<ValidationError>& errors);

// Where the values of a JSON value read from YAML stood, so that messages can say so, and
// which ones had nothing after their colon.
struct YamlOrigin {
    std::map<std::string, util::yaml::Mark> marks;  // by JSON Pointer
    std::map<std::string, bool> blank;              // by JSON Pointer: written as nothing
};

// One member name as a JSON Pointer token ("~" as "~0", "/" as "~1").
std::string pointer_token(std::string_view key);

// A YAML node as a JSON value: mappings become objects, sequences arrays, scalars strings,
// numbers, booleans or null. `origin`, when given, is filled with the positions.
Json yaml_to_json(const util::yaml::Node& node, YamlOrigin* origin = nullptr);

}  // namespace tavvel_lib::tavvels::schema
