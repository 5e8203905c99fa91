#pragma once
// The start-up steps that make the application data folder and the configuration handle
// ready before any other service is built.

#include <filesystem>
#include <string>

#include "filesystem/config.hpp"
#include "util/result.hpp"

namespace tavvel_lib::shell {
class App;
}

namespace tavvel_lib::filesystem {

struct PreparedAppData {
    TavvelConfig config;
    // "light", "dark" or "system": the editor theme when settings.yaml reads, else "system".
    std::string theme;
};

// Takes the data folder, creates it with the handle, re-arms a recovery left undecided by
// an earlier run, picks the window theme from a plain read of the settings, and logs where
// the data lives. Errors carry the start-up messages ("Failed to get app_data_dir: ...",
// "Failed to create app_data directory: ...").
Result<PreparedAppData> prepare_app_data(const std::filesystem::path& app_data);
Result<PreparedAppData> prepare_app_data(const shell::App& app);

}  // namespace tavvel_lib::filesystem
