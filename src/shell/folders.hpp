#pragma once
// Where the application keeps its files on this desktop (XDG base directories).

#include <filesystem>

#include "util/result.hpp"

namespace tavvel_lib::shell {

inline constexpr const char* kAppIdentifier = "com.tavvel.app";

struct Folders {
    std::filesystem::path app_data;     // $XDG_DATA_HOME/com.tavvel.app
    std::filesystem::path user_config;  // $XDG_CONFIG_HOME (the parts use its "tavvel" folder)
    std::filesystem::path temp;         // $TMPDIR or /tmp
    std::filesystem::path home;         // $HOME
    std::filesystem::path runtime;      // $XDG_RUNTIME_DIR; empty when it is not set

    // From the environment; fails when neither the XDG variable nor HOME gives a folder.
    static Result<Folders> from_environment();
    // Everything under `root` (data/, config/, tmp/, home/): for tests and tools.
    static Folders under(const std::filesystem::path& root);
};

// Where deep-link imports are downloaded: "tavvel-deeplink-imports" in the user's private
// runtime folder, or, without one, a folder named for the user's id under the temporary
// folder (whoever creates it makes it 0700 and checks that it is the user's own).
std::filesystem::path deeplink_import_dir(const Folders& folders);

// Where the export fonts are written for the PDF renderer: "tavvel-export-fonts" in the
// runtime folder, or "tavvel-export-fonts-<uid>" under the temporary folder without one; the
// same private-folder rule as the deep-link imports.
std::filesystem::path export_fonts_dir(const Folders& folders);

}  // namespace tavvel_lib::shell
