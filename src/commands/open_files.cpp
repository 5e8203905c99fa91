#include "commands/open_files.hpp"

#include "commands/args.hpp"
#include "filesystem/paths.hpp"
#include "filesystem/write_guard.hpp"
#include "lib/pending_opens.hpp"
#include "lib/run_events.hpp"

namespace tavvel_lib::commands {
namespace {

// Every queued path, in arrival order, as text; each is granted to the write guard again
// (granting twice changes nothing).
Result<Json> drain_pending_open_files(const Services& svc, shell::Invocation& inv) {
    auto pending = svc.pending_opens.get();
    auto guard = svc.write_guard.get();
    auto paths = pending->drain();
    Json out = Json::array();
    for (const auto& p : paths) {
        guard->allow_path(p);
        out.push_back(filesystem::paths::norm(p));
    }
    return out;
}

}  // namespace

void register_open_files_commands(CommandTable& table) {
    table.add("drain_pending_open_files", Subsystem::Shell, CommandMode::Sync,
              drain_pending_open_files);
}

}  // namespace tavvel_lib::commands
