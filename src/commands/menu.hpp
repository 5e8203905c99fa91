#pragma once
// The window's side of the application menu: the tavvel items and the accelerator overrides.

#include <chrono>
#include <functional>

#include "lib/command_table.hpp"
#include "shell/app.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::commands {

// Adds `menu_set_tavvels` and `menu_set_accelerators`.
void register_menu_commands(CommandTable& table);

namespace app_menu {

// How long a command waits for the main thread.
inline constexpr std::chrono::seconds kMenuAnswerLimit{2};

// Runs `change` on the main thread and waits for it at most `limit`: null when it succeeded
// or did not answer in time (it still runs later), its message when it failed, and an error
// when it could not be queued or was dropped without running.
Result<Json> run_menu_mutation(const shell::App& app, shell::MenuBar& bar,
                               std::function<Status(shell::App&)> change,
                               std::chrono::milliseconds limit = kMenuAnswerLimit);

}  // namespace app_menu
}  // namespace tavvel_lib::commands
