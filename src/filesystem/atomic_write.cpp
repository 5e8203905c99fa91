#include "filesystem/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "filesystem/file_io.hpp"
#include "filesystem/lossy_text.hpp"
#include "filesystem/unicode_space.hpp"

namespace tavvel_lib::filesystem {
namespace fs = std::filesystem;

Status atomic_write(const fs::path& path, std::string_view bytes) {
    if (path.empty() || path == path.root_path()) {
        return fail("Invalid path: no parent directory");
    }
    const fs::path target = replace_target(path);
    fs::path parent = target.parent_path();
    if (parent.empty()) parent = ".";

    // A file that is replaced keeps its permission bits; a new one is for its owner only.
    struct stat st {};
    const bool replacing = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);

    fs::path tmp;
    const int fd = create_temp_file(parent, tmp);
    if (fd < 0) return fail(system_error_text(-fd) + " at path " + quote_path(tmp));
    if (replacing && ::fchmod(fd, st.st_mode & 07777) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(system_error_text(err) + " at path " + quote_path(tmp));
    }
    if (const int err = write_all_and_close(fd, bytes); err != 0) {
        ::unlink(tmp.c_str());
        return fail(system_error_text(err) + " at path " + quote_path(tmp));
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail("failed to persist temporary file: " + system_error_text(err));
    }
    return ok();
}

Result<bool> atomic_create(const fs::path& path, std::string_view bytes) {
    const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    fs::path staging;
    const int fd = create_temp_file(parent, staging);
    if (fd < 0) return fail(system_error_text(-fd) + " at path " + quote_path(staging));
    if (const int err = write_all_and_close(fd, bytes); err != 0) {
        ::unlink(staging.c_str());
        return fail(system_error_text(err) + " at path " + quote_path(staging));
    }
    const int err = rename_no_replace(staging, path);
    if (err != 0) {
        ::unlink(staging.c_str());
        if (err == EEXIST) return false;
        return fail("failed to persist temporary file: " + system_error_text(err));
    }
    return true;
}

}  // namespace tavvel_lib::filesystem
