#pragma once
// The commands of the workspace roots (list, add by drop or dialog, remove, reorder, switch
// indexing) and of a pending recovery of a broken settings.yaml, which the same settings
// screen settles.

#include "lib/command_table.hpp"

namespace tavvel_lib::commands {

void register_workspace_root_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
