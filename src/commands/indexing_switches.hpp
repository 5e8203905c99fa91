#pragma once
// The switch of semantic search: read it, flip it plainly (`set_indexing_enabled`), or turn
// it on only once the default embedding model answers (`enable_semantic_search`, which also
// registers and queues the indexed roots' documents) and off waiting for the job in hand
// (`disable_semantic_search`, which deletes nothing). Every change is announced with
// `indexing:settings-changed` and its new value.

#include "lib/command_table.hpp"

namespace tavvel_lib::commands {

void register_indexing_switch_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
