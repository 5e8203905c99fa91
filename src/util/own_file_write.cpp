/*
 * Replaces a whole file in one step: the bytes go to a fresh temporary file in the target's
 * folder, are flushed, and a rename then puts them under the final name. The folder is opened once
 * and the later calls work relative to that descriptor, so they all act on the same folder even if
 * its path changes meanwhile. A failure up to the rename leaves the old file as it was, while a
 * failed flush of the folder is reported with the new content already in place.
 */
#include "util/own_file_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "util/fd_io.hpp"
#include "util/ids.hpp"
#include "util/unique_fd.hpp"

namespace tavvel_lib::util {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

}  // namespace

Status write_own_file_via(const fs::path& path, const std::string& temp_name,
                          std::string_view bytes, mode_t new_mode) {
    const std::string leaf = path.filename().native();
    // A path ending in a slash has an empty file name. A slash in the temporary name could put
    // that file in another folder than the one opened and flushed here.
    if (leaf.empty() || leaf == "." || leaf == ".." || temp_name.empty() ||
        temp_name.find('/') != std::string::npos) {
        return fail("Invalid path: no file name in \"" + path.string() + "\"");
    }
    const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const auto at_temp = [&](int err) {
        return fail(Error::from_errno(
            err, errno_text(err) + " at path \"" + (parent / temp_name).string() + "\""));
    };
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return at_temp(errno);

    struct stat st {};
    const bool exists = ::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // A folder there fails the rename below; a link or a device is never written through.
    if (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return fail("Refusing to write \"" + path.string() +
                    "\": a link or another special file stands at its name; it was left as it "
                    "is.");
    }
    // The mask strips the file type: 0100644 becomes 0644.
    const mode_t mode = exists && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : new_mode;

    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    // Created as 0600 so that nobody else can open it before the final mode is set.
    UniqueFd fd(::openat(dir.get(), temp_name.c_str(), kFlags, 0600));
    int open_err = fd.get() < 0 ? errno : 0;
    // A leftover is removed and the create tried once more; if the removal fails, EEXIST is what
    // gets reported.
    if (open_err == EEXIST && ::unlinkat(dir.get(), temp_name.c_str(), 0) == 0) {
        fd.reset(::openat(dir.get(), temp_name.c_str(), kFlags, 0600));
        open_err = fd.get() < 0 ? errno : 0;
    }
    if (fd.get() < 0) return at_temp(open_err);
    // Unlike the mode given at creation, fchmod is not narrowed by the umask.
    int err = ::fchmod(fd.get(), mode) != 0 ? errno : 0;
    if (err == 0) err = write_all(fd.get(), bytes);
    // The rename must never expose a file whose bytes are not on disk yet.
    if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
    // Closed by hand because close can report a write error too; an earlier error takes
    // precedence.
    if (::close(fd.release()) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlinkat(dir.get(), temp_name.c_str(), 0);
        return at_temp(err);
    }
    if (::renameat(dir.get(), temp_name.c_str(), dir.get(), leaf.c_str()) != 0) {
        // Saved first, since the unlink may overwrite errno.
        err = errno;
        ::unlinkat(dir.get(), temp_name.c_str(), 0);
        return fail(Error::from_errno(err, "failed to persist temporary file: " + errno_text(err)));
    }
    // The new name itself is durable only once the folder is.
    if (::fsync(dir.get()) != 0)
        return fail(
            Error::from_errno(errno, "failed to persist temporary file: " + errno_text(errno)));
    return ok();
}

Status write_own_file(const fs::path& path, std::string_view bytes, mode_t new_mode) {
    // The pid tells a sweep whether the process that made it has ended.
    const std::string temp = ".tmp" + random_hex(6) + "." + std::to_string(::getpid()) + ".tmp";
    return write_own_file_via(path, temp, bytes, new_mode);
}

}  // namespace tavvel_lib::util
