#pragma once
// `get_cost_summary` and `get_document_cost`: the cost reports over request_cost_log.

#include "lib/command_table.hpp"

namespace tavvel_lib::commands {

void register_cost_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
