/*
 * Reads the id and variables of a tavvel run from an object or a two-place array, failing when the
 * id is missing.
 */
#include "services/chat_types/tavvel_run.hpp"

#include <array>

#include "services/chat_types/record_reader.hpp"

namespace tavvel_lib::services::chat_types {

namespace {
constexpr std::array<std::string_view, 2> kKeys = {"tavvel_id", "variables"};
}  // namespace

Result<ExecuteTavvelInput> ExecuteTavvelInput::from_json(const Json& value) {
    const auto r = TRY(FieldReader::open(value, "struct ExecuteTavvelInput", kKeys));
    ExecuteTavvelInput input;
    input.tavvel_id = TRY(r.required<std::string>("tavvel_id"));
    // The default covers absence only; an explicit null is read as a value.
    input.variables = TRY(r.defaulted<std::map<std::string, Json>>("variables", {}));
    return input;
}

}  // namespace tavvel_lib::services::chat_types
