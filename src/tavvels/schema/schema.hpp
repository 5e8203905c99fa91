#pragma once
// The tavvel schema (JSON Schema draft-07, compiled in as tavvel.schema.json) and the
// validator that checks values against it. Every check gives the list of all faults, each
// with a JSON Pointer to where it lies; an empty list means valid.
//
// The validator is our own and knows the draft-07 keywords the tavvel schema uses: type,
// required, properties, additionalProperties, pattern, minLength, enum, const, minimum,
// maximum, items, minItems, maxItems, oneOf and $ref into the same document (annotations such as
// title, description and default are allowed and ignored). A schema that uses any other
// draft-07 assertion is refused when it is compiled, so no rule is ever skipped silently.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavvels/schema/validation_error.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::tavvels::schema {

// The embedded text.
std::string_view tavvel_schema_text();

class SchemaValidator {
  public:
    // Compiles the embedded tavvel schema ("Bundled tavvel.schema.json is not valid JSON",
    // "Failed to compile schema: ...").
    static Result<SchemaValidator> create();
    // Compiles any schema of the supported keywords ("Failed to compile schema: ...").
    static Result<SchemaValidator> compile(const Json& schema);

    // Never fails; thread-safe.
    std::vector<ValidationError> validate(const Json& value) const;
    // A text that does not parse gives one fault with the empty path, "Invalid YAML: ..."
    // and the line of the fault when the reader names one.
    std::vector<ValidationError> validate_yaml(std::string_view text) const;

    struct Compiled;

  private:
    explicit SchemaValidator(std::shared_ptr<const Compiled> c) : compiled_(std::move(c)) {}
    std::shared_ptr<const Compiled> compiled_;
};

// The message the validator gives for a schema that is not the validator's to check starts
// with this, so callers can tell "not supported" from "broken".
inline constexpr std::string_view kUnsupportedKeyword = "the keyword `";

// The message of a creation, update or validation that has no validator to run.
inline constexpr std::string_view kSchemaUnavailable = "the tavvel schema could not be loaded";

}  // namespace tavvel_lib::tavvels::schema

namespace tavvel_lib::tavvels::schema {

// Checks where the validator may be missing (it could not be built): its absence is the
// error kSchemaUnavailable, never an empty list that reads as valid.
Result<std::vector<ValidationError>> validate_with(const SchemaValidator* validator,
                                                   const Json& value);
Result<std::vector<ValidationError>> validate_yaml_with(const SchemaValidator* validator,
                                                        std::string_view text);

}  // namespace tavvel_lib::tavvels::schema
