#include "commands/registry.hpp"

#include "commands/settings.hpp"

namespace tavvel_lib::commands {

// One line per command group, in subsystem order.
void register_all(CommandTable& table) {
    register_settings_commands(table);
    (void)table;
}

}  // namespace tavvel_lib::commands
