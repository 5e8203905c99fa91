#pragma once
// The tavvel record and its variables, with the one set of keys, defaults and omission rules
// that the YAML file form, the JSON text for the front end, the JSON argument it sends and
// the JSON value handed to the schema all share.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavvels/schema/validation_error.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/time.hpp"
#include "util/yaml.hpp"

namespace tavvel_lib::tavvels::types {

// ---- variables --------------------------------------------------------------------------

enum class VariableKind { Text, Select, Slider, Checkbox };

// One form field of a tavvel, tagged by "type". Only the fields of its kind are read and
// written; the others stay at their defaults.
struct VariableDef {
    VariableKind kind = VariableKind::Text;
    std::optional<std::string> default_text;  // text and select "default"
    std::optional<std::string> placeholder;   // text
    std::vector<std::string> options;         // select
    double min = 0;                           // slider
    double max = 0;                           // slider
    double step = 1.0;                        // slider
    std::optional<double> default_number;     // slider "default"
    bool default_checked = false;             // checkbox "default"
    std::optional<std::string> label;
    std::optional<std::string> description;

    friend bool operator==(const VariableDef&, const VariableDef&) = default;
};

std::string_view kind_name(VariableKind kind);

// ---- the record -------------------------------------------------------------------------

enum class OutputType { Text, TrafficLight, Annotations, Json, List, PlaybookVerdicts };
inline constexpr OutputType kOutputTypes[] = {
    OutputType::Text, OutputType::TrafficLight, OutputType::Annotations,
    OutputType::Json, OutputType::List,         OutputType::PlaybookVerdicts};
// "text", "traffic_light", ...
std::string_view serialized_name(OutputType type);
// "Text", "TrafficLight", ...: the name other subsystems show (in lower case in prompts).
std::string_view display_name(OutputType type);

enum class SharedContext { Definitions };
enum class ExecutionMode { Fast, Quality };
enum class EngineType { Llm, Sql };

struct OutputConfig {
    OutputType type = OutputType::Text;
    std::optional<Json> schema;  // kept as given
    bool missing_clauses = false;
    friend bool operator==(const OutputConfig&, const OutputConfig&) = default;
};

struct BatchConfig {
    std::optional<SharedContext> shared_context;
    friend bool operator==(const BatchConfig&, const BatchConfig&) = default;
};

struct LLMParams {
    std::optional<float> temperature;
    std::optional<uint32_t> max_tokens;
    ExecutionMode mode = ExecutionMode::Fast;
    std::optional<std::string> model;
    friend bool operator==(const LLMParams&, const LLMParams&) = default;
};

struct TavvelMeta {
    bool builtin = false;
    std::string author = "user";
    std::string version = "1.0.0";
    std::vector<std::string> tags;
    util::SystemTime created;
    util::SystemTime updated;

    // builtin false, author "user", version "1.0.0", no tags, created and updated now.
    static TavvelMeta make_default();
    friend bool operator==(const TavvelMeta&, const TavvelMeta&) = default;
};

struct TavvelUI {
    std::optional<std::string> icon;
    std::optional<std::string> category;
    friend bool operator==(const TavvelUI&, const TavvelUI&) = default;
};

struct Tavvel {
    std::string id;
    std::string name;
    std::string description;
    OutputConfig output;
    std::optional<BatchConfig> batch;
    std::map<std::string, VariableDef> variables;
    LLMParams params;
    EngineType engine = EngineType::Llm;
    std::string template_;
    std::optional<std::string> system;
    TavvelMeta meta = TavvelMeta::make_default();
    TavvelUI ui;
    // Filled by the registry's consistency check; travels to the front end, never to disk.
    std::optional<std::vector<std::string>> broken_reasons;
    // The file the record was loaded from or saved to; in memory only.
    std::optional<std::string> loaded_from;

    Tavvel clone() const { return *this; }
    friend bool operator==(const Tavvel&, const Tavvel&) = default;
};

// ---- reading ----------------------------------------------------------------------------

using schema::pointer_token;
using schema::yaml_to_json;
using schema::YamlOrigin;

// Reads a record by the rules above. Messages name the key or value; from YAML they add
// the path of the enclosing keys and the line and column.
Result<Tavvel> tavvel_from_json(const Json& value);
Result<Tavvel> tavvel_from_yaml(std::string_view text);
Result<Tavvel> tavvel_from_yaml(const util::yaml::Node& node);
Result<VariableDef> variable_from_json(const Json& value);
Result<VariableDef> variable_from_yaml(const util::yaml::Node& node);

// ---- writing ----------------------------------------------------------------------------

// The ordered JSON form (the text for the front end is its compact dump). Non-finite
// numbers become null.
Json tavvel_to_json(const Tavvel& tavvel);
Json variable_to_json(const VariableDef& def);
// The compact JSON text for the front end.
std::string tavvel_to_json_text(const Tavvel& tavvel);
// The YAML form, as it stands in a file after the header (broken_reasons included when
// present; the file writer removes them).
util::yaml::Node tavvel_to_yaml(const Tavvel& tavvel);
util::yaml::Node variable_to_yaml(const VariableDef& def);

// ---- validation results -----------------------------------------------------------------

using schema::to_json;
using schema::ValidationError;

}  // namespace tavvel_lib::tavvels::types
