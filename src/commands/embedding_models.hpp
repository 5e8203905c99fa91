#pragma once
// The embedding model commands (list, default, per-document statistics, the switch of the
// whole index to another model) and the clearing of the whole index.

#include "lib/command_table.hpp"

namespace tavvel_lib::commands {

void register_embedding_model_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
