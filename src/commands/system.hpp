#pragma once
// Facts about the installation and the machine: the install location, the distribution
// channel, whether the clipboard holds text, and the support diagnostics.

#include "lib/command_table.hpp"
#include "util/json.hpp"

namespace tavvel_lib::commands {

namespace support {
// The support record of this machine: version, platform, system, processor, memory.
Json system_diagnostics();
}  // namespace support

void register_system_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
