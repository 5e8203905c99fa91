#include "commands/registry.hpp"

namespace tavvel_lib::commands {

// One line per command group, in subsystem order.
void register_all(CommandTable& table) {
    (void)table;
}

}  // namespace tavvel_lib::commands
