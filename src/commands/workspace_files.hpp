#pragma once
// The file-first commands that bring files into a workspace root, list what a root holds,
// and rename, move, create, trash and reveal files and folders.

#include "lib/command_table.hpp"

namespace tavvel_lib::commands {

void register_workspace_file_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
