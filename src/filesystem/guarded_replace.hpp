#pragma once
// Rewriting a file in place only when nobody changed it since it was read: take a snapshot
// before reading, build the new text, and replace_file_guarded refuses when the file no longer
// matches the snapshot just before its final rename.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "util/result.hpp"

namespace tavvel_lib::filesystem::frontmatter {

// A file's modification time, with the identity and size of the file it was read from.
// Timestamps are only as fine as the kernel's clock tick, so a rewrite within one tick keeps
// the time; comparing inode and size as well catches a file replaced by a rename or
// rewritten with another length inside that tick.
struct MtimeSnapshot {
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;

    friend bool operator==(const MtimeSnapshot&, const MtimeSnapshot&) = default;
};

// Nothing when the file's metadata cannot be read.
std::optional<MtimeSnapshot> snapshot_mtime(const std::filesystem::path& path);

MtimeSnapshot snapshot_of(const struct stat& st);
// The snapshot of the name `leaf` in the folder `dir_fd`, a link not followed.
std::optional<MtimeSnapshot> snapshot_mtime_at(int dir_fd, const std::string& leaf);

// Writes `content` to a new hidden file ".NAME.PID.SEQ.tmp" beside the target, checks the
// snapshot (when one is given) and renames the file over the target. On any failure the
// target is untouched and the temporary file is gone. The target keeps its permission bits.
// `written`, when given, receives the snapshot of the new file as it was renamed into place,
// so a caller learns the time of its own write without reading the target again (where
// another writer's newer file could be taken for its own).
Status replace_file_guarded(const std::filesystem::path& path, std::string_view content,
                            const std::optional<MtimeSnapshot>& expected,
                            MtimeSnapshot* written = nullptr);
// The same in the folder `dir_fd` (a descriptor the caller judged) at the name `leaf`, which
// is replaced, never followed; `shown` names the file in messages. With `create_only` the
// name is taken only while it is free: a file that appeared there is never replaced.
Status replace_file_guarded_at(int dir_fd, const std::string& leaf, const std::string& shown,
                               std::string_view content,
                               const std::optional<MtimeSnapshot>& expected,
                               MtimeSnapshot* written = nullptr, bool create_only = false);

// One file of a batch replace: the folder descriptor the caller judged, the name there, the
// new text and the snapshot taken before the old text was read.
struct GuardedReplace {
    int dir_fd = -1;
    std::string leaf;
    std::string shown;
    std::string content;
    std::optional<MtimeSnapshot> expected;
};
// Replaces every file of `batch` as replace_file_guarded_at does, on up to `workers`
// threads: all the temporaries are written, then synced, then each is checked against its
// snapshot and renamed, and each folder that took a rename is synced once. One status per
// file, in order: a file that changed on disk since it was read, or failed, is left as it
// was and the others go on. When it returns, every file is whole, old or new.
std::vector<Status> replace_files_guarded_at(const std::vector<GuardedReplace>& batch,
                                             std::size_t workers);

// The refusal of a create-only write whose name was taken (kept whatever it holds).
inline constexpr std::string_view kAlreadyExistsMessage =
    "A file with this name already exists; it was left as it is.";

}  // namespace tavvel_lib::filesystem::frontmatter
