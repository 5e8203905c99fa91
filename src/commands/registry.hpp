#pragma once
// Every command group adds its commands here; lib/command_table.cpp calls register_all.

#include "lib/command_table.hpp"

namespace tavvel_lib::commands {

void register_all(CommandTable& table);

}  // namespace tavvel_lib::commands
