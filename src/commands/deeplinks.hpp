#pragma once
// The front end's side of deep links: the queued links routed into import requests, and the
// user's answer to one of them.

#include "lib/command_table.hpp"

namespace tavvel_lib::commands {

// Adds `drain_pending_deeplink_imports` and `confirm_deeplink_import`.
void register_deeplink_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
