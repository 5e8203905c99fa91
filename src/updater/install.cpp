#include "updater/install.hpp"

#include <fcntl.h>
#include <stdio.h>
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

bool is_own_folder(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) log::warn("[updater] could not remove {}: {}", path.string(), ec.message());
}

}  // namespace

Result<fs::path> running_program_folder() {
    std::error_code ec;
    auto program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("The running program could not be found: " + ec.message() + ".");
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
    if (!parent_fd) return fail("The update could not be put in place: " + os_error() + ".");
    // What an update before this one left, not yet removed by a start.
    const fs::path previous = parent / kPreviousFolder;
    if (is_own_folder(previous)) remove_quietly(previous);

    std::string staging = (parent / ("." + name + ".update-XXXXXX")).string();
    if (!::mkdtemp(staging.data()))
        return fail("The update could not be unpacked: " + os_error() + ".");
    const std::string staging_name = fs::path(staging).filename().string();
    auto abandon = [&](Error e) -> Status {
        remove_quietly(staging);
        return fail(std::move(e));
    };
    {
        util::UniqueFd into(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!into) return abandon(Error("The update could not be unpacked: " + os_error() + "."));
        if (auto st = unpack_package(package_fd, into.get(), limits); !st)
            return abandon(st.error());
        struct stat program {};
        if (::fstatat(into.get(), "tavvel", &program, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(program.st_mode) || (program.st_mode & S_IXUSR) == 0)
            return abandon(Error("The update package holds no program named tavvel."));
        struct stat old {};
        if (::stat(folder.c_str(), &old) == 0) (void)::fchmod(into.get(), old.st_mode & 07777);
        (void)::fsync(into.get());
    }
    if (::renameat2(parent_fd.get(), staging_name.c_str(), parent_fd.get(), name.c_str(),
                    RENAME_EXCHANGE) != 0)
        return abandon(Error("The update could not be put in place: " + os_error() + "."));
    // The swap is done: the old folder now has the staging name.
    if (::renameat2(parent_fd.get(), staging_name.c_str(), parent_fd.get(),
                    std::string(kPreviousFolder).c_str(), RENAME_NOREPLACE) != 0) {
        log::warn("[updater] the previous installation stays at {}: {}", staging, os_error());
    }
    (void)::fsync(parent_fd.get());
    log::info("[updater] the update is in place in {}", folder.string());
    return ok();
}

bool remove_previous_install(const fs::path& folder) {
    if (folder.filename() != kPackageFolder) return false;
    const fs::path previous = folder.parent_path() / kPreviousFolder;
    if (!is_own_folder(previous)) return false;
    remove_quietly(previous);
    log::info("[updater] removed the previous installation {}", previous.string());
    return true;
}

}  // namespace tavvel_lib::updater
