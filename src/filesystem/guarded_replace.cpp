#include "filesystem/guarded_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include "filesystem/file_io.hpp"
#include "filesystem/lossy_text.hpp"
#include "filesystem/paths.hpp"

namespace tavvel_lib::filesystem::frontmatter {
namespace fs = std::filesystem;

namespace {

std::atomic<uint64_t> TMP_SEQ{0};
// Serialises the final check and rename of every guarded replace in this process, so two of
// our own writers can never both pass the check and the later rename undo the earlier one.
// Writers in other processes are caught by the check alone.
std::mutex g_commit_mutex;

// Longest file name most Linux file systems take.
constexpr std::size_t kMaxNameBytes = 255;
// A clash means a temporary file of this process with that number survived somewhere; the
// next numbers are free unless something is deliberately squatting on them.
constexpr int kMaxNameAttempts = 1000;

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

Status replace_file_guarded_at(int dir_fd, const std::string& leaf, const std::string& shown,
                               std::string_view content,
                               const std::optional<MtimeSnapshot>& expected, MtimeSnapshot* written,
                               bool create_only) {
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

    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        const uint64_t seq = TMP_SEQ.fetch_add(1, std::memory_order_relaxed);
        tmp = "." + stem + "." + std::to_string(::getpid()) + "." + std::to_string(seq) + ".tmp";
        // Created new: never truncates or follows something planted under that name.
        fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      exists ? 0600 : create_mode);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) return fail("Cannot write temp file " + tmp + ": " + system_error_text(errno));
    int err = 0;
    if (exists && ::fchmod(fd, create_mode) != 0) err = errno;
    if (err != 0) {
        ::close(fd);
    } else {
        err = write_all_and_close(fd, content);
    }
    if (err != 0) {
        ::unlinkat(dir_fd, tmp.c_str(), 0);
        return fail("Cannot write temp file " + tmp + ": " + system_error_text(err));
    }

    std::lock_guard commit(g_commit_mutex);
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

}  // namespace tavvel_lib::filesystem::frontmatter
