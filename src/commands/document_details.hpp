#pragma once
// `get_document_details` and `update_document_details`: the details panel of one Markdown
// file and the write-back of the user's edits.

#include "lib/command_table.hpp"

namespace tavvel_lib::commands {

void register_document_details_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
