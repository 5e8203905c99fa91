#pragma once
// The program's own command table, for tests that drive real commands headless.

#include "lib/command_table.hpp"
#include "lib/services.hpp"
#include "shell/headless/headless_app.hpp"

namespace tavvel_test {

const tavvel_lib::CommandTable& program_table();
// Dispatches over program_table(), as the desktop program does.
tavvel_lib::shell::Dispatch program_dispatch();
// Dispatches over program_table() with exactly `services`, as a test builds it.
tavvel_lib::shell::Dispatch dispatch_with(tavvel_lib::Services services);
// Dispatches over `table`, which must outlive the app. The services are the record the setup
// left in the app, or else every state the test's app manages at the time of each invocation.
tavvel_lib::shell::Dispatch dispatch_over(const tavvel_lib::CommandTable& table);

}  // namespace tavvel_test
