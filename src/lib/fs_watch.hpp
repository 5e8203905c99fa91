#pragma once
// The file watcher at start-up and the task that polls it: every settled batch goes to the
// change dispatch on the blocking pool, and the next poll waits until that batch is done,
// so batches never overlap and a slow dispatch only delays the next poll. When the kernel
// dropped events, the watched folders are compared with the index and what differs joins
// the batch.

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "filesystem/watcher.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"

namespace tavvel_lib {

// Two seconds after start-up, then the usual half second before the first poll.
inline constexpr std::chrono::milliseconds kFsPollFirstDelay{2500};
inline constexpr std::chrono::milliseconds kFsPollPeriod{500};

struct FsPollOptions {
    runtime::Duration first_delay = kFsPollFirstDelay;
    runtime::Duration period = kFsPollPeriod;
    // Called on the blocking pool once a batch was dispatched.
    std::function<void(const std::vector<filesystem::watcher::FileChange>&)> after_batch;
};

// One batch (the watcher's changes plus what a rescan found) through the dispatch, on the
// calling thread, over the app's Database, TavvelConfig and WriteGuard.
void dispatch_batch(const shell::App& app, std::vector<filesystem::watcher::FileChange> batch,
                    const std::vector<std::filesystem::path>& rescan_folders);

// Starts the poll task; cancel() on the handle stops it before its next poll.
runtime::TaskHandle start_fs_poll(const shell::App& app,
                                  std::shared_ptr<filesystem::watcher::FileWatcher> watcher,
                                  FsPollOptions options = {});

// Start-up: the watcher over every configured root that resolves (registered as managed
// state and in the WatcherHandle) and its poll task; when it cannot be created, an empty
// WatcherHandle and a warning.
void start_file_watcher(shell::App& app);

}  // namespace tavvel_lib
