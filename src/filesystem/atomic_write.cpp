/*
 * Puts whole files in place by way of a temporary file, either replacing what is there or refusing
 * to. Replacement is left to the shared writer, while creation stages the bytes itself and gives
 * them their name last.
 */
#include "filesystem/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "filesystem/file_io.hpp"
#include "filesystem/lossy_text.hpp"
#include "util/own_file_write.hpp"

namespace tavvel_lib::filesystem {
namespace fs = std::filesystem;

Status atomic_write(const fs::path& path, std::string_view bytes) {
    if (path.empty() || path == path.root_path()) {
        return fail("Invalid path: no parent directory");
    }
    // The program's own files: a link at the name is refused, never followed.
    return util::write_own_file(path, bytes, 0600);
}

Result<bool> atomic_create(const fs::path& path, std::string_view bytes) {
    // A bare name such as "notes.txt" has an empty parent, so the staging file goes to ".",
    // keeping the rename within one folder.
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
        // A name already taken is an answer, not an error: the caller gets false and the staged
        // bytes are dropped.
        if (err == EEXIST) return false;
        return fail("failed to persist temporary file: " + system_error_text(err));
    }
    return true;
}

}  // namespace tavvel_lib::filesystem
