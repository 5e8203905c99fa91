/*
 * Holds the pictures of an import in a folder of their own under the application data until they
 * are placed in the "assets" folder beside a document, or thrown away. stage writes the folder and
 * returns the id that names it; commit and discard take that id back. All state between the calls
 * is on disk, so an id means nothing once its folder is gone. Old folders go in two ways, by
 * number when stage runs and by age in gc_stale, and the keep set shields folders from both.
 */
#include "convert/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "filesystem/file_io.hpp"
#include "filesystem/write_guard.hpp"
#include "util/file_read.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::convert::staging {

namespace fs = std::filesystem;

namespace {

// The id becomes a path component, so it must parse as a UUID and also equal its parsed form; a
// spelling that the parser would rewrite is refused.
bool is_import_id(std::string_view id) {
    const auto parsed = util::parse_uuid(id);
    return parsed && *parsed == id;
}

// Removes a folder with everything in it; a link is removed, never followed.
bool remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    return !ec;
}

std::string text_of(const fs::path& path) { return util::lossy_utf8(path.native()); }

}  // namespace

// Joins the id unchecked: commit and discard call is_import_id first, and stage passes an id it
// has just generated.
fs::path staging_dir(const fs::path& app_data, std::string_view import_id) {
    return app_data / kStagingFolderName / std::string(import_id);
}

std::vector<StagingDir> staging_dirs_oldest_first(const fs::path& app_data) {
    std::vector<StagingDir> out;
    std::error_code ec;
    fs::directory_iterator it(app_data / kStagingFolderName, ec);
    // A staging folder that cannot be opened, for instance before the first import, counts as
    // holding nothing.
    if (ec) return out;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        std::string name = util::lossy_utf8(path.filename().native());
        // Entries not named by a UUID stay out of the list, so neither pruning by number nor by
        // age ever deletes them.
        if (!util::parse_uuid(name)) {
            log::warn("import-staging: unexpected entry {}", text_of(path));
            continue;
        }
        std::error_code time_ec;
        auto modified = fs::last_write_time(path, time_ec);
        // A folder whose time cannot be read is dated 1970, which puts it among the first to be
        // pruned and makes it stale for gc_stale.
        if (time_ec) modified = std::chrono::file_clock::from_sys(std::chrono::sys_seconds{});
        out.push_back({path, std::move(name), modified});
    }
    std::stable_sort(out.begin(), out.end(), [](const StagingDir& a, const StagingDir& b) {
        return a.modified < b.modified;
    });
    return out;
}

Result<std::string> stage(const fs::path& app_data,
                          const std::vector<assets::ExtractedAsset>& pictures,
                          const KeepSet& keep) {
    const auto existing = staging_dirs_oldest_first(app_data);
    if (existing.size() >= kMaxStagingFolders) {
        // Leaves room for the folder about to be made: were the cap 5 with 7 folders present, 7 -
        // 4 = 3 would go. Kept folders and failed removals do not lower the count, so the loop
        // moves on to newer ones, and the cap can be exceeded when too few can go.
        std::size_t to_remove = existing.size() - (kMaxStagingFolders - 1);
        for (const StagingDir& dir : existing) {
            if (to_remove == 0) break;
            if (keep.count(dir.name)) continue;
            if (remove_tree(dir.path)) {
                log::info("import-staging: pruned {} (over cap)", text_of(dir.path));
                --to_remove;
            }
        }
    }

    const std::string id = util::uuid_v4();
    const fs::path folder = staging_dir(app_data, id);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        log::warn("import-staging: create {} failed: {}", text_of(folder), ec.message());
        return fail("could not create the import staging folder");
    }
    for (const assets::ExtractedAsset& picture : pictures) {
        // Checked before the name is joined to the folder. Here and on a write error the whole
        // folder is removed, so the caller gets an id only when every picture was staged.
        if (!assets::is_asset_file_name(picture.name)) {
            (void)remove_tree(folder);
            return fail("refusing to stage a non-asset file name");
        }
        const fs::path final_path = folder / picture.name;
        // The picture takes its final name only after a complete write. Pictures are handled one
        // at a time, so two that differ only in extension can share the same ".part" name.
        const fs::path part_path = fs::path(final_path).replace_extension("part");
        int err = 0;
        const int fd =
            ::open(part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) {
            err = errno;
        } else {
            err = filesystem::write_all_and_close(
                fd, std::string_view(reinterpret_cast<const char*>(picture.bytes.data()),
                                     picture.bytes.size()));
        }
        if (err == 0 && ::rename(part_path.c_str(), final_path.c_str()) != 0) err = errno;
        if (err != 0) {
            log::warn("import-staging: write into {} failed: {}", text_of(folder),
                      filesystem::system_error_text(err));
            (void)remove_tree(folder);
            return fail("could not write an image to the import staging folder");
        }
    }
    return id;
}

Result<CommitStats> commit(const fs::path& app_data, std::string_view import_id,
                           const fs::path& markdown_file) {
    if (!is_import_id(import_id)) return fail("Invalid import id");
    const fs::path folder = staging_dir(app_data, import_id);
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail("import staging not found");

    // Links are resolved first, so the pictures land beside the real file, and the comparison with
    // the resolved target further down has a canonical path to match.
    const fs::path document = fs::canonical(markdown_file, ec);
    if (ec) return fail("document not found");
    if (!fs::is_regular_file(document, ec)) return fail("document path is not a file");
    if (!document.has_parent_path() || document.parent_path() == document) {
        return fail("document has no parent directory");
    }
    const fs::path assets_dir = document.parent_path() / "assets";

    CommitStats stats;
    // The assets folder is created at the first picture that qualifies, so an import without any
    // leaves no empty folder behind.
    bool assets_ready = false;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path staged = it->path();
        const std::string raw_name = staged.filename().native();
        std::error_code type_ec;
        // The entry's own type is read without following links, so a link to a regular file is
        // skipped too.
        const auto type = it->symlink_status(type_ec).type();
        if (!util::valid_utf8(raw_name) || !assets::is_asset_file_name(raw_name) || type_ec ||
            type != fs::file_type::regular) {
            ++stats.skipped;
            continue;
        }
        if (!assets_ready) {
            std::error_code mk;
            fs::create_directories(assets_dir, mk);
            if (mk) {
                log::warn("import commit: create {} failed: {}", text_of(assets_dir), mk.message());
                return fail("could not create the assets folder next to the document");
            }
            assets_ready = true;
        }
        const fs::path target = assets_dir / raw_name;
        const auto resolved = filesystem::write_guard::canonicalize_for_write(target);
        // If "assets" is itself a link to another folder, the resolved parent differs and the
        // commit stops. Pictures already placed stay there, and the staging folder is left.
        if (!resolved || !resolved->has_parent_path() || resolved->parent_path() != assets_dir) {
            log::warn("import commit: {} does not resolve inside the assets folder; refusing",
                      text_of(target));
            return fail("the assets folder next to the document points elsewhere");
        }
        auto bytes = util::read_regular_file(staged, util::kMaxDocumentBytes);
        if (!bytes) {
            log::warn("import commit: read {} failed: {}", text_of(staged),
                      bytes.error().message());
            ++stats.failed;
            continue;
        }
        // The picture is written whole under a temporary name and only then given its own,
        // without replacing anything: a commit killed mid-write leaves no truncated picture
        // that a later attempt would take for one already in place.
        fs::path part;
        // The temporary file is made in the assets folder itself, so the later rename stays within
        // one directory.
        const int fd = filesystem::create_temp_file(assets_dir, part);
        if (fd < 0) {
            log::warn("import commit: create a file in {} failed: {}", text_of(assets_dir),
                      filesystem::system_error_text(-fd));
            ++stats.failed;
            continue;
        }
        // Set on the open descriptor, the mode is exactly 0644 whatever the umask.
        int err = ::fchmod(fd, 0644) == 0 ? 0 : errno;
        if (err != 0) {
            ::close(fd);
        } else {
            err = filesystem::write_all_and_close(fd, *bytes);
        }
        if (err == 0) err = filesystem::rename_no_replace(part, *resolved);
        if (err != 0) {
            ::unlink(part.c_str());
            // The file already there is left untouched, and only the temporary one is removed.
            // This is the normal outcome for pictures placed by an earlier, partly failed commit.
            if (err == EEXIST) {
                ++stats.already_present;
            } else {
                log::warn("import commit: write {} failed: {}", text_of(*resolved),
                          filesystem::system_error_text(err));
                ++stats.failed;
            }
            continue;
        }
        stats.written.push_back(*resolved);
    }
    // One failed picture keeps the folder, so commit can be called again with the same id. Skipped
    // entries are not failures and are deleted along with the folder.
    if (stats.failed == 0) (void)remove_tree(folder);
    return stats;
}

Status discard(const fs::path& app_data, std::string_view import_id) {
    if (!is_import_id(import_id)) return fail("Invalid import id");
    const fs::path folder = staging_dir(app_data, import_id);
    std::error_code ec;
    fs::remove_all(folder, ec);
    // A folder that is already gone counts as discarded, so a second call succeeds, whereas commit
    // fails on a missing folder.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        log::warn("import-staging: discard {} failed: {}", text_of(folder), ec.message());
        return fail("could not remove the import staging folder");
    }
    return ok();
}

// Uses the current time of the file clock, the one that the folder times are measured in; the
// overload below takes the time from its caller.
std::size_t gc_stale(const fs::path& app_data, std::chrono::seconds max_age, const KeepSet& keep) {
    return gc_stale(app_data, max_age, keep, fs::file_time_type::clock::now());
}

std::size_t gc_stale(const fs::path& app_data, std::chrono::seconds max_age, const KeepSet& keep,
                     fs::file_time_type now) {
    std::size_t removed = 0;
    for (const StagingDir& dir : staging_dirs_oldest_first(app_data)) {
        if (keep.count(dir.name)) continue;
        // Only strictly older folders go: with a limit of 3600 seconds, an age of 3600 stays and
        // 3601 is removed. A time in the future gives a negative age and stays.
        if (now - dir.modified <= max_age) continue;
        if (remove_tree(dir.path)) ++removed;
    }
    return removed;
}

}  // namespace tavvel_lib::convert::staging
