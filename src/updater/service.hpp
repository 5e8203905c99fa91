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

// What the start does besides registering the updater as the shell's.
enum class PreviousInstall {
    Remove,  // the folder an update left is removed, off the start-up path
    Keep,    // a one-shot command leaves it for the program's next start
};

void start_updater(shell::App& app, UpdaterConfig config, PreviousInstall previous);

}  // namespace tavvel_lib::updater
