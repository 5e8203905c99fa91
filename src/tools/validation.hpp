#pragma once
// A tool call's arguments checked against the tool's schema before it runs: arrays and
// objects the model sent as JSON strings are read back first where the schema asks for them,
// then every fault is reported with where it lies.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "tavvels/schema/schema.hpp"
#include "util/json.hpp"

namespace tavvel_lib::tools::validation {

// The input as it will run, or one line per fault ("/operations/0: ...").
using ValidatedInput = tl::expected<Json, std::vector<std::string>>;

// A string where the schema's `type` is exactly "array" or "object" becomes the value it
// holds when it parses as one; objects are walked by `properties`; arrays and everything
// else stay as they are.
Json coerce_value(const Json& value, const Json& schema);

// Coerces a top-level object key by key, compiles the schema (one line "Schema compilation
// error: ..." when it does not compile) and validates.
ValidatedInput validate_tool_input(const Json& input, const Json& schema);

// validate_tool_input for a caller that checks many calls against the same few schemas (an
// agent turn): each schema is compiled once. A schema is known by its address, so it must
// outlive the cache and stay unchanged.
class CompiledSchemas {
  public:
    ValidatedInput validate(const Json& input, const Json& schema);

  private:
    std::vector<std::pair<const Json*, Result<tavvels::schema::SchemaValidator>>> compiled_;
};

// "Invalid input for '{tool}'. Errors:\n- ...\n- ...\nPlease fix the input and try again."
std::string format_validation_error(std::string_view tool_name,
                                    const std::vector<std::string>& errors);

}  // namespace tavvel_lib::tools::validation
