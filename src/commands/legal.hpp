#pragma once
// The legal commands: which required documents still need an acceptance, recording
// acceptances in the append-only `acceptances` table, and a document's text for display.

#include <optional>
#include <string>

#include "lib/command_table.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::commands::legal {

enum class AcceptanceMethod {
    ModalInitial,
    ModalReaccept,
    SettingsActivation,
    SettingsRevocation,
    InAppSetting,
};
std::string_view method_name(AcceptanceMethod m);  // "modal_initial", ...

struct AcceptanceInput {
    std::string id;
    std::string version;
    std::string locale;
    AcceptanceMethod acceptance_method = AcceptanceMethod::ModalInitial;

    static Result<AcceptanceInput> from_json(const Json& value);
};

// The reason an input may not be recorded, or nullopt.
std::optional<std::string> validate_input(const AcceptanceInput& input);

}  // namespace tavvel_lib::commands::legal

namespace tavvel_lib::commands {

void register_legal_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
