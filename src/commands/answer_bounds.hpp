#pragma once
// The answer bounds of the commands that may work longer than the table's default: each is
// the command's own longest wait, so a caller that waits this long (plus room for the answer
// to travel) hears the command's own word, a time-out sentence included.

#include "lib/command_table.hpp"

namespace tavvel_lib::commands {

// Runs of many model calls or a whole download have no bound of their own beyond each
// call's; a caller still stops waiting after this long.
inline constexpr std::chrono::milliseconds kLongestRunWithin = std::chrono::hours(24);

// Sets the bounds on the commands of `table` (all registered before).
void set_answer_bounds(CommandTable& table);

}  // namespace tavvel_lib::commands
