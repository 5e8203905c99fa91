#pragma once
// The one handler for every invocation addressed to the program's own commands.

#include <memory>

#include "lib/command_table.hpp"
#include "lib/services.hpp"
#include "shell/invocation.hpp"

namespace tavvel_lib {

// Finds the command and runs it with `services`: a synchronous body before this returns, an
// asynchronous one as a task on the runtime, a synchronous one marked off-thread on the
// blocking pool, a blocking one on the pool awaited by a task within its bound. Gives back
// false, without answering, when the name is not in the table.
bool dispatch(const CommandTable& table, std::shared_ptr<const Services> services,
              const std::shared_ptr<shell::Invocation>& invocation);

// What the shell does with every invocation: dispatch, and answer
// "Command {name} not found" when the table has no such name.
void handle_invocation(const CommandTable& table, std::shared_ptr<const Services> services,
                       std::shared_ptr<shell::Invocation> invocation);

}  // namespace tavvel_lib
