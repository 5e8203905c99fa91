#pragma once
// `search_workspace_files`: the plain line search over every configured workspace root,
// which answers before anything is indexed and finds literal words embeddings miss.

#include "lib/command_table.hpp"

namespace tavvel_lib::commands {

void register_workspace_search_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
