#pragma once
// The native file dialogs on behalf of the front end: a file to open, a target to save to,
// an output folder. What the user picks is granted to the write guard before it is handed
// back, so the front end can save there even outside every workspace root.

#include "lib/command_table.hpp"

namespace tavvel_lib::commands {

void register_file_dialog_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
