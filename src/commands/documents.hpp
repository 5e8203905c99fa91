#pragma once
// The document commands by id (fetch, list, create, update, delete, drop an ephemeral
// document's index data) and the two parse commands.

#include "lib/command_table.hpp"

namespace tavvel_lib::commands {

void register_document_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
