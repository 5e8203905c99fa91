#pragma once
// An exclusive lock on a folder itself (flock on its descriptor), which commits of one
// import take on its staging folder so that they run one after the other. The kernel drops
// it when the holder ends, however it ends, so a killed commit leaves no stale lock, and
// nothing is written into the folder for it. A waiter that gets the lock after the holder
// removed the folder learns so from still_in_place().

#include <filesystem>
#include <optional>

namespace tavvel_lib::services::import {

class FolderLock {
  public:
    // The folder opened for locking (not yet locked); an errno in `err` when it cannot be.
    static std::optional<FolderLock> open(const std::filesystem::path& folder, int& err);

    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

    // Takes the lock without waiting: true when this holds it now, false when another does
    // (or the lock cannot be taken at all: `err` tells).
    bool try_lock(int& err);

    // Whether the folder at the path is still the one opened: not removed, not replaced.
    bool still_in_place() const;

  private:
    FolderLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::filesystem::path path_;
};

}  // namespace tavvel_lib::services::import
