#include "updater/install.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/log.hpp"
#include "util/unique_fd.hpp"

namespace tavvel_lib::updater {
namespace fs = std::filesystem;
namespace {

std::string os_error() { return std::strerror(errno); }

bool is_own_folder(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

bool is_own_folder(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && is_own_folder(st);
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) log::warn("[updater] could not remove {}: {}", path.string(), ec.message());
}

// A folder an update works in is held with an exclusive lock on its descriptor for as long
// as the update runs, so that a start of the program in another process leaves it alone and
// a second update at the same time is refused rather than kept waiting.
Result<util::UniqueFd> hold_folder(int parent_fd, const std::string& name,
                                   const std::string& failure) {
    util::UniqueFd fd(
        ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(Error::from_errno(errno, failure + os_error() + "."));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return fail(std::string(kUpdateUnderWay));
        return fail(Error::from_errno(errno, failure + os_error() + "."));
    }
    return fd;
}

// Removes the user's own folder `name` in `parent` unless an update under way holds it; true
// when it was removed.
bool remove_unless_held(int parent_fd, const fs::path& parent, const std::string& name) {
    util::UniqueFd fd(
        ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat held {};
    if (!fd || ::fstat(fd.get(), &held) != 0 || !is_own_folder(held)) return false;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
    // Still the folder that was locked: not one an update renamed into its place meanwhile.
    struct stat now {};
    if (::fstatat(parent_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        now.st_dev != held.st_dev || now.st_ino != held.st_ino)
        return false;
    remove_quietly(parent / name);
    return true;
}

// The name of an update's staging folder beside the installed folder `name`.
std::string staging_prefix(const std::string& name) { return "." + name + ".update-"; }

// Puts the old installation, now at `staging_name`, in the place of the one an earlier update
// kept, and only then removes that one.
void keep_as_previous(int parent_fd, const fs::path& parent, const std::string& staging_name) {
    const std::string previous(kPreviousFolder);
    if (::renameat2(parent_fd, staging_name.c_str(), parent_fd, previous.c_str(),
                    RENAME_NOREPLACE) == 0)
        return;
    if (errno == EEXIST && is_own_folder(parent / previous) &&
        ::renameat2(parent_fd, staging_name.c_str(), parent_fd, previous.c_str(),
                    RENAME_EXCHANGE) == 0) {
        // The older installation now has the staging name.
        remove_quietly(parent / staging_name);
        return;
    }
    log::warn("[updater] the previous installation stays at {}: {}",
              (parent / staging_name).string(), os_error());
}

}  // namespace

Result<fs::path> running_program_folder() {
    std::error_code ec;
    auto program = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return fail(Error::from_errno(
            ec.value(), "The running program could not be found: " + ec.message() + "."));
    return program.parent_path();
}

Status check_install_folder(const fs::path& folder) {
    struct stat st {};
    const fs::path program = folder / "tavvel";
    if (folder.filename() != kPackageFolder || ::stat(program.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode))
        return fail("This copy of Tavvel does not run from an installed folder (" +
                    folder.string() + "); it cannot update itself.");
    if (::access(folder.c_str(), W_OK) != 0 || ::access(folder.parent_path().c_str(), W_OK) != 0)
        return fail(std::string(kSystemManaged));
    return ok();
}

Status install_package(int package_fd, const fs::path& folder, const UnpackLimits& limits) {
    TRY(check_install_folder(folder));
    const fs::path parent = folder.parent_path();
    const std::string name = folder.filename().string();
    util::UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd)
        return fail(
            Error::from_errno(errno, "The update could not be put in place: " + os_error() + "."));
    // What an earlier update kept for going back stays until this one has put the installed
    // folder in its place: a refused package leaves it as it was.
    std::string staging = (parent / (staging_prefix(name) + "XXXXXX")).string();
    if (!::mkdtemp(staging.data()))
        return fail(
            Error::from_errno(errno, "The update could not be unpacked: " + os_error() + "."));
    const std::string staging_name = fs::path(staging).filename().string();
    auto abandon = [&](Error e) -> Status {
        remove_quietly(staging);
        return fail(std::move(e));
    };
    // Both folders that trade places are held until the old one is kept.
    auto into = hold_folder(parent_fd.get(), staging_name, "The update could not be unpacked: ");
    if (!into) return abandon(into.error());
    auto installed = hold_folder(parent_fd.get(), name, "The update could not be put in place: ");
    if (!installed) return abandon(installed.error());
    if (auto st = unpack_package(package_fd, into->get(), limits); !st) return abandon(st.error());
    struct stat program {};
    if (::fstatat(into->get(), "tavvel", &program, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(program.st_mode) || (program.st_mode & S_IXUSR) == 0)
        return abandon(Error("The update package holds no program named tavvel."));
    struct stat old {};
    if (::fstat(installed->get(), &old) == 0) (void)::fchmod(into->get(), old.st_mode & 07777);
    (void)::fsync(into->get());
    if (::renameat2(parent_fd.get(), staging_name.c_str(), parent_fd.get(), name.c_str(),
                    RENAME_EXCHANGE) != 0)
        return abandon(
            Error::from_errno(errno, "The update could not be put in place: " + os_error() + "."));
    // The swap is done: the old folder now has the staging name.
    keep_as_previous(parent_fd.get(), parent, staging_name);
    (void)::fsync(parent_fd.get());
    log::info("[updater] the update is in place in {}", folder.string());
    return ok();
}

bool remove_previous_install(const fs::path& folder) {
    if (folder.filename() != kPackageFolder) return false;
    const fs::path parent = folder.parent_path();
    util::UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd) return false;
    const std::string prefix = staging_prefix(folder.filename().string());
    bool removed = false;
    std::error_code ec;
    for (auto it = fs::directory_iterator(parent, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name != kPreviousFolder && !name.starts_with(prefix)) continue;
        if (!remove_unless_held(parent_fd.get(), parent, name)) continue;
        if (name == kPreviousFolder)
            log::info("[updater] removed the previous installation {}", it->path().string());
        else
            log::info("[updater] removed {}, left by an update cut short", it->path().string());
        removed = true;
    }
    return removed;
}

}  // namespace tavvel_lib::updater
