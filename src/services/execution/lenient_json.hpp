#pragma once
// Reading a model's JSON answer as models write it: surrounding white space and one code
// fence around the value are dropped; anything else about the text must be one JSON value.
// And writing merged values the one way every merged result is written.

#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace tavvel_lib::services::execution {

// The value, or nothing for any syntax fault or text after the value.
std::optional<Json> parse_json_lenient(std::string_view text);

// Compact, with the members of every object in ascending byte order of their keys.
std::string compact_sorted(const Json& value);

}  // namespace tavvel_lib::services::execution
