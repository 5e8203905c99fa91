#pragma once
// The input of `execute_tavvel`: which saved tavvel to run and the values of its variables.

#include <map>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::chat_types {

struct ExecuteTavvelInput {
    std::string tavvel_id;
    std::map<std::string, Json> variables;  // empty when missing; a given value must be an object

    static Result<ExecuteTavvelInput> from_json(const Json& value);
    bool operator==(const ExecuteTavvelInput&) const = default;
};

}  // namespace tavvel_lib::services::chat_types
