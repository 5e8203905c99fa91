/*
 * Ties a lock to an open descriptor that one object owns: open it, try the lock, then confirm with
 * still_in_place() that the path still leads to that folder.
 */
#include "services/import/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tavvel_lib::services::import {

std::optional<FolderLock> FolderLock::open(const std::filesystem::path& folder, int& err) {
    // O_NOFOLLOW refuses a symbolic link as the last path component.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return std::nullopt;
    }
    err = 0;
    return FolderLock(fd, folder);
}

// The source is left with -1, so its destructor does not close the descriptor now owned here.
FolderLock::FolderLock(FolderLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

bool FolderLock::try_lock(int& err) {
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        // A lock held elsewhere gives false with err 0; a real failure gives false with its errno.
        err = errno == EWOULDBLOCK ? 0 : errno;
        return false;
    }
    err = 0;
    return true;
}

bool FolderLock::still_in_place() const {
    struct stat held {};
    struct stat now {};
    // A removed folder stays open through the descriptor, but has no links left.
    if (::fstat(fd_, &held) != 0 || held.st_nlink == 0) return false;
    if (::lstat(path_.c_str(), &now) != 0) return false;
    return now.st_dev == held.st_dev && now.st_ino == held.st_ino;
}

}  // namespace tavvel_lib::services::import
