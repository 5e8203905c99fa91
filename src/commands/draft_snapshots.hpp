#pragma once
// The draft snapshot commands: `draft_snapshot_upsert`, `draft_snapshot_list`,
// `draft_snapshot_mark_closed` and `draft_snapshot_delete` over the draft snapshot store.

#include "lib/command_table.hpp"

namespace tavvel_lib::commands {

void register_draft_snapshot_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
