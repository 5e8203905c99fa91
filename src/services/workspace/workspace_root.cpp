#include "services/workspace/workspace_root.hpp"

#include <filesystem>

#include "filesystem/config.hpp"
#include "filesystem/paths.hpp"
#include "filesystem/workspace_config.hpp"
#include "util/log.hpp"

namespace tavvel_lib::services::workspace_root {
namespace fs = std::filesystem;

namespace {

// Equal components: a trailing or doubled "/" makes no difference, nothing is resolved.
bool same_components(const fs::path& a, const fs::path& b) {
    return filesystem::paths::path_contains(a, b) && filesystem::paths::path_contains(b, a);
}

}  // namespace

Status validate_workspace_root(const filesystem::TavvelConfig& config, std::string_view path) {
    const fs::path given{std::string(path)};
    const auto resolved = filesystem::WorkspaceConfig::resolve_path(path);
    const auto user = TRY(config.load_user_config_with_recovery());
    for (const auto& root : user.workspaces.roots) {
        if (same_components(fs::path(root.path), given)) return ok();
        const auto canonical = filesystem::WorkspaceConfig::resolve_path(root.path);
        if (!canonical) continue;
        if (filesystem::paths::paths_equal(*canonical, given)) return ok();
        if (resolved && filesystem::paths::paths_equal(*canonical, *resolved)) return ok();
    }
    log::warn("not a registered workspace root: {}", path);
    return fail(std::string(kNotARootMessage) + filesystem::paths::display_name(given));
}

}  // namespace tavvel_lib::services::workspace_root
