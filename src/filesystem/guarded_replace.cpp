#include "filesystem/guarded_replace.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>

#include "filesystem/file_io.hpp"
#include "filesystem/folder_lock.hpp"
#include "filesystem/lossy_text.hpp"
#include "filesystem/paths.hpp"
#include "util/fd_io.hpp"
#include "util/parallel_for.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::filesystem::frontmatter {
namespace fs = std::filesystem;

namespace {

std::atomic<uint64_t> TMP_SEQ{0};

// Longest file name most Linux file systems take.
constexpr std::size_t kMaxNameBytes = 255;
// A clash means a temporary file of this process with that number survived somewhere; the
// next numbers are free unless something is deliberately squatting on them.
constexpr int kMaxNameAttempts = 1000;
// Temporaries of a batch replace open at once, between their write and their sync: a whole
// chunk of the indexing run where the process's descriptor limit allows (one window syncs
// fastest), a quarter of that limit where it is small.
constexpr std::size_t kMaxTempsOpen = 512;
constexpr std::size_t kMinTempsOpen = 16;

std::size_t temps_open_at_once() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return kMaxTempsOpen;
    }
    return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 4), kMinTempsOpen,
                                   kMaxTempsOpen);
}

std::string temp_name_stem(const fs::path& target) {
    const std::string name = target.filename().native();
    if (name.empty() || name == "." || name == ".." || !valid_utf8(name)) return "frontmatter";
    return name;
}

// Shortens `name` so that the whole temporary name fits the file system, cutting at a
// character boundary.
std::string fit_name(std::string name, std::size_t room) {
    if (name.size() <= room) return name;
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
    return name;
}

}  // namespace

MtimeSnapshot snapshot_of(const struct stat& st) {
    MtimeSnapshot s;
    s.seconds = st.st_mtim.tv_sec;
    s.nanoseconds = st.st_mtim.tv_nsec;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    return s;
}

std::optional<MtimeSnapshot> snapshot_mtime(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return snapshot_of(st);
}

std::optional<MtimeSnapshot> snapshot_mtime_at(int dir_fd, const std::string& leaf) {
    struct stat st {};
    if (::fstatat(dir_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return snapshot_of(st);
}

Status replace_file_guarded(const fs::path& path, std::string_view content,
                            const std::optional<MtimeSnapshot>& expected, MtimeSnapshot* written) {
    const std::string shown = paths::norm(path);
    if (path.empty() || path == path.root_path()) return fail("No parent directory for " + shown);
    const fs::path target = replace_target(path);
    fs::path parent = target.parent_path();
    if (parent.empty()) parent = ".";
    const int dir = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        const int err = errno;
        const std::string tmp = "." + temp_name_stem(target) + "." + std::to_string(::getpid()) +
                                "." + std::to_string(TMP_SEQ.fetch_add(1)) + ".tmp";
        return fail("Cannot write temp file " + paths::norm(parent / tmp) + ": " +
                    system_error_text(err));
    }
    auto done =
        replace_file_guarded_at(dir, target.filename().native(), shown, content, expected, written);
    ::close(dir);
    return done;
}

namespace {

// A temporary written beside its target, not yet renamed.
struct Temp {
    std::string name;
    int fd = -1;  // open until synced, for the batch; -1 once closed
};

// Creates the temporary for `leaf` in `dir_fd` and writes `content` to it. With `sync` it is
// also synced and closed; without, it stays open for the caller's sync.
Result<Temp> write_temp(int dir_fd, const std::string& leaf, const std::string& shown,
                        std::string_view content, bool sync) {
    if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos) {
        return fail("No file name in " + shown);
    }
    const std::string suffix_room =
        "." + std::to_string(::getpid()) + "." + std::to_string(UINT64_MAX) + ".tmp";
    const std::string stem =
        fit_name(temp_name_stem(fs::path(leaf)), kMaxNameBytes - 1 - suffix_room.size());

    // Keep the document's permission bits; a new file gets the usual ones.
    struct stat st {};
    const bool exists = ::fstatat(dir_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const mode_t create_mode = exists ? (st.st_mode & 07777) : 0666;

    Temp tmp;
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        const uint64_t seq = TMP_SEQ.fetch_add(1, std::memory_order_relaxed);
        tmp.name =
            "." + stem + "." + std::to_string(::getpid()) + "." + std::to_string(seq) + ".tmp";
        // Created new: never truncates or follows something planted under that name.
        tmp.fd =
            ::openat(dir_fd, tmp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     exists ? 0600 : create_mode);
        if (tmp.fd >= 0 || errno != EEXIST) break;
    }
    if (tmp.fd < 0) {
        return fail("Cannot write temp file " + tmp.name + ": " + system_error_text(errno));
    }
    int err = 0;
    if (exists && ::fchmod(tmp.fd, create_mode) != 0) err = errno;
    if (err != 0) {
        ::close(tmp.fd);
    } else if (sync) {
        err = write_all_and_close(tmp.fd, content);
    } else {
        err = util::write_all(tmp.fd, content);
        if (err != 0) ::close(tmp.fd);
    }
    if (err != 0) {
        ::unlinkat(dir_fd, tmp.name.c_str(), 0);
        return fail("Cannot write temp file " + tmp.name + ": " + system_error_text(err));
    }
    if (sync) tmp.fd = -1;
    return tmp;
}

// The lock under which one target's check and rename run, inside the folder's lock (which our
// writers in other processes take too). Two of our own writers of the same name in the same
// folder take the same lock, so they can never both pass the check and the later rename undo
// the earlier one.
constexpr std::size_t kCommitStripes = 64;
util::Mutex g_commit_stripes[kCommitStripes];

util::Mutex& commit_lock_for(int dir_fd, const std::string& leaf) {
    struct stat st {};
    std::size_t key = std::hash<std::string>{}(leaf);
    if (::fstat(dir_fd, &st) == 0) {
        key ^= std::hash<uint64_t>{}(static_cast<uint64_t>(st.st_dev) * 1000003u ^
                                     static_cast<uint64_t>(st.st_ino));
    }
    return g_commit_stripes[key % kCommitStripes];
}

// Checks the snapshot and renames `tmp` over the target; on failure the temporary is gone.
Status commit_temp(int dir_fd, const std::string& tmp, const std::string& leaf,
                   const std::string& shown, const std::optional<MtimeSnapshot>& expected,
                   MtimeSnapshot* written, bool create_only) {
    auto folder = FolderLock::take(dir_fd);
    if (!folder) {
        ::unlinkat(dir_fd, tmp.c_str(), 0);
        return fail(folder.error());
    }
    util::MutexLock commit(commit_lock_for(dir_fd, leaf));
    if (expected) {
        const auto now = snapshot_mtime_at(dir_fd, leaf);
        if (!now || *now != *expected) {
            ::unlinkat(dir_fd, tmp.c_str(), 0);
            return fail(
                ErrorKind::ChangedOnDisk,
                "File " + shown +
                    " changed on disk during frontmatter update; aborted to avoid clobbering "
                    "the newer write");
        }
    }
    // A rename keeps the file's times, so the temporary file's are those of the result.
    std::optional<MtimeSnapshot> renamed;
    if (written) {
        renamed = snapshot_mtime_at(dir_fd, tmp);
        if (!renamed) {
            const int stat_err = errno;
            ::unlinkat(dir_fd, tmp.c_str(), 0);
            return fail("Cannot read temp file " + tmp + ": " + system_error_text(stat_err));
        }
    }
    if (create_only) {
        const int placed = rename_no_replace_at(dir_fd, tmp, dir_fd, leaf);
        if (placed != 0) {
            ::unlinkat(dir_fd, tmp.c_str(), 0);
            if (placed == EEXIST) return fail(std::string(kAlreadyExistsMessage));
            return fail("Cannot create file " + shown + ": " + system_error_text(placed));
        }
    } else if (::renameat(dir_fd, tmp.c_str(), dir_fd, leaf.c_str()) != 0) {
        const int rename_err = errno;
        ::unlinkat(dir_fd, tmp.c_str(), 0);
        return fail("Cannot replace file " + shown + ": " + system_error_text(rename_err));
    }
    if (written) *written = *renamed;
    return ok();
}

}  // namespace

Status replace_file_guarded_at(int dir_fd, const std::string& leaf, const std::string& shown,
                               std::string_view content,
                               const std::optional<MtimeSnapshot>& expected, MtimeSnapshot* written,
                               bool create_only) {
    const Temp tmp = TRY(write_temp(dir_fd, leaf, shown, content, true));
    return commit_temp(dir_fd, tmp.name, leaf, shown, expected, written, create_only);
}

std::vector<Status> replace_files_guarded_at(const std::vector<GuardedReplace>& batch,
                                             std::size_t workers) {
    std::vector<Status> out(batch.size(), ok());
    std::vector<std::optional<Temp>> temps(batch.size());
    // Temporaries stay open from their write to their sync, a window of them at a time, so a
    // batch never holds more descriptors than a small process limit allows.
    const std::size_t win = temps_open_at_once();
    for (std::size_t from = 0; from < batch.size(); from += win) {
        const std::size_t count = std::min(win, batch.size() - from);
        // Every temporary of the window is written before any is synced, so the syncs find
        // the file system's journal holding them all and share its commits.
        util::parallel_for(count, workers, [&](std::size_t k) {
            const std::size_t i = from + k;
            const GuardedReplace& r = batch[i];
            auto tmp = write_temp(r.dir_fd, r.leaf, r.shown, r.content, false);
            if (!tmp) {
                out[i] = tl::unexpected(tmp.error());
                return;
            }
            temps[i] = std::move(*tmp);
        });
        // The rename that follows must never expose a file whose bytes are not on disk yet.
        util::parallel_for(count, workers, [&](std::size_t k) {
            const std::size_t i = from + k;
            if (!temps[i]) return;
            int err = ::fsync(temps[i]->fd) != 0 ? errno : 0;
            if (::close(temps[i]->fd) != 0 && err == 0) err = errno;
            temps[i]->fd = -1;
            if (err != 0) {
                ::unlinkat(batch[i].dir_fd, temps[i]->name.c_str(), 0);
                out[i] = fail("Cannot write temp file " + temps[i]->name + ": " +
                              system_error_text(err));
                temps[i].reset();
            }
        });
    }
    util::parallel_for(batch.size(), workers, [&](std::size_t i) {
        if (!temps[i]) return;
        const GuardedReplace& r = batch[i];
        out[i] = commit_temp(r.dir_fd, temps[i]->name, r.leaf, r.shown, r.expected, nullptr, false);
        if (!out[i]) temps[i].reset();
    });
    // Each folder that took a rename is synced once, so the new names survive a crash.
    struct Folder {
        dev_t device = 0;
        ino_t inode = 0;
        int dir_fd = -1;
        std::vector<std::size_t> files;
    };
    std::vector<Folder> folders;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!temps[i]) continue;
        struct stat st {};
        if (::fstat(batch[i].dir_fd, &st) != 0) st = {};
        auto it = std::find_if(folders.begin(), folders.end(), [&](const Folder& f) {
            return f.device == st.st_dev && f.inode == st.st_ino && st.st_ino != 0;
        });
        if (it == folders.end()) {
            folders.push_back({st.st_dev, st.st_ino, batch[i].dir_fd, {}});
            it = std::prev(folders.end());
        }
        it->files.push_back(i);
    }
    util::parallel_for(folders.size(), workers, [&](std::size_t f) {
        const Folder& folder = folders[f];
        // The judged descriptor may be O_PATH, which fsync refuses: its "." opened for
        // reading is the same folder, reached without a path.
        const int fd = ::openat(folder.dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int err = fd < 0 ? errno : 0;
        if (fd >= 0) {
            if (::fsync(fd) != 0) err = errno;
            ::close(fd);
        }
        if (err == 0) return;
        for (const std::size_t i : folder.files) {
            out[i] = fail(
                "File " + batch[i].shown +
                " was replaced, but its folder could not be synced: " + system_error_text(err));
        }
    });
    return out;
}

}  // namespace tavvel_lib::filesystem::frontmatter
