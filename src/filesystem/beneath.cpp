/*
 * Opens, creates and identifies files through descriptors, so that a check and the later use
 * concern the same object. Lookups under a root go through one openat2 wrapper, which retries
 * interrupted calls and sets close-on-exec. Folder creation repeats that lookup for each part, and
 * the ancestry test compares device and inode numbers instead of path text. Failures of the
 * opening functions carry the errno and its text.
 */
#include "filesystem/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <system_error>

namespace tavvel_lib::filesystem::beneath {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

// The system's words for `err`; a missing file or folder is of kind NotFound.
Error errno_error(int err) { return Error::from_errno(err, errno_text(err)); }

int openat2_resolving(int dir_fd, const char* path, int flags, mode_t mode, uint64_t resolve) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = resolve;
    for (;;) {
        const long fd = ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // EAGAIN: a rename elsewhere raced the lookup; the kernel asks for another try.
        if (errno != EINTR && errno != EAGAIN) return -1;
    }
}

int openat2_beneath(int root_fd, const char* relative, int flags, mode_t mode) {
    return openat2_resolving(root_fd, relative, flags, mode,
                             RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
}

// openat2 answers an empty path with ENOENT, so the folder itself is asked for as ".".
std::string relative_text(const fs::path& relative) {
    std::string text = relative.native();
    return text.empty() ? std::string(".") : text;
}

}  // namespace

Result<UniqueFd> open_dir_path(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(errno_error(errno));
    return UniqueFd(fd);
}

Result<UniqueFd> open_beneath(int root_fd, const fs::path& relative, int flags, mode_t mode) {
    // EXDEV is also what the kernel reports when RESOLVE_BENEATH stops a path from leaving, so
    // callers meet one error for both cases.
    if (relative.is_absolute()) return fail(Error::from_errno(EXDEV, errno_text(EXDEV)));
    const int fd = openat2_beneath(root_fd, relative_text(relative).c_str(), flags, mode);
    if (fd < 0) return fail(errno_error(errno));
    return UniqueFd(fd);
}

Result<UniqueFd> open_without_links(const fs::path& resolved, int flags) {
    if (!resolved.is_absolute()) return fail(Error::from_errno(EINVAL, errno_text(EINVAL)));
    // The path is absolute, so AT_FDCWD has no influence on where the lookup starts.
    const int fd = openat2_resolving(AT_FDCWD, resolved.c_str(), flags, 0,
                                     RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (fd < 0) return fail(errno_error(errno));
    return UniqueFd(fd);
}

Result<UniqueFd> open_dir_beneath(int root_fd, const fs::path& relative) {
    return open_beneath(root_fd, relative, O_PATH | O_DIRECTORY);
}

// Creates one part at a time: "a/./b" makes "a", then "a/b". Folders made before a failure stay.
// An empty path or "." creates nothing and gives the root folder itself.
Result<UniqueFd> make_dir_beneath(int root_fd, const fs::path& relative) {
    if (relative.is_absolute()) return fail(Error::from_errno(EXDEV, errno_text(EXDEV)));
    fs::path done;
    for (const auto& part : relative) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return fail(Error::from_errno(EXDEV, errno_text(EXDEV)));
        // The parent is looked up again from the root for each part, so a link swapped in
        // meanwhile cannot lead mkdirat outside.
        auto parent = TRY(open_dir_beneath(root_fd, done));
        // EEXIST is accepted because the folder may be there already or be made by another process
        // just now. If the name is a plain file, the next open fails on O_DIRECTORY.
        if (::mkdirat(parent.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
            return fail(Error::from_errno(errno, errno_text(errno)));
        }
        done /= part;
    }
    return open_dir_beneath(root_fd, done);
}

bool stat_fd(int fd, struct stat& st) { return ::fstat(fd, &st) == 0; }

bool stat_at(int dir_fd, const std::string& leaf, struct stat& st) {
    return ::fstatat(dir_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Any failure to open or stat on the way up answers false, as does running out of steps, so true
// means that the folder was really met.
bool is_at_or_below(int dir_fd, const struct stat& folder) {
    struct stat st {};
    if (!stat_fd(dir_fd, st)) return false;
    if (same_file(st, folder)) return true;
    UniqueFd current;
    int at = dir_fd;
    for (int step = 0; step < kMaxWalkUp; ++step) {
        UniqueFd up(::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!up) return false;
        struct stat above {};
        if (!stat_fd(up.get(), above)) return false;
        if (same_file(above, folder)) return true;
        // At the root ".." leads back to the same folder, so an unchanged identity means there is
        // nothing further up.
        if (same_file(above, st)) return false;  // the file system's root
        st = above;
        // The move closes the previous folder, which is no longer needed now that its parent is
        // open; `at` must then follow the new descriptor. The caller's dir_fd is never owned here.
        current = std::move(up);
        at = current.get();
    }
    return false;
}

std::optional<fs::path> path_of(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    // readlink cuts long text without saying so and adds no terminator, so a completely filled
    // buffer counts as failure.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
    return fs::path(std::string(buffer, static_cast<std::size_t>(n)));
}

}  // namespace tavvel_lib::filesystem::beneath
