/*
 * Keeps the pictures of an import that has no saved document yet, one folder per import under the
 * data folder, and copies them into "assets" beside the document once it exists. stage makes the
 * folder and gives its id; that id later goes to commit, which places the pictures and then
 * removes the folder, or to discard, which only removes it. gc_stale and the pruning in stage
 * clear folders that neither came for. Nothing is shared in memory: the folders themselves are the
 * state, and a lock on each keeps removals and other commits off while a commit works. Within a
 * commit the order counts: list, lock, place, flush, and only then delete the staged copies.
 */
#include "services/import/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

#include "filesystem/file_io.hpp"
#include "filesystem/write_guard.hpp"
#include "services/import/folder_lock.hpp"
#include "services/import/place_file.hpp"
#include "util/file_read.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::services::import::staging {

namespace fs = std::filesystem;

namespace {

// The id comes from the caller and becomes a path component, so it counts only when parsing gives
// back exactly the same text; any other spelling of a UUID is refused.
bool is_import_id(std::string_view id) {
    const auto parsed = util::parse_uuid(id);
    return parsed && *parsed == id;
}

// Removes a folder with everything in it; a link is removed, never followed.
bool remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    // A path that is already gone is no error for remove_all, so it counts as removed.
    return !ec;
}

// The path as text for log lines only: bytes that are not UTF-8 are replaced, so the result may
// not name the file any more.
std::string text_of(const fs::path& path) { return util::lossy_utf8(path.native()); }

// Callers count only Removed. Held and Failed both leave a folder standing, so pruning goes on to
// the next oldest one.
enum class Removal { Removed, Held, Failed };

// Removes a staging folder unless a commit holds it, holding it meanwhile so no commit
// starts on a half-removed folder.
Removal remove_unless_held(const fs::path& folder) {
    int err = 0;
    auto lock = FolderLock::open(folder, err);
    // A failed try with err still 0 means that someone else has the lock. A folder whose lock
    // cannot be opened, or fails with an errno, is removed without it. The lock taken here lives
    // until the return, so it covers the removal.
    if (lock && !lock->try_lock(err) && err == 0) return Removal::Held;
    return remove_tree(folder) ? Removal::Removed : Removal::Failed;
}

// One entry of a staging folder as the commit lists it.
struct StagedEntry {
    fs::path path;
    std::string name;
    bool picture = false;  // a regular file with a content name
};

// Gives nothing when the folder cannot be opened, which commit reports as a missing import; an
// empty folder gives an empty list instead. Entries that are no pictures are listed too, so that
// commit can count them as skipped.
std::optional<std::vector<StagedEntry>> list_staged(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::vector<StagedEntry> out;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        StagedEntry entry{it->path(), it->path().filename().native(), false};
        std::error_code type_ec;
        // symlink_status looks at the entry itself, so a link to a picture is not taken for one.
        const auto type = it->symlink_status(type_ec).type();
        entry.picture = util::valid_utf8(entry.name) && assets::is_asset_file_name(entry.name) &&
                        !type_ec && type == fs::file_type::regular;
        out.push_back(std::move(entry));
    }
    return out;
}

// Waits, within the hooks' limit, until this commit holds the import's folder.
Status hold(FolderLock& lock, const CommitHooks& hooks) {
    // The steady clock keeps the limit right when the wall clock is changed. The lock is tried
    // before the deadline is looked at, so even a limit of zero gives one try.
    const auto deadline = std::chrono::steady_clock::now() + hooks.wait_limit;
    bool told = false;
    for (;;) {
        int err = 0;
        if (lock.try_lock(err)) return ok();
        if (err != 0) {
            log::warn("import commit: lock failed: {}", filesystem::system_error_text(err));
            return fail("could not lock the import staging folder");
        }
        // The hook hears of the wait once, at the first busy try, and not at each poll.
        if (!told) {
            told = true;
            if (hooks.waiting) hooks.waiting();
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return fail("another commit of this import is still placing its images");
        std::this_thread::sleep_for(kCommitWaitPoll);
    }
}

// Present also covers a user's file with other contents under the name: it is left alone and does
// not count as a failure.
enum class Placed { Written, Present, Failed };

// How a picture stands beside the document when something already has its name: in place
// when it holds the picture; cut short (a prefix of it, left by an interrupted write) it is
// put right; anything else is the user's own and stays as it is.
Placed settle_existing(const fs::path& assets_dir, const std::string& name,
                       const std::string& bytes) {
    const fs::path target = assets_dir / name;
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        log::warn("import commit: {} is in the way and not a regular file", text_of(target));
        return Placed::Failed;
    }
    // A file longer than the picture cannot be a cut-short copy of it, so it is left without being
    // read. For a picture of 1000 bytes, a file of 1200 stays here, while one of 400 goes on to
    // the comparison below.
    if (static_cast<uint64_t>(st.st_size) > bytes.size()) return Placed::Present;
    auto existing = util::read_regular_file(target, bytes.size());
    if (!existing) {
        log::warn("import commit: read {} failed: {}", text_of(target), existing.error().message());
        return Placed::Failed;
    }
    if (*existing == bytes) return Placed::Present;
    // Only a true prefix is rewritten: 400 bytes equal to the first 400 of 1000 are completed, 400
    // others are kept. An empty file is a prefix of anything and so is written whole; a file of
    // the same size with other bytes is kept.
    if (std::string_view(bytes).substr(0, existing->size()) != *existing) {
        log::info("import commit: {} differs from the imported picture; left as it is",
                  text_of(target));
        return Placed::Present;
    }
    const int err = place_file::place_over(assets_dir, name, bytes);
    if (err != 0) {
        log::warn("import commit: write {} failed: {}", text_of(target),
                  filesystem::system_error_text(err));
        return Placed::Failed;
    }
    log::info("import commit: {} was cut short; written whole", text_of(target));
    return Placed::Written;
}

// The name is looked at first, which spares writing a temporary for a picture already there.
// Something may still take the name before place_new links it; that shows as EEXIST and is settled
// like a file found at the start.
Placed place_picture(const fs::path& assets_dir, const std::string& name,
                     const std::string& bytes) {
    const fs::path target = assets_dir / name;
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) return settle_existing(assets_dir, name, bytes);
    const int err = place_file::place_new(assets_dir, name, bytes);
    if (err == 0) return Placed::Written;
    if (err == EEXIST) return settle_existing(assets_dir, name, bytes);
    log::warn("import commit: write {} failed: {}", text_of(target),
              filesystem::system_error_text(err));
    return Placed::Failed;
}

}  // namespace

// Joins the id unchecked. An absolute id or one with ".." would lead out of the staging folder, so
// commit and discard test it with is_import_id first, and stage passes one it has just made.
fs::path staging_dir(const fs::path& app_data, std::string_view import_id) {
    return app_data / kStagingFolderName / std::string(import_id);
}

// A staging folder that cannot be opened, as before the first import, gives an empty list. Entries
// not named by a UUID are logged and left out, so neither pruning nor gc_stale ever removes them.
std::vector<StagingDir> staging_dirs_oldest_first(const fs::path& app_data) {
    std::vector<StagingDir> out;
    std::error_code ec;
    fs::directory_iterator it(app_data / kStagingFolderName, ec);
    if (ec) return out;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        std::string name = util::lossy_utf8(path.filename().native());
        if (!util::parse_uuid(name)) {
            log::warn("import-staging: unexpected entry {}", text_of(path));
            continue;
        }
        std::error_code time_ec;
        auto modified = fs::last_write_time(path, time_ec);
        // A folder whose time cannot be read gets the 1970 epoch, so it sorts among the oldest and
        // is among the first considered for removal.
        if (time_ec) modified = std::chrono::file_clock::from_sys(std::chrono::sys_seconds{});
        out.push_back({path, std::move(name), modified});
    }
    std::stable_sort(out.begin(), out.end(), [](const StagingDir& a, const StagingDir& b) {
        return a.modified < b.modified;
    });
    return out;
}

// All or nothing: the id is given only when each picture is in the folder under its final name,
// and any failure on the way removes the new folder.
Result<std::string> stage(const fs::path& app_data,
                          const std::vector<assets::ExtractedAsset>& pictures,
                          const KeepSet& keep) {
    const auto existing = staging_dirs_oldest_first(app_data);
    if (existing.size() >= kMaxStagingFolders) {
        // Makes room for the new folder as well: with a cap of 5 and 7 folders there, 7 - 4 = 3
        // go, and the new one brings the count back to 5. Folders in the keep set or held by a
        // commit are passed over, so the cap can be exceeded.
        std::size_t to_remove = existing.size() - (kMaxStagingFolders - 1);
        for (const StagingDir& dir : existing) {
            if (to_remove == 0) break;
            if (keep.count(dir.name)) continue;
            if (remove_unless_held(dir.path) == Removal::Removed) {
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
        // Tested before the name is joined to the folder, since a name with a path in it could
        // write elsewhere.
        if (!assets::is_asset_file_name(picture.name)) {
            (void)remove_tree(folder);
            return fail("refusing to stage a non-asset file name");
        }
        const fs::path final_path = folder / picture.name;
        // The bytes go to a ".part" name and are renamed when complete, so the final name never
        // shows a half-written picture.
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

// Can be run again: pictures placed by an earlier attempt are found present, and the staged copies
// stay until nothing has failed. Bad ids, unknown imports and unusable documents are refused
// before any wait for the lock.
Result<CommitStats> commit(const fs::path& app_data, std::string_view import_id,
                           const fs::path& markdown_file, const CommitHooks& hooks) {
    if (!is_import_id(import_id)) return fail("Invalid import id");
    const fs::path folder = staging_dir(app_data, import_id);
    int open_err = 0;
    auto lock = FolderLock::open(folder, open_err);
    // Listed before waiting for another commit: should that one finish and remove the
    // folder, these names tell whether its pictures are in place.
    const auto entries = lock ? list_staged(folder) : std::nullopt;
    if (!entries) return fail("import staging not found");

    std::error_code ec;
    // Links are resolved first, so "assets" goes beside the real document and not beside a link to
    // it.
    const fs::path document = fs::canonical(markdown_file, ec);
    if (ec) return fail("document not found");
    if (!fs::is_regular_file(document, ec)) return fail("document path is not a file");
    if (!document.has_parent_path() || document.parent_path() == document) {
        return fail("document has no parent directory");
    }
    const fs::path assets_dir = document.parent_path() / "assets";

    // From here the lock is held until the function returns, the removal of the folder included.
    TRY(hold(*lock, hooks));
    if (hooks.holding) hooks.holding();

    CommitStats stats;
    std::set<std::string> names;
    for (const StagedEntry& entry : *entries) {
        if (entry.picture) names.insert(entry.name);
    }
    // The folder went while this commit waited. It succeeds only if each listed picture stands as
    // a regular file beside this document; a commit for a document in another folder would have
    // put them there instead. Only names are checked, as the staged bytes are gone.
    if (!lock->still_in_place()) {
        for (const std::string& name : names) {
            struct stat st {};
            if (::lstat((assets_dir / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                return fail("import staging not found");
            }
            ++stats.already_present;
        }
        log::info("import commit: another commit of {} placed its images", import_id);
        return stats;
    }

    // The folder is made at the first picture, so an import without any leaves no empty "assets"
    // behind. The flag also tells the end whether there is a folder to flush.
    bool assets_ready = false;
    for (const StagedEntry& entry : *entries) {
        if (!entry.picture) {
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
            // What commits of these pictures killed on the way left behind.
            (void)place_file::remove_stale_temporaries(assets_dir, names);
        }
        const fs::path target = assets_dir / entry.name;
        const auto resolved = filesystem::write_guard::canonicalize_for_write(target);
        // The document's path is already canonical, so another parent here means that "assets" or
        // the name in it leads elsewhere. The whole commit stops; pictures already placed stay,
        // and so does the staging folder.
        if (!resolved || !resolved->has_parent_path() || resolved->parent_path() != assets_dir) {
            log::warn("import commit: {} does not resolve inside the assets folder; refusing",
                      text_of(target));
            return fail("the assets folder next to the document points elsewhere");
        }
        auto bytes = util::read_regular_file(entry.path, util::kMaxDocumentBytes);
        if (!bytes) {
            log::warn("import commit: read {} failed: {}", text_of(entry.path),
                      bytes.error().message());
            // One unreadable picture does not stop the others, but the count keeps the staging
            // folder.
            ++stats.failed;
            continue;
        }
        switch (place_picture(assets_dir, entry.name, *bytes)) {
            case Placed::Written:
                stats.written.push_back(*resolved);
                break;
            case Placed::Present:
                ++stats.already_present;
                break;
            case Placed::Failed:
                ++stats.failed;
                break;
        }
    }
    // With a failure the staged copies stay, so that a later commit can place what is missing.
    if (stats.failed > 0) return stats;
    // The staged copies are the only other ones: they go only once the names beside the
    // document would survive a crash.
    if (assets_ready) {
        if (const int err = place_file::sync_folder(assets_dir); err != 0) {
            log::warn("import commit: flush {} failed: {}; the staging folder stays",
                      text_of(assets_dir), filesystem::system_error_text(err));
            return stats;
        }
    }
    (void)remove_tree(folder);
    return stats;
}

// Succeeds when the folder is already gone, so a repeated discard does no harm, and also when a
// commit holds it, since that commit decides what becomes of it.
Status discard(const fs::path& app_data, std::string_view import_id) {
    if (!is_import_id(import_id)) return fail("Invalid import id");
    const fs::path folder = staging_dir(app_data, import_id);
    int err = 0;
    auto lock = FolderLock::open(folder, err);
    if (lock && !lock->try_lock(err) && err == 0) {
        log::info("import-staging: {} is being committed; left to the commit", text_of(folder));
        return ok();
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        log::warn("import-staging: discard {} failed: {}", text_of(folder), ec.message());
        return fail("could not remove the import staging folder");
    }
    return ok();
}

std::size_t gc_stale(const fs::path& app_data, std::chrono::seconds max_age, const KeepSet& keep) {
    return gc_stale(app_data, max_age, keep, fs::file_time_type::clock::now());
}

// A folder exactly max_age old stays: with 3600 seconds, one of 3600 is kept and one of 3601 goes.
// A time in the future gives a negative age and is kept too. Taking the present time as a
// parameter makes the outcome independent of the clock.
std::size_t gc_stale(const fs::path& app_data, std::chrono::seconds max_age, const KeepSet& keep,
                     fs::file_time_type now) {
    std::size_t removed = 0;
    for (const StagingDir& dir : staging_dirs_oldest_first(app_data)) {
        if (keep.count(dir.name)) continue;
        if (now - dir.modified <= max_age) continue;
        if (remove_unless_held(dir.path) == Removal::Removed) ++removed;
    }
    return removed;
}

}  // namespace tavvel_lib::services::import::staging
