#pragma once
// The start-up steps that make the application data folder and the configuration handle
// ready before any other service is built.

#include <filesystem>
#include <memory>
#include <string>

#include "filesystem/config.hpp"
#include "util/result.hpp"

namespace tavvel_lib::shell {
class App;
}

namespace tavvel_lib::filesystem {

// One process at a time runs on a data folder: it holds an exclusive lock on
// <app data>/.instance.lock until it ends (or drops the holder), so a second start cannot
// race it on the database or the settings.
class InstanceLock {
  public:
    static constexpr const char* kFileName = ".instance.lock";

    // Takes the lock without waiting. Fails with "Another instance of Tavvel is already
    // running on the data folder ..." when another process holds it. A lock that cannot be
    // taken for any other reason (a file system without locks) is only logged: nullptr.
    static Result<std::shared_ptr<InstanceLock>> acquire(const std::filesystem::path& app_data);

    explicit InstanceLock(int fd) : fd_(fd) {}
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

  private:
    int fd_;
};

struct PreparedAppData {
    TavvelConfig config;
    // "light", "dark" or "system": the editor theme when settings.yaml reads, else "system".
    std::string theme;
    // Held for as long as the process runs on the folder (nullptr where no lock can be had).
    std::shared_ptr<InstanceLock> instance_lock;
};

// Takes the data folder, creates it with the handle, takes the instance lock, removes what
// a killed process left, re-arms a recovery left undecided by an earlier run, picks the
// window theme from a plain read of the settings, and logs where the data lives. Errors
// carry the start-up messages ("Failed to get app_data_dir: ...", "Failed to create
// app_data directory: ...", "Another instance of Tavvel is already running ...").
Result<PreparedAppData> prepare_app_data(const std::filesystem::path& app_data);
Result<PreparedAppData> prepare_app_data(const shell::App& app);

}  // namespace tavvel_lib::filesystem
