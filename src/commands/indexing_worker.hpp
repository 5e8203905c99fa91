#pragma once
// The controls of the background indexing worker: start (when indexing is switched on),
// stop, pause, resume, its status and the queue's counts. None of them waits for the loop.

#include "lib/command_table.hpp"

namespace tavvel_lib::commands {

void register_indexing_worker_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
