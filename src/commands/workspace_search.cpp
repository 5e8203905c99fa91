#include "commands/workspace_search.hpp"

#include <filesystem>
#include <vector>
#include "commands/args.hpp"
#include "commands/file_first.hpp"

#include "filesystem/config.hpp"
#include "filesystem/paths.hpp"
#include "filesystem/root_rules.hpp"
#include "filesystem/user_config.hpp"
#include "filesystem/workspace_config.hpp"
#include "services/workspace/workspace_search.hpp"
#include "util/log.hpp"

namespace tavvel_lib::commands {

namespace {

// Hits answered when the front end names no limit (of one file when it names one).
constexpr uint64_t kDefaultLimit = 20;

Result<Json> search_workspace_files_command(const Services& svc, shell::Invocation& inv) {
    auto config = svc.config.get();
    auto query = TRY(arg<std::string>(inv, "query"));
    const uint64_t limit = TRY(opt_arg<uint64_t>(inv, "limit")).value_or(kDefaultLimit);
    const auto user = TRY(config->load_user_config_with_recovery());
    // Every configured root that still resolves, whatever its indexing switch, except the
    // folders no root may be (a hand-written "/" would have the whole disk read).
    std::vector<std::filesystem::path> roots;
    for (auto& root : filesystem::resolve_workspace_roots(user.workspaces).paths) {
        if (auto refused = filesystem::root_rules::refusal(root, config->app_data())) {
            log::warn("Not searching the workspace root {}: {}", filesystem::paths::norm(root),
                      *refused);
            continue;
        }
        roots.push_back(std::move(root));
    }
    const auto judge = filesystem::private_files::PrivateFiles::load(
        config->app_data(), file_first::private_user_config(inv));
    namespace ws = services::workspace_search;
    // One file's hits (the rest of a group), or hits grouped by file, or the first `limit`.
    if (auto file = TRY(opt_arg<std::string>(inv, "filePath"))) {
        return Json(TRY(
            ws::search_file_in_roots(roots, *file, query, static_cast<std::size_t>(limit), judge)));
    }
    if (auto per_file = TRY(opt_arg<uint64_t>(inv, "perFile"))) {
        ws::Grouping grouping;
        grouping.per_file = static_cast<std::size_t>(*per_file);
        grouping.files =
            static_cast<std::size_t>(TRY(opt_arg<uint64_t>(inv, "files")).value_or(grouping.files));
        return Json(TRY(ws::search_workspace_grouped(roots, query, grouping, judge)));
    }
    return Json(
        TRY(ws::search_workspace_multi(roots, query, static_cast<std::size_t>(limit), judge)));
}

}  // namespace

void register_workspace_search_commands(CommandTable& table) {
    table.add("search_workspace_files", Subsystem::Index, CommandMode::Sync,
              search_workspace_files_command);
}

}  // namespace tavvel_lib::commands
