#pragma once
// `get_document_outline` and `get_document_section`: the headings of a document file and the
// text of one section, found by anchor or title.

#include "lib/command_table.hpp"

namespace tavvel_lib::commands {

void register_outline_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
