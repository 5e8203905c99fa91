#pragma once
// The maintenance commands: `run_garbage_collection` (with or without the missing-file
// check, over the configured roots), `get_database_stats` and `check_database_integrity`.

#include "lib/command_table.hpp"

namespace tavvel_lib::commands {

void register_database_maintenance_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
