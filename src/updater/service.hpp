#pragma once
// The program's updater behind the shell's interface: its settings from the application's
// configuration, its steps on the blocking pool, its progress as events to the page, and the
// restart through the front's exit request. Registered by the setup.

#include "shell/app.hpp"
#include "shell/manifest.hpp"
#include "updater/updater.hpp"

namespace tavvel_lib::updater {

// The settings of the program's updater: the configuration's endpoints and key, the running
// version, the running program's folder. Never admits http.
UpdaterConfig program_config(const shell::AppManifest& manifest);

// Registers the updater as the shell's, and removes, off the start-up path, the folder an
// update left at the last start.
void start_updater(shell::App& app, UpdaterConfig config);

}  // namespace tavvel_lib::updater
