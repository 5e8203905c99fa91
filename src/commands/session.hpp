#pragma once
// The session-restore marker's commands: begin, was-interrupted, end.

#include "lib/command_table.hpp"

namespace tavvel_lib::commands {

void register_session_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
