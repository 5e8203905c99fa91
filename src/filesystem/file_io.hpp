#pragma once
// Low-level file steps shared by the writers of this module: reading a whole file, writing a
// new temporary file completely, and moving a finished file into place.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/file_read.hpp"
#include "util/result.hpp"

namespace tavvel_lib::filesystem {

// Creates a new owner-only file ".tmp" + 6 random ASCII letters or digits in `folder`, never
// reusing or following an existing name; gives its descriptor, or -errno. `path` is set to the
// name tried last.
int create_temp_file(const std::filesystem::path& folder, std::filesystem::path& path);

// Whether something is at the path, links followed; any error of the test counts as missing.
bool exists_following_links(const std::filesystem::path& path);
// Whether the path is a folder, links followed.
bool is_folder(const std::filesystem::path& path);

// strerror text of an errno value.
std::string system_error_text(int err);

using util::kMaxAppFileBytes;
using util::kMaxDocumentBytes;

// The whole regular file, at most `max_bytes` long (kMaxDocumentBytes for a document,
// kMaxAppFileBytes for a file of the program's own). Opened without blocking: a named pipe,
// a device or a folder is refused, never waited on. Errors carry a short reason only
// ("No such file or directory", "Not a regular file.").
Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes);

// The path the final rename must replace: a symbolic link is followed to the file it names,
// so replacing a linked document updates that document instead of swapping out the link.
std::filesystem::path replace_target(const std::filesystem::path& path);

// Writes `bytes` to the already created file `fd` in full, flushes them to stable storage and
// closes it (also on failure). Gives 0 or the errno of the failed step.
int write_all_and_close(int fd, std::string_view bytes);

// Moves `from` onto `to` only when nothing exists at `to`; gives 0, EEXIST on a clash, or
// another errno. Uses renameat2(RENAME_NOREPLACE), or link and unlink where the file system
// lacks it.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// The same between names in two folders given by descriptors. With the link-and-unlink
// fallback, an unlink that fails is reported (its errno) although the target now exists.
int rename_no_replace_at(int from_dir, const std::string& from, int to_dir, const std::string& to);

// A new owner-only temporary file in the folder `dir_fd`, named ".tmp" + 6 random letters or
// digits + "." + this process's id + ".tmp", so a sweep can tell one whose process ended;
// gives its descriptor (and `name`) or -errno.
int create_temp_file_at(int dir_fd, std::string& name);
// The process id in such a name, or nothing for any other name.
std::optional<pid_t> pid_temp_file_owner(std::string_view name);

}  // namespace tavvel_lib::filesystem
