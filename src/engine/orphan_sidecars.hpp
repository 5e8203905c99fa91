#pragma once
// Servers left running by an earlier run of this program (one killed hard, say) are found at
// start-up and stopped. A server is ours when its executable is the llama-server beside our
// own and its environment carries our marker; it is left over when the process the marker
// names (by pid and start time) is gone. Whatever its parent is: under a subreaper an orphan's
// parent is not process 1. No other process is ever signalled.

#include <filesystem>
#include <string>
#include <string_view>

namespace tavvel_lib::engine::sidecar {

// The environment variable every server we start carries.
constexpr std::string_view kOwnerVariable = "TAVVEL_SIDECAR_OWNER";

// This process as the marker names it: "{pid}:{start time in clock ticks}".
std::string owner_marker();

// Kills the left-over servers of the llama-server beside the executable. Never fails; each
// kill is logged.
void reap_orphan_sidecars();
// The same for the servers of `sidecar_program` (a canonical path).
void reap_orphan_sidecars(const std::filesystem::path& sidecar_program);

}  // namespace tavvel_lib::engine::sidecar
