#pragma once
// The one read-modify-write of a document's front matter. The target is resolved once
// beneath its root (or taken as a folder descriptor the caller judged); under the folder's
// lock the file is opened at that descriptor (a link put in its place is not followed), read,
// handed to the change, and the change's text replaces it through the guarded replace with
// the snapshot of what was read. Writers of ours in any process take turns, each reading what
// the one before it wrote; a writer that takes no lock (another program) is caught by the
// snapshot and its write is kept.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "filesystem/file_io.hpp"
#include "filesystem/frontmatter.hpp"
#include "filesystem/guarded_replace.hpp"
#include "util/result.hpp"

namespace tavvel_lib::filesystem::private_files {
class PrivateFiles;
}

namespace tavvel_lib::filesystem::frontmatter {

// The file as read under the lock.
struct ReadDocument {
    std::string text;
    struct stat st {};
};

// The new text of the whole file, or nothing to leave it as it is. Its error ends the update
// with nothing written.
using FrontmatterChange = std::function<Result<std::optional<std::string>>(const ReadDocument&)>;

// Where an update stopped, so that each caller words the failure as its own.
enum class UpdateStep {
    Resolve,   // the write guard refused the path, or it is one of the program's own files
    Lock,      // another writer kept the folder past the wait
    Read,      // the file could not be opened or read: NotFound when missing, NotRegularFile
               // for a link, a folder or a device in its place, Other for a failed read
    TooLarge,  // the file is longer than the update reads
    Change,    // the change failed
    Write,     // the replace failed; ChangedOnDisk when another program wrote meanwhile
};

struct UpdateFailure {
    UpdateStep step = UpdateStep::Change;
    Error error;
};

struct UpdateDone {
    bool written = false;
    // The file as written, or as read when nothing was written.
    MtimeSnapshot snapshot;
};

using UpdateResult = tl::expected<UpdateDone, UpdateFailure>;

// A document under the write guard's rules: a link at the path is judged and changed as the
// file it leads to, and the write stays beneath the root that granted it.
UpdateResult update_frontmatter(const std::filesystem::path& path, const WriteScope& scope,
                                const FrontmatterChange& change,
                                std::size_t max_bytes = kMaxDocumentBytes);

// The file `leaf` in the folder `dir_fd` that the caller judged; `shown` names it in
// messages. With `judge`, a file that is one of the program's own is refused.
UpdateResult update_frontmatter_at(int dir_fd, const std::string& leaf, const std::string& shown,
                                   const FrontmatterChange& change,
                                   std::size_t max_bytes = kMaxDocumentBytes,
                                   const private_files::PrivateFiles* judge = nullptr);

}  // namespace tavvel_lib::filesystem::frontmatter
