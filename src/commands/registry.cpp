#include "commands/registry.hpp"

#include "commands/changelog.hpp"
#include "commands/indexing.hpp"
#include "commands/legal.hpp"
#include "commands/open_files.hpp"
#include "commands/session.hpp"
#include "commands/settings.hpp"
#include "commands/system.hpp"

namespace tavvel_lib::commands {

// One line per command group, in subsystem order.
CommandTable build_table() {
    CommandTable table;
    register_open_files_commands(table);
    register_session_commands(table);
    register_system_commands(table);
    register_legal_commands(table);
    register_changelog_commands(table);
    register_settings_commands(table);
    register_indexing_commands(table);
    return table;
}

}  // namespace tavvel_lib::commands
