#pragma once
// The semantic search commands: `search_chunks` (free text over the whole index) and
// `find_similar_chunks` (chunks of other documents that resemble one chunk).

#include "lib/command_table.hpp"

namespace tavvel_lib::commands {

void register_search_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
