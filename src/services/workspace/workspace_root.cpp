/*
 * Decides whether a path names a configured root, comparing it with each root first as written and
 * then with the root, or both, resolved. A match alone is not enough: the folder must also pass
 * the root rules. A path or root that does not resolve is no error in itself, it just has fewer
 * ways to match.
 */
#include "services/workspace/workspace_root.hpp"

#include <filesystem>
#include <optional>

#include "filesystem/paths.hpp"
#include "filesystem/root_rules.hpp"
#include "filesystem/user_config.hpp"
#include "filesystem/workspace_config.hpp"
#include "util/log.hpp"

namespace tavvel_lib::services::workspace_files {
namespace fs = std::filesystem;
namespace paths = filesystem::paths;
using filesystem::WorkspaceConfig;

namespace {

bool same_components(const fs::path& a, const fs::path& b) {
    return paths::path_contains(a, b) && paths::path_contains(b, a);
}

std::optional<fs::path> resolved(std::string_view text) {
    auto r = WorkspaceConfig::resolve_path(text);
    if (!r) return std::nullopt;
    return std::move(*r);
}

}  // namespace

Status validate_workspace_root(const filesystem::TavvelConfig& config, std::string_view path) {
    const fs::path given(path);
    const std::optional<fs::path> canonical = resolved(path);
    const auto user = TRY(config.load_user_config_with_recovery());
    // A root written by hand into settings.yaml is still judged by the root rules.
    const auto admitted = [&]() -> Status {
        // A path that does not resolve is judged by the rules as given.
        const fs::path folder = canonical ? *canonical : given;
        if (auto refused = filesystem::root_rules::refusal(folder, config.app_data())) {
            log::warn("Not using the workspace root {}: {}", paths::norm(given), *refused);
            return fail(*refused);
        }
        return ok();
    };
    for (const auto& root : user.workspaces.roots) {
        // Needs nothing resolved, so a root whose folder is gone can still match as written.
        if (same_components(fs::path(root.path), given)) return admitted();
        const auto root_canonical = resolved(root.path);
        // The remaining comparisons need the root's canonical folder.
        if (!root_canonical) continue;
        if (paths::paths_equal(*root_canonical, given)) return admitted();
        if (canonical && paths::paths_equal(*root_canonical, *canonical)) return admitted();
    }
    // The log gets the whole path, the caller its display name.
    log::warn("not a registered workspace root: {}", paths::norm(given));
    return fail("Path is not a registered workspace root: " + paths::display_name(given));
}

}  // namespace tavvel_lib::services::workspace_files
