#pragma once
// The program's updater behind the shell's interface: its settings from the application's
// configuration, its steps on the blocking pool, its progress as events to the page, and the
// restart through the front's exit request. Registered by the setup.

#include <functional>
#include <string>

#include "shell/app.hpp"
#include "shell/manifest.hpp"
#include "updater/updater.hpp"

namespace tavvel_lib::updater {

// Where a deployment's updates come from when it is not the configuration's feed: one feed
// named by TAVVEL_UPDATE_URL, and the roots it is signed by in TAVVEL_UPDATE_CA_FILE (a PEM
// file). Empty members leave the configuration's.
struct UpdateSettings {
    std::string feed_url;
    std::string ca_file;
};

// `lookup` reads one variable (null when unset); an unset or empty one keeps the default. A
// feed that is not https, or roots that are not a regular file, is refused.
Result<UpdateSettings> update_settings_from(const std::function<const char*(const char*)>& lookup);

// The settings of the program's updater: the configuration's endpoints and key (the feed and
// roots of `settings` in their place when given), the running version, the running program's
// folder. Never admits http.
UpdaterConfig program_config(const shell::AppManifest& manifest,
                             const UpdateSettings& settings = {});

// What the start does besides registering the updater as the shell's.
enum class PreviousInstall {
    Remove,  // what an update left beside the installation is removed, off the start-up path
    Keep,    // a one-shot command leaves it for the program's next start
};

void start_updater(shell::App& app, UpdaterConfig config, PreviousInstall previous);

}  // namespace tavvel_lib::updater
