/*
 * Works out the application's folders from the environment or under a given root, and derives two
 * private runtime folders from the result. It only builds paths and creates nothing on disk.
 */
#include "shell/folders.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tavvel_lib::shell {
namespace {
// An empty path means "not set" to the callers, whether the variable is missing, empty or
// relative.
std::filesystem::path env_path(const char* name) {
    const char* v = std::getenv(name);
    // XDG says relative values are invalid and must be ignored.
    if (!v || !*v || v[0] != '/') return {};
    return v;
}
}  // namespace

Result<Folders> Folders::from_environment() {
    Folders f;
    f.home = env_path("HOME");
    auto data_home = env_path("XDG_DATA_HOME");
    if (data_home.empty()) {
        // HOME is required only when a fallback needs it; with both XDG variables set, home may
        // stay empty. HOME=/home/user alone gives /home/user/.local/share/com.tavvel.app as
        // app_data.
        if (f.home.empty())
            return fail("Could not find the data folder: neither XDG_DATA_HOME nor HOME is set.");
        data_home = f.home / ".local" / "share";
    }
    f.app_data = data_home / kAppIdentifier;
    f.user_config = env_path("XDG_CONFIG_HOME");
    if (f.user_config.empty()) {
        if (f.home.empty())
            return fail(
                "Could not find the configuration folder: neither XDG_CONFIG_HOME nor HOME is "
                "set.");
        f.user_config = f.home / ".config";
    }
    f.temp = env_path("TMPDIR");
    if (f.temp.empty()) f.temp = "/tmp";
    f.runtime = env_path("XDG_RUNTIME_DIR");
    return f;
}

Folders Folders::under(const std::filesystem::path& root) {
    Folders f;
    f.home = root / "home";
    f.app_data = root / "data" / kAppIdentifier;
    f.user_config = root / "config";
    f.temp = root / "tmp";
    f.runtime = root / "run";
    return f;
}

std::filesystem::path deeplink_import_dir(const Folders& folders) {
    if (!folders.runtime.empty()) return folders.runtime / "tavvel-deeplink-imports";
    // The temporary folder may be shared between users, so the user id keeps their folders apart:
    // user 1000 gets "tavvel-deeplink-imports-1000".
    return folders.temp / ("tavvel-deeplink-imports-" + std::to_string(::getuid()));
}

std::filesystem::path export_fonts_dir(const Folders& folders) {
    if (!folders.runtime.empty()) return folders.runtime / "tavvel-export-fonts";
    return folders.temp / ("tavvel-export-fonts-" + std::to_string(::getuid()));
}

}  // namespace tavvel_lib::shell
