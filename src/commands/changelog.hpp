#pragma once
// `get_current_changelog`: the release notes of the running version.

#include "lib/command_table.hpp"

namespace tavvel_lib::commands {

void register_changelog_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
