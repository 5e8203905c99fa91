/*
 * Keeps a one-byte file whose presence, not its content, carries the state between runs. Failures
 * end in a log line and never reach the caller.
 */
#include "lib/session_marker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/log.hpp"

namespace tavvel_lib::session {

void clear_marker(const std::filesystem::path& app_data) {
    // unlink, not remove: a folder under the marker's name is not ours to delete.
    if (::unlink((app_data / kRestoreMarker).c_str()) != 0 && errno != ENOENT)
        log::warn("Could not remove the restore marker: {}", std::strerror(errno));
}

void begin_marker(const std::filesystem::path& app_data) {
    clear_marker(app_data);
    const auto path = app_data / kRestoreMarker;
    // O_EXCL makes the open fail with EEXIST if something still holds the name after the clearing,
    // so an existing file or link target is never written through.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        log::warn("Could not write the restore marker: {}", std::strerror(errno));
        return;
    }
    const char one = '1';
    ssize_t n;
    do n = ::write(fd, &one, 1);
    while (n < 0 && errno == EINTR);
    // The sync is tried only after a full write. A write of 0 bytes sets no errno, hence its own
    // text.
    if (n != 1 || ::fsync(fd) != 0)
        log::warn("Could not write the restore marker: {}",
                  n == 0 ? "nothing was written" : std::strerror(errno));
    ::close(fd);
}

bool take_marker(const std::filesystem::path& app_data) {
    struct stat st {};
    const bool existed = ::stat((app_data / kRestoreMarker).c_str(), &st) == 0;
    clear_marker(app_data);
    return existed;
}

}  // namespace tavvel_lib::session
