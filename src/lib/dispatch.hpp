#pragma once
// The one handler for every invocation addressed to the program's own commands.

#include <memory>

#include "lib/command_table.hpp"
#include "shell/invocation.hpp"

namespace tavvel_lib {

// Finds the command and runs it: a synchronous body before this returns, an asynchronous
// one as a task on the runtime, a synchronous one marked off-thread on the blocking pool. Gives
// back false, without answering, when the name is not in the table.
bool dispatch(const CommandTable& table, const std::shared_ptr<shell::Invocation>& invocation);

// What the shell does with every invocation: dispatch, and answer
// "Command {name} not found" when the table has no such name.
void handle_invocation(const CommandTable& table, std::shared_ptr<shell::Invocation> invocation);

}  // namespace tavvel_lib
