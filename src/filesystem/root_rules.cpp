/*
 * Two checks on a canonical folder, each giving a sentence to show or nothing when the folder may
 * be used. refusal runs system_refusal first, then compares with the data folder in both
 * directions.
 */
#include "filesystem/root_rules.hpp"

#include <system_error>

#include "filesystem/paths.hpp"

namespace tavvel_lib::filesystem::root_rules {
namespace fs = std::filesystem;

namespace {

// A folder that does not resolve can still be compared: "/a/../b" becomes "/b" by text alone.
fs::path canonical_or_lexical(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::canonical(path, ec);
    return ec ? path.lexically_normal() : out;
}

}  // namespace

std::optional<std::string> system_refusal(const fs::path& canonical) {
    const std::string shown = paths::norm(canonical);
    // An empty path equals its own empty root path, so it is refused here as well.
    if (canonical == canonical.root_path()) {
        return "The root of the file system cannot be a workspace folder: it would make every "
               "file on the disk writable.";
    }
    for (const std::string_view system : kSystemFolders) {
        const fs::path folder(system);
        // Both spellings are tried because a system folder may itself be a link, and `canonical`
        // would then begin with the link's target.
        if (paths::path_contains(folder, canonical) ||
            paths::path_contains(canonical_or_lexical(folder), canonical)) {
            return "The folder " + shown + " belongs to the system folder " + std::string(system) +
                   ", which cannot be part of the workspace.";
        }
    }
    return std::nullopt;
}

std::optional<std::string> refusal(const fs::path& canonical, const fs::path& app_data) {
    if (auto system = system_refusal(canonical)) return system;
    const std::string shown = paths::norm(canonical);
    const fs::path data = canonical_or_lexical(app_data);
    if (paths::path_contains(data, canonical)) {
        return "The folder " + shown +
               " is the app's own data folder or lies inside it, so it cannot be a workspace "
               "folder.";
    }
    // The reverse direction: /home/u is refused when the data folder is /home/u/data, as a root
    // takes in everything below it.
    if (paths::path_contains(canonical, data)) {
        return "The folder " + shown +
               " contains the app's own data folder, so it cannot be a workspace folder.";
    }
    return std::nullopt;
}

}  // namespace tavvel_lib::filesystem::root_rules
