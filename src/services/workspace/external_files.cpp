/*
 * Brings a file into a workspace folder without replacing anything there. resolve_external_target
 * checks the source and lists candidate names, judged_folder has the write guard approve and
 * create the folder, and place_at_free_name tries the names in order. A copy is first written in
 * full to a temporary file in the target folder, then renamed to its final name. A move tries a
 * direct rename and falls back to that copy, removing the source last. Temporaries left by ended
 * processes are collected by sweep_copy_temporaries.
 */
#include "services/workspace/external_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "filesystem/beneath.hpp"
#include "filesystem/file_io.hpp"
#include "filesystem/free_name.hpp"
#include "filesystem/lossy_text.hpp"
#include "filesystem/paths.hpp"
#include "filesystem/private_files.hpp"
#include "util/fd_io.hpp"
#include "util/log.hpp"

namespace tavvel_lib::services::workspace_files {
namespace fs = std::filesystem;
namespace paths = filesystem::paths;
using filesystem::system_error_text;

namespace {

// Process-wide and atomic, because it may be set on one thread while a placement on another reads
// it. Null means no hook.
std::atomic<BeforePlaceHook> g_before_place{nullptr};

// lstat looks at the name itself, so a dangling link counts as existing. Any lstat failure, not
// only a missing file, gives false.
bool exists_no_follow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Climbs one parent at a time: with only "/w/a" present, "/w/a/b/c" gives "/w/a". The
// has_relative_path test ends the loop at "/", whose parent is itself.
fs::path deepest_existing(fs::path path) {
    while (!exists_no_follow(path) && path.has_relative_path()) path = path.parent_path();
    return path;
}

// canonical resolves every link and fails on a path that doesn't exist, so callers must pass
// something that is there.
Result<fs::path> canonical_or(const fs::path& path, const std::string& prefix) {
    std::error_code ec;
    fs::path out = fs::canonical(path, ec);
    if (ec) return fail(Error::from_errno(ec.value(), prefix + ec.message()));
    return out;
}

// Copies every byte of `in` to `out`; 0 or the errno of the failed step.
int copy_bytes(int in, int out) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) return 0;
        if (n < 0) {
            // A read interrupted by a signal has moved no data and is simply repeated.
            if (errno == EINTR) continue;
            return errno;
        }
        if (const int err = util::write_all(out, std::string_view(buffer, std::size_t(n)));
            err != 0)
            return err;
    }
}

// The finished temporary file in the folder `dir`: the bytes of the opened source `in`, its
// permission bits, on stable storage. Gives the temporary file's name there.
Result<std::string> write_temp_copy(int in, int dir) {
    struct stat st {};
    // fstat describes the opened file itself, so the type and permission bits belong to the bytes
    // being copied even if the path is changed meanwhile.
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) return fail("Source is not a file");
    std::string temp;
    const int out = filesystem::create_temp_file_at(dir, temp);
    // A negative result is the negated errno.
    if (out < 0) return fail(system_error_text(-out));
    int err = copy_bytes(in, out);
    // fchmod sets the bits exactly, without the umask. The mask 07777 carries the set-id and
    // sticky bits along with the usual nine.
    if (err == 0 && ::fchmod(out, st.st_mode & 07777) != 0) err = errno;
    // Adds no bytes but finishes and closes `out`, so it runs after a failed copy as well. The
    // earlier error, if there is one, is the one reported.
    const int closed = filesystem::write_all_and_close(out, {});
    if (err == 0) err = closed;
    if (err != 0) {
        ::unlinkat(dir, temp.c_str(), 0);
        return fail(system_error_text(err));
    }
    return temp;
}

// Runs `place(name)` on each name in turn until one is free; gives the path taken.
template <class Place>
Result<fs::path> place_at_free_name(const ExternalTarget& target, int dir, Place place) {
    for (const auto& name : target.names) {
        const fs::path path = target.folder / name;
        struct stat st {};
        // This test only skips names known to be taken. The deciding check is `place` itself,
        // which must fail with EEXIST if the name appears after this point.
        if (filesystem::beneath::stat_at(dir, name, st)) continue;
        before_place(path);
        const int err = place(name);
        if (err == 0) return path;
        // EEXIST moves on to the next name; any other error ends the search at once.
        if (err != EEXIST) return fail(system_error_text(err));
    }
    return fail(std::string(kTargetExistsMessage));
}

// The source opened once and judged: a regular file that is none of the program's own.
Result<filesystem::beneath::UniqueFd> open_source(
    const fs::path& source, const filesystem::TavvelConfig& config,
    const filesystem::write_guard::WriteGuard& guard) {
    // The judge is loaded before the open, so the file can be checked as it is opened rather than
    // by a separate look at its path.
    const auto judge = filesystem::private_files::PrivateFiles::load(config.app_data(),
                                                                     guard.user_config_folder());
    auto fd = filesystem::private_files::open_for_reading(source, judge);
    if (!fd && fd.error().is(ErrorKind::NotRegularFile)) return fail("Source is not a file");
    return fd;
}

// The folder the file goes to, judged by the guard and created beneath its root.
Result<filesystem::write_guard::WriteTarget> judged_folder(
    const ExternalTarget& target, const filesystem::TavvelConfig& config,
    const filesystem::write_guard::WriteGuard& guard) {
    // Any of the names would do to judge the folder; the leaf is not used later. first() needs a
    // non-empty list, which resolve_external_target ensures by always adding the stamped name.
    auto judged = TRY(guard.resolve_write(target.first(), config, false));
    TRY(judged.make_parent());
    return judged;
}

// `dir` holds both the temporary file and the final name, so the rename stays within one folder.
// After a success the temporary name no longer exists; after a failed placement it is unlinked
// here.
Result<fs::path> copy_opened(int in, const ExternalTarget& target, int dir) {
    const std::string temp = TRY(write_temp_copy(in, dir));
    auto placed = place_at_free_name(target, dir, [&](const std::string& name) {
        return filesystem::rename_no_replace_at(dir, temp, dir, name);
    });
    if (!placed) ::unlinkat(dir, temp.c_str(), 0);
    return placed;
}

}  // namespace

bool stays_below(std::string_view folder) {
    const bool absolute = !folder.empty() && folder.front() == '/';
    bool first = true;
    // Walks the parts between slashes and ignores empty ones. "a/./b" and "/./a" pass, "./a" fails
    // on its first part, and "a//../b" fails at "..". An empty text has no parts and passes.
    for (std::size_t i = absolute ? 1 : 0; i <= folder.size();) {
        std::size_t end = folder.find('/', i);
        if (end == std::string_view::npos) end = folder.size();
        const std::string_view part = folder.substr(i, end - i);
        if (!part.empty()) {
            if (part == ".." || (part == "." && first && !absolute)) return false;
            first = false;
        }
        i = end + 1;
    }
    return true;
}

void set_before_place_hook(BeforePlaceHook hook) { g_before_place.store(hook); }

void before_place(const fs::path& chosen) {
    // The pointer is loaded once, so the value tested is the value called even if the hook is
    // changed in between.
    if (const auto hook = g_before_place.load()) hook(chosen);
}

// Keeps only the digits of the formatted time: "2024-05-06 07:08:09" becomes "20240506070809", and
// "notes.md" becomes "notes_20240506070809.md".
std::string time_stamped_name(std::string_view name, util::SystemTime now) {
    std::string stamp;
    for (const char c : util::format_sqlite_datetime(now)) {
        if (c >= '0' && c <= '9') stamp += c;
    }
    const auto parts = paths::split_file_name(name);
    return parts.stem + "_" + stamp + "." + parts.extension.value_or("md");
}

Result<ExternalTarget> resolve_external_target(const fs::path& source, const fs::path& root,
                                               std::string_view target_folder) {
    struct stat st {};
    // stat follows links, so a link to a regular file is accepted, and the name used below is the
    // link's own.
    if (::stat(source.c_str(), &st) != 0) return fail("Source file does not exist");
    if (!S_ISREG(st.st_mode)) return fail("Source is not a file");
    const std::string name = source.filename().native();
    if (name.empty() || name == "." || name == ".." || !filesystem::valid_utf8(name)) {
        return fail("Invalid filename");
    }

    fs::path folder = root;
    if (!target_folder.empty()) {
        if (!stays_below(target_folder)) return fail(std::string(kOutsideRootMessage));
        const fs::path f(target_folder);
        if (f.is_absolute()) {
            // This compares path text only, which is meaningful because ".." has already been
            // refused. Links are dealt with by the canonical check below.
            if (!paths::path_contains(root, f)) return fail(std::string(kOutsideRootMessage));
            folder = f;
        } else {
            folder = root / f;
        }
    }

    // Both sides are made canonical before they are compared. If "/w/link" leads to "/tmp" and the
    // folder is "/w/link/new", not there yet, the deepest existing part resolves to "/tmp", which
    // is outside "/w" and is refused.
    const fs::path root_canonical = TRY(canonical_or(root, "Failed to resolve workspace root: "));
    // Nothing is created outside the root, not even through a link inside it.
    auto existing = canonical_or(deepest_existing(folder), "");
    if (!existing || !paths::path_contains(root_canonical, *existing)) {
        return fail(std::string(kOutsideRootMessage));
    }

    ExternalTarget target{folder, {}};
    if (!exists_no_follow(folder / name)) target.names.push_back(name);
    const std::string stamped = time_stamped_name(name, util::SystemTime::clock::now());
    target.names.push_back(stamped);
    // Runs from 2 to 9, so the list holds at most ten names: the source's own, the stamped one and
    // eight numbered ones.
    for (int n = 2; n <= kMaxStampedVariants; ++n) {
        target.names.push_back(filesystem::free_name::numbered(stamped, n));
    }
    return target;
}

Result<fs::path> copy_external_file(const fs::path& source, const fs::path& root,
                                    std::string_view target_folder,
                                    const filesystem::TavvelConfig& config,
                                    const filesystem::write_guard::WriteGuard& guard) {
    const auto target = TRY(resolve_external_target(source, root, target_folder));
    const auto folder = TRY(judged_folder(target, config, guard));
    const auto in = TRY(open_source(source, config, guard));
    // The bytes come from the descriptor that open_source judged; the source path is not opened a
    // second time.
    return copy_opened(in.get(), target, folder.parent.get());
}

Result<fs::path> move_external_file(const fs::path& source, const fs::path& root,
                                    std::string_view target_folder,
                                    const filesystem::TavvelConfig& config,
                                    const filesystem::write_guard::WriteGuard& guard) {
    const auto target = TRY(resolve_external_target(source, root, target_folder));
    // The first call judges the file that a link at this name leads to, and its result is dropped.
    // The second, with false, yields the folder and the name itself, which is what gets renamed.
    TRY(guard.resolve_write(source, config));
    const auto from = TRY(guard.resolve_write(source, config, false));
    if (from.parent_missing) return fail("Source file does not exist");
    const auto folder = TRY(judged_folder(target, config, guard));
    const int dir = folder.parent.get();
    // Stays 0 when every name was merely taken, so that case returns the clash error below instead
    // of starting a copy. A real failure, such as EXDEV between file systems, is kept and leads to
    // the copy.
    int rename_error = 0;
    auto moved = place_at_free_name(target, dir, [&](const std::string& name) {
        const int err = filesystem::rename_no_replace_at(from.parent.get(), from.leaf, dir, name);
        if (err != 0 && err != EEXIST) rename_error = err;
        return err;
    });
    if (moved || rename_error == 0) return moved;
    // Another volume, mostly: the copy must be complete before the source goes.
    const auto judge = filesystem::private_files::PrivateFiles::load(config.app_data(),
                                                                     guard.user_config_folder());
    // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from hanging on a FIFO.
    // The non-blocking flag is cleared again before the bytes are read.
    filesystem::beneath::UniqueFd in(::openat(from.parent.get(), from.leaf.c_str(),
                                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) return fail(system_error_text(errno));
    struct stat st {};
    if (!filesystem::beneath::stat_fd(in.get(), st) || judge.is_private_file(st)) {
        return fail(std::string(filesystem::private_files::kAppPrivateMessage));
    }
    ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);
    const fs::path copied = TRY(copy_opened(in.get(), target, dir));
    // If this fails, both the complete copy and the source remain, and the caller gets an error
    // instead of the new path.
    if (::unlinkat(from.parent.get(), from.leaf.c_str(), 0) != 0) {
        return fail("File copied but failed to remove source: " + system_error_text(errno));
    }
    return copied;
}

std::size_t sweep_copy_temporaries(const std::vector<fs::path>& roots) {
    std::size_t removed = 0;
    for (const auto& root : roots) {
        std::error_code ec;
        fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied,
                                            ec);
        std::size_t walked = 0;
        // An iteration error ends the walk of this root only; the next root starts with a fresh
        // error code and count.
        for (const fs::recursive_directory_iterator end;
             !ec && it != end && walked < kMaxSweepEntries; it.increment(ec), ++walked) {
            const auto pid = filesystem::pid_temp_file_owner(it->path().filename().native());
            // Files of this very process are passed over, since one of its own copies may be under
            // way. Below, signal 0 only probes: success or EPERM means the process exists, and
            // ESRCH alone lets the file go.
            if (!pid || *pid == ::getpid()) continue;
            // A process that still exists may be copying right now: its file stays.
            if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
            struct stat st {};
            // A folder or link that happens to carry such a name is left alone.
            if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (::unlink(it->path().c_str()) == 0) {
                ++removed;
                log::info("Removed {}, left by an ended process {}", paths::norm(it->path()), *pid);
            }
        }
    }
    return removed;
}

}  // namespace tavvel_lib::services::workspace_files
