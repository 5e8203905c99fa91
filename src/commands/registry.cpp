#include "commands/registry.hpp"

#include "commands/convert.hpp"
#include "commands/database_maintenance.hpp"
#include "commands/draft_snapshots.hpp"
#include "commands/indexing.hpp"
#include "commands/open_files.hpp"
#include "commands/settings.hpp"

namespace tavvel_lib::commands {

// One line per command group, in subsystem order.
CommandTable build_table() {
    CommandTable table;
    register_open_files_commands(table);
    register_settings_commands(table);
    register_indexing_commands(table);
    register_draft_snapshot_commands(table);
    register_database_maintenance_commands(table);
    register_convert_commands(table);
    return table;
}

}  // namespace tavvel_lib::commands
