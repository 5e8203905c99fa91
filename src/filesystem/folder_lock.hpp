#pragma once
// The lock our writers take on a document's folder, in every process: an advisory flock on
// the folder itself, held while a file of the folder is read, changed and replaced, and while
// the guarded replace checks a file and renames over it. Without it two processes could both
// pass the replace's check and the later rename undo the earlier write, each answering
// success.
//
// Threads of one process queue on a mutex per folder before the flock, so only one of them
// waits on another process. A thread that holds a folder's lock takes it again at once (the
// guarded replace inside a change of the same folder). Every wait ends at its bound. A lock
// is released on the thread that took it.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace tavvel_lib::filesystem {

// How long a writer waits for another writer of the same folder.
inline constexpr std::chrono::seconds kFolderLockWait{30};

inline constexpr std::string_view kFolderBusyMessage =
    "Another writer kept the document's folder busy for too long; nothing was written.";

class FolderLock {
  public:
    // Locks the folder `dir_fd` (any descriptor of it, O_PATH included). A folder that cannot
    // be opened for reading, or a file system without flock, is locked within this process
    // only: the replace's own check still guards it against others.
    static Result<FolderLock> take(int dir_fd, std::chrono::milliseconds wait = kFolderLockWait);

    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&&) = delete;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

    struct Entry;

  private:
    explicit FolderLock(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    std::shared_ptr<Entry> entry_;
};

}  // namespace tavvel_lib::filesystem
