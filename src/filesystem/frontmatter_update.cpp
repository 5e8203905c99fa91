/*
 * Runs an edit callback over a document and puts its result in place, tagging a failure with the
 * step it stopped at. The path-based entry resolves through the write guard, then passes a folder
 * descriptor and leaf name to the descriptor-based one, which does the file work. A single fstat
 * of the opened file serves the private-file check, the type and size tests and the replace's
 * comparison.
 */
#include "filesystem/frontmatter_update.hpp"

#include <fcntl.h>

#include <cerrno>

#include "filesystem/folder_lock.hpp"
#include "filesystem/paths.hpp"
#include "filesystem/private_files.hpp"
#include "filesystem/write_guard.hpp"
#include "util/file_read.hpp"
#include "util/unique_fd.hpp"

namespace tavvel_lib::filesystem::frontmatter {

namespace {

constexpr std::string_view kNotRegular = "Not a regular file.";

tl::unexpected<UpdateFailure> stopped(UpdateStep step, Error error) {
    return tl::unexpected(UpdateFailure{step, std::move(error)});
}

Error open_error(int err) {
    // O_NOFOLLOW meets a link put in the judged file's place.
    if (err == ELOOP) return Error(ErrorKind::NotRegularFile, std::string(kNotRegular));
    return Error(err == ENOENT ? ErrorKind::NotFound : ErrorKind::Other, system_error_text(err));
}

}  // namespace

UpdateResult update_frontmatter(const std::filesystem::path& path, const WriteScope& scope,
                                const FrontmatterChange& change, std::size_t max_bytes) {
    const auto snapshot = scope.guard.snapshot(scope.config);
    auto target = scope.guard.resolve_write(path, snapshot);
    if (!target) return stopped(UpdateStep::Resolve, target.error());
    // A missing parent folder is reported like a missing file: step Read, kind NotFound.
    if (target->parent_missing) return stopped(UpdateStep::Read, open_error(ENOENT));
    // The judge pointer and the descriptor belong to the locals `snapshot` and `target`, so both
    // must outlive this call.
    return update_frontmatter_at(target->parent.get(), target->leaf, paths::norm(path), change,
                                 max_bytes, &snapshot.judge);
}

UpdateResult update_frontmatter_at(int dir_fd, const std::string& leaf, const std::string& shown,
                                   const FrontmatterChange& change, std::size_t max_bytes,
                                   const private_files::PrivateFiles* judge) {
    // Held until return, so it spans the change and the replace. The replace takes this folder's
    // lock again in commit_temp, so a nested take has to succeed.
    auto lock = FolderLock::take(dir_fd);
    if (!lock) return stopped(UpdateStep::Lock, lock.error());
    // O_NONBLOCK keeps the open from waiting for a writer when a pipe has this name.
    util::UniqueFd fd(
        ::openat(dir_fd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return stopped(UpdateStep::Read, open_error(errno));
    ReadDocument doc;
    if (::fstat(fd.get(), &doc.st) != 0) return stopped(UpdateStep::Read, open_error(errno));
    if (judge && judge->is_private_file(doc.st)) {
        return stopped(UpdateStep::Resolve,
                       Error(ErrorKind::Refused, std::string(private_files::kAppPrivateMessage)));
    }
    // Only a regular file is read (a folder or a pipe in the document's place is refused).
    auto text = util::read_regular_fd(fd.get(), doc.st, max_bytes);
    if (!text) {
        if (!S_ISREG(doc.st.st_mode)) {
            return stopped(UpdateStep::Read,
                           Error(ErrorKind::NotRegularFile, text.error().message()));
        }
        // With max_bytes 100, a size of 101 gives TooLarge; a failed read at size 100 stays Read.
        const bool longer = static_cast<uint64_t>(doc.st.st_size) > max_bytes;
        return stopped(longer ? UpdateStep::TooLarge : UpdateStep::Read, text.error());
    }
    fd.reset();
    doc.text = std::move(*text);
    // These times and size predate the read, so a write landing during it also makes the replace's
    // comparison fail.
    const MtimeSnapshot read = snapshot_of(doc.st);
    auto changed = change(doc);
    if (!changed) return stopped(UpdateStep::Change, changed.error());
    if (!*changed) return UpdateDone{false, read};
    UpdateDone done{true, {}};
    // The first star unwraps the Result, the second the optional text.
    if (auto replaced =
            replace_file_guarded_at(dir_fd, leaf, shown, **changed, read, &done.snapshot);
        !replaced) {
        return stopped(UpdateStep::Write, replaced.error());
    }
    return done;
}

}  // namespace tavvel_lib::filesystem::frontmatter
