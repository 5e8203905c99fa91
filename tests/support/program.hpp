#pragma once
// The program's own command table, for tests that drive real commands headless.

#include "lib/command_table.hpp"
#include "shell/headless/headless_app.hpp"

namespace tavvel_test {

const tavvel_lib::CommandTable& program_table();
// Dispatches over program_table(), as the desktop program does.
tavvel_lib::shell::Dispatch program_dispatch();
// Dispatches over `table`, which must outlive the app.
tavvel_lib::shell::Dispatch dispatch_over(const tavvel_lib::CommandTable& table);

}  // namespace tavvel_test
