#include "filesystem/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "filesystem/file_io.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::filesystem {

struct FolderLock::Entry {
    std::pair<dev_t, ino_t> key;
    std::timed_mutex mutex;
    // The thread holding `mutex`, read by others only to learn that it is not them.
    std::atomic<std::thread::id> holder{};
    int depth = 0;      // the holder's takes, touched by the holder alone
    util::UniqueFd fd;  // the flocked descriptor while held
    int users = 0;      // locks taken or waiting, under g_table_mutex
};

namespace {

// Polls of another process's flock start short and settle at the longest step.
constexpr auto kFirstPoll = std::chrono::microseconds(100);
constexpr auto kLongestPoll = std::chrono::milliseconds(2);

util::Mutex g_table_mutex;
std::map<std::pair<dev_t, ino_t>, std::shared_ptr<FolderLock::Entry>> g_table
    GUARDED_BY(g_table_mutex);

std::shared_ptr<FolderLock::Entry> enter(std::pair<dev_t, ino_t> key) {
    util::MutexLock lock(g_table_mutex);
    auto& entry = g_table[key];
    if (!entry) {
        entry = std::make_shared<FolderLock::Entry>();
        entry->key = key;
    }
    ++entry->users;
    return entry;
}

void leave(const std::shared_ptr<FolderLock::Entry>& entry) {
    util::MutexLock lock(g_table_mutex);
    if (--entry->users == 0) g_table.erase(entry->key);
}

Error busy() { return Error(ErrorKind::TimedOut, std::string(kFolderBusyMessage)); }

}  // namespace

Result<FolderLock> FolderLock::take(int dir_fd, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    struct stat st {};
    if (::fstat(dir_fd, &st) != 0) return fail(system_error_text(errno));
    auto entry = enter({st.st_dev, st.st_ino});
    const auto me = std::this_thread::get_id();
    if (entry->holder.load() == me) {
        ++entry->depth;
        return FolderLock(std::move(entry));
    }
    if (!entry->mutex.try_lock_until(deadline)) {
        leave(entry);
        return fail(busy());
    }
    util::UniqueFd fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto step = std::chrono::duration_cast<std::chrono::microseconds>(kFirstPoll);
    while (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK) {
            fd.reset();  // no flock on this file system
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            entry->mutex.unlock();
            leave(entry);
            return fail(busy());
        }
        std::this_thread::sleep_for(step);
        step = std::min<std::chrono::microseconds>(step * 2, kLongestPoll);
    }
    entry->fd = std::move(fd);
    entry->depth = 1;
    entry->holder.store(me);
    return FolderLock(std::move(entry));
}

FolderLock::FolderLock(FolderLock&& other) noexcept : entry_(std::move(other.entry_)) {}

FolderLock::~FolderLock() {
    if (!entry_) return;
    if (--entry_->depth == 0) {
        entry_->holder.store(std::thread::id());
        if (entry_->fd) {
            ::flock(entry_->fd.get(), LOCK_UN);
            entry_->fd.reset();
        }
        entry_->mutex.unlock();
    }
    leave(entry_);
}

}  // namespace tavvel_lib::filesystem
