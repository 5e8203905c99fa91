#pragma once
// Acting on what was checked: a path under a root is resolved once, from a descriptor of the
// root, by the kernel's openat2 with RESOLVE_BENEATH, so no link (absolute, "..", or one
// swapped in later) can lead out of it. Every later step works on the descriptors it gave.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace tavvel_lib::filesystem::beneath {

// Folders walked up from one folder before the walk counts as a loop.
inline constexpr int kMaxWalkUp = 4096;

using util::UniqueFd;

// An O_PATH descriptor of a folder named by an absolute path, links followed.
Result<UniqueFd> open_dir_path(const std::filesystem::path& folder);

// Opens `relative` beneath the folder `root_fd` with the given open flags; "" or "." is the
// folder itself. Refused with the system's text when the path would leave the folder.
Result<UniqueFd> open_beneath(int root_fd, const std::filesystem::path& relative, int flags,
                              mode_t mode = 0);
// Opens an absolute path none of whose parts is a link (a path realpath gave) with the given
// open flags: a link put on the way since is refused (ELOOP), never followed.
Result<UniqueFd> open_without_links(const std::filesystem::path& resolved, int flags);
// An O_PATH|O_DIRECTORY descriptor of the folder `relative` beneath `root_fd`.
Result<UniqueFd> open_dir_beneath(int root_fd, const std::filesystem::path& relative);
// The same, creating the folders that are missing, each one beneath `root_fd`.
Result<UniqueFd> make_dir_beneath(int root_fd, const std::filesystem::path& relative);

// The identity of what a descriptor holds, or of a name in a folder (not followed).
bool stat_fd(int fd, struct stat& st);
bool stat_at(int dir_fd, const std::string& leaf, struct stat& st);
inline bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the folder `dir_fd` is `folder` or lies below it, by walking ".." up to the file
// system's root (bounded by kMaxWalkUp).
bool is_at_or_below(int dir_fd, const struct stat& folder);

// The absolute path the kernel has for a descriptor (from /proc/self/fd), or nothing.
std::optional<std::filesystem::path> path_of(int fd);

}  // namespace tavvel_lib::filesystem::beneath
