#pragma once
// The collection that runs once, shortly after start-up: expired draft snapshots and the
// index rows of drafts no tab needs, staging folders of imports no draft names and older
// than 30 days, then the database collection with the missing-file check over the
// configured roots (none while a settings recovery is pending). It logs and never fails.

#include <chrono>
#include <functional>

#include "runtime/runtime.hpp"
#include "shell/app.hpp"

namespace tavvel_lib {

inline constexpr std::chrono::seconds kStartupGcDelay{3};

// One pass, on the calling thread, over the app's Database and TavvelConfig.
void run_startup_gc(const shell::App& app);

// Runs the pass on the runtime after `delay`; `done` (when given) is called after it.
runtime::TaskHandle schedule_startup_gc(const shell::App& app, runtime::Duration delay,
                                        std::function<void()> done = {});

}  // namespace tavvel_lib
