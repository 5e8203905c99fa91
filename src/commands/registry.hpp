#pragma once
// Every command group adds its commands here; the program's entry builds the table once.

#include "lib/command_table.hpp"

namespace tavvel_lib::commands {

// The table with every command whose body exists.
CommandTable build_table();

}  // namespace tavvel_lib::commands
