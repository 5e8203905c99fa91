/*
 * Renames and moves files and folders on disk, then carries the new paths into the document index.
 * The write guard resolves each end to an open parent folder and a leaf name, rename_into_place
 * performs the rename on those, and document_rows::move_path re-keys the rows. The disk step comes
 * first, so a refused rename leaves the index untouched. Folder creation and removal from the
 * index stand apart from that path.
 */
#include "services/workspace/file_moves.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "database/document_rows.hpp"
#include "database/in_transaction.hpp"
#include "filesystem/beneath.hpp"
#include "filesystem/file_io.hpp"
#include "filesystem/frontmatter.hpp"
#include "filesystem/guarded_replace.hpp"
#include "filesystem/lossy_text.hpp"
#include "filesystem/paths.hpp"
#include "filesystem/workspace_config.hpp"
#include "services/workspace/external_files.hpp"
#include "services/workspace/workspace_root.hpp"
#include "text/trim.hpp"
#include "util/log.hpp"

namespace tavvel_lib::services::workspace_files {
namespace fs = std::filesystem;
namespace fm = filesystem::frontmatter;
namespace paths = filesystem::paths;
using database::Connection;
using database::Database;
using database::Transaction;
namespace document_rows = database::document_rows;
using filesystem::TavvelConfig;
using filesystem::write_guard::WriteGuard;

namespace {

using filesystem::write_guard::WriteTarget;

// A source is judged by the file a link at its name leads to, and moved by that name.
Result<WriteTarget> resolve_source(const WriteGuard& guard, const fs::path& from,
                                   const TavvelConfig& config) {
    TRY(guard.resolve_write(from, config));
    return guard.resolve_write(from, config, false);
}

// A clash, a move into itself, the missing folders of the target, then the rename that
// refuses an existing name; both ends are the folders and names judged by the guard.
Status rename_into_place(const WriteTarget& from, WriteTarget& to, const fs::path& shown_to,
                         std::string_view clash, bool create_parent) {
    struct stat st {};
    // With the parent missing nothing can be at the target, and there is no open folder to look
    // in, so the test is skipped.
    if (!to.parent_missing && filesystem::beneath::stat_at(to.parent.get(), to.leaf, st)) {
        return fail(std::string(clash));
    }
    // Must come before make_parent: moving "/w/a" to "/w/a/x/b" would otherwise create "x" inside
    // the folder being moved before failing.
    if (paths::path_contains(from.canonical, to.canonical)) {
        return fail(std::string(kIntoItselfMessage));
    }
    if (to.parent_missing) {
        if (!create_parent) return fail(filesystem::system_error_text(ENOENT));
        TRY(to.make_parent());
    }
    before_place(shown_to);
    const int err =
        filesystem::rename_no_replace_at(from.parent.get(), from.leaf, to.parent.get(), to.leaf);
    // The name was taken after the test above; the caller sees the same clash message either way.
    if (err == EEXIST) return fail(std::string(clash));
    if (err != 0) return fail(filesystem::system_error_text(err));
    return ok();
}

// Moving a document to an extension that carries no front matter leaves the block behind.
void strip_frontmatter_after_rename(const fs::path& to) {
    const fs::path target = filesystem::replace_target(to);
    // Taken before the read, so that a write landing during or after the read can be told by a
    // newer time when the file is replaced.
    const auto snapshot = fm::snapshot_mtime(target);
    auto text = filesystem::read_whole_file(target, filesystem::kMaxDocumentBytes);
    // Text that isn't UTF-8 takes the same way out as a failed read: a warning, and the file stays
    // as it is. The rename has already happened, so nothing here is reported to the caller.
    if (text && !filesystem::valid_utf8(*text)) text = fail("stream did not contain valid UTF-8");
    if (!text) {
        log::warn("rename_file: could not read {} to strip frontmatter: {}", paths::norm(to),
                  text.error().message());
        return;
    }
    const auto body = fm::body_without_frontmatter(*text);
    if (!body) return;
    if (auto st = fm::replace_file_guarded(target, *body, snapshot); !st) {
        log::error("rename_file: failed to strip frontmatter from {}: {}", paths::norm(to),
                   st.error().message());
    }
}

// Brings any number of trailing slashes to exactly one: "/w/a" and "/w/a//" both give "/w/a/". The
// closing slash keeps "/w/ab" from matching the prefix of "/w/a".
std::string trimmed_folder_prefix(std::string_view folder) {
    while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
    return std::string(folder) + "/";
}

}  // namespace

PathColumns path_columns(const fs::path& path, const std::vector<fs::path>& roots) {
    // Without this, "/w/a/" would have an empty last component instead of "a". The size test keeps
    // "/" from becoming empty.
    std::string text = path.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    std::string name = fs::path(text).filename().native();
    if (name == "/" || name == "." || name == ".." || !filesystem::valid_utf8(name)) name.clear();
    return {std::move(name), paths::file_label(path), paths::category_from_path(path, roots)};
}

std::vector<fs::path> category_roots(const TavvelConfig& config) {
    auto user = config.load_user_config();
    if (!user) return {};
    return filesystem::resolve_workspace_roots(user->workspaces).paths;
}

Status guarded_rename(const fs::path& from, const fs::path& to, WriteGuard& guard,
                      const TavvelConfig& config) {
    // The answer is kept because it decides twice: how the target is resolved, and whether the new
    // name is granted after the rename.
    const bool sibling = guard.is_sibling_rename(from, to, config);
    auto source = TRY(resolve_source(guard, from, config));
    // A sibling name needs no grant of its own: it lands in the folder the source is in.
    auto target = sibling ? TRY(guard.resolve_sibling(source, to.filename().native(), config))
                          : TRY(guard.resolve_write(to, config, false));
    // With false, a missing target folder is an ENOENT error; only the move functions create
    // folders.
    TRY(rename_into_place(source, target, to, kTargetExistsMessage, false));
    // A file opened outside the roots stays writable under its new name.
    if (sibling) guard.allow_path(to);
    return ok();
}

Status rename_file(Database& db, const TavvelConfig& config, WriteGuard& guard,
                   const fs::path& from, const fs::path& to) {
    TRY(guarded_rename(from, to, guard, config));
    // Runs after the rename, so a refused rename leaves the text unchanged, and only when the
    // change of name takes the file from a kind that can have front matter to one that can't.
    if (fm::can_have_frontmatter(from) && !fm::can_have_frontmatter(to)) {
        strip_frontmatter_after_rename(to);
    }
    // No roots are needed, since the category worked out from them isn't passed on here.
    // move_file_inner does pass it.
    auto columns = path_columns(to, {});
    const document_rows::PathMove move{to.native(), std::move(columns.file_name),
                                       std::move(columns.title)};
    TRY(db.with_conn([&](const Connection& conn) {
        return document_rows::move_path(conn, from.native(), move);
    }));
    return ok();
}

Status move_file_inner(Database& db, const TavvelConfig& config, const WriteGuard& guard,
                       const fs::path& from, const fs::path& to) {
    const auto source = TRY(resolve_source(guard, from, config));
    auto target = TRY(guard.resolve_write(to, config, false));
    TRY(rename_into_place(source, target, to, kTargetExistsMessage, true));
    // If the user configuration can't be read the list of roots is empty and the move still goes
    // through, with no category.
    auto columns = path_columns(to, category_roots(config));
    const document_rows::PathMove move{to.native(), std::move(columns.file_name),
                                       std::move(columns.title), true, std::move(columns.category)};
    TRY(db.with_conn([&](const Connection& conn) {
        return document_rows::move_path(conn, from.native(), move);
    }));
    return ok();
}

Status move_folder_inner(Database& db, const TavvelConfig& config, const WriteGuard& guard,
                         const fs::path& from, const fs::path& to) {
    const auto source = TRY(resolve_source(guard, from, config));
    auto target = TRY(guard.resolve_write(to, config, false));
    struct stat st {};
    // The rename itself would move a plain file just as well, so the type is checked here.
    // parent_missing is tested first because stat_at needs the open parent.
    if (source.parent_missing ||
        !filesystem::beneath::stat_at(source.parent.get(), source.leaf, st)) {
        return fail("Source folder does not exist");
    }
    if (!S_ISDIR(st.st_mode)) return fail("Source is not a folder");
    TRY(rename_into_place(source, target, to, kTargetFolderExistsMessage, true));

    // Built from the path text as given, not from the guard's canonical form, because the rows are
    // matched by that text.
    const std::string old_prefix = trimmed_folder_prefix(from.native());
    const std::string new_prefix = trimmed_folder_prefix(to.native());
    // Every text that starts with "a/" sorts from "a/" up to, not including, "a0".
    const std::string upper = old_prefix.substr(0, old_prefix.size() - 1) + "0";
    const auto roots = category_roots(config);
    // An immediate transaction takes SQLite's write lock at the start, so no other writer can
    // change the rows between the query and the updates.
    return in_transaction(db, Transaction::Behavior::Immediate, [&](Connection& conn) -> Status {
        // The paths are collected before the first update, so the query isn't reading the table
        // while its keys change.
        const auto rows = TRY(conn.query_map(
            "SELECT file_path FROM document_index WHERE file_path >= ?1 AND file_path < ?2",
            [](const database::Row& row) { return row.get<std::string>(0); }, old_prefix, upper));
        for (const auto& old_path : rows) {
            // Confirms the prefix byte by byte, which also guarantees that the substr below starts
            // within the text.
            if (old_path.compare(0, old_prefix.size(), old_prefix) != 0) continue;
            // Moving "/w/a" to "/w/b" turns "/w/a/x/n.md" into "/w/b/x/n.md".
            const std::string new_path = new_prefix + old_path.substr(old_prefix.size());
            auto columns = path_columns(new_path, roots);
            // No title is passed, as only the folders above the file have changed; the category
            // does depend on them and is worked out anew.
            const document_rows::PathMove move{new_path, std::move(columns.file_name), std::nullopt,
                                               true, std::move(columns.category)};
            TRY(document_rows::move_path(conn, old_path, move));
        }
        return ok();
    });
}

Result<std::string> create_folder_inner(const TavvelConfig& config, const WriteGuard& guard,
                                        std::string_view root, std::string_view relative) {
    TRY(validate_workspace_root(config, root));
    // The blank test has to stay first: it stops an empty text before front() is called on it.
    // "/a", "./a" and "a/../b" are refused as well.
    if (text::trim_space(relative).empty() || relative.front() == '/' || !stays_below(relative)) {
        return fail(std::string(kInvalidFolderPathMessage));
    }
    const fs::path joined = fs::path(root) / fs::path(relative);
    auto target = TRY(guard.resolve_write(joined, config, false));
    // For "a/b/c" this creates whatever is missing of "a/b"; the mkdirat below adds "c", with its
    // mode reduced by the umask.
    TRY(target.make_parent());
    if (::mkdirat(target.parent.get(), target.leaf.c_str(), 0777) != 0) {
        // Saved at once, because the stat_at below may overwrite errno. A folder already at the
        // name counts as success, so repeating the call does no harm.
        const int err = errno;
        struct stat st {};
        if (err != EEXIST) return fail(filesystem::system_error_text(err));
        // A file at the name: the folder path runs through something that is no folder.
        if (!filesystem::beneath::stat_at(target.parent.get(), target.leaf, st) ||
            !S_ISDIR(st.st_mode)) {
            return fail(filesystem::system_error_text(ENOTDIR));
        }
    }
    return std::string(relative);
}

Status remove_from_index(const Database& db, std::string_view path) {
    // Touches the index alone; a file at this path stays on disk.
    TRY(db.with_conn(
        [&](const Connection& conn) { return document_rows::remove_at_path(conn, path); }));
    return ok();
}

}  // namespace tavvel_lib::services::workspace_files
