#include "commands/workspace_search.hpp"

#include "commands/args.hpp"
#include "filesystem/config.hpp"
#include "filesystem/user_config.hpp"
#include "filesystem/workspace_config.hpp"
#include "services/workspace/workspace_search.hpp"

namespace tavvel_lib::commands {

namespace {

// Hits answered when the front end names no limit.
constexpr uint64_t kDefaultLimit = 20;

Result<Json> search_workspace_files_command(shell::Invocation& inv) {
    auto config = TRY(state<filesystem::TavvelConfig>(inv, "fsConfig"));
    auto query = TRY(arg<std::string>(inv, "query"));
    const uint64_t limit = TRY(opt_arg<uint64_t>(inv, "limit")).value_or(kDefaultLimit);
    const auto user = TRY(config->load_user_config_with_recovery());
    // Every configured root that still resolves, whatever its indexing switch.
    const auto roots = filesystem::resolve_workspace_roots(user.workspaces);
    return Json(TRY(services::workspace_search::search_workspace_multi(
        roots.paths, query, static_cast<std::size_t>(limit))));
}

}  // namespace

void register_workspace_search_commands(CommandTable& table) {
    table.add("search_workspace_files", Subsystem::Index, CommandMode::Sync,
              search_workspace_files_command);
}

}  // namespace tavvel_lib::commands
