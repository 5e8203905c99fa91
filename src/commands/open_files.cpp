#include "commands/open_files.hpp"

#include "commands/args.hpp"
#include "lib/pending_opens.hpp"
#include "lib/run_events.hpp"

namespace tavvel_lib::commands {
namespace {

// Every queued path, in arrival order, as text. The write guard's grant of each path joins
// here once the guard is part of the managed state.
Result<Json> drain_pending_open_files(shell::Invocation& inv) {
    auto pending = TRY(state<PendingOpens>(inv, "pending"));
    Json out = Json::array();
    for (const auto& p : pending->drain()) out.push_back(lossy_path_text(p));
    return out;
}

}  // namespace

void register_open_files_commands(CommandTable& table) {
    table.add("drain_pending_open_files", 1, CommandMode::Sync, drain_pending_open_files);
}

}  // namespace tavvel_lib::commands
