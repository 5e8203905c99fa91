#pragma once
// The front end's side of the open-files queue.

#include "lib/command_table.hpp"

namespace tavvel_lib::commands {

// Adds `drain_pending_open_files`.
void register_open_files_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
