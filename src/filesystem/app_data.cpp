/*
 * Readies the data folder at start-up and keeps a second process off it. The folder is created
 * first, because the lock file lives inside it, and the lock comes before the clean-up and the
 * settings read. The configuration handle, theme and lock are then handed over together, so the
 * lock lasts as long as its last shared owner.
 */
#include "filesystem/app_data.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "filesystem/lossy_text.hpp"
#include "shell/app.hpp"
#include "util/log.hpp"

namespace tavvel_lib::filesystem {

Result<std::shared_ptr<InstanceLock>> InstanceLock::acquire(const std::filesystem::path& app_data) {
    const auto path = app_data / kFileName;
    // Never inherited by the programs this one starts, or they would keep it held.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        log::warn("Could not open the instance lock {}: {}; running without it", quote_path(path),
                  std::strerror(errno));
        return std::shared_ptr<InstanceLock>();
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved at once, because close may overwrite errno before it is tested and logged.
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
            return fail("Another instance of Tavvel is already running on the data folder " +
                        quote_path(app_data) + ".");
        }
        log::warn("Could not take the instance lock {}: {}; running without it", quote_path(path),
                  std::strerror(err));
        return std::shared_ptr<InstanceLock>();
    }
    return std::make_shared<InstanceLock>(fd);
}

// Closing the descriptor gives up the flock. The file stays: unlinking it would let a newcomer
// lock a fresh file of that name while another process still held the old one.
InstanceLock::~InstanceLock() { ::close(fd_); }

Result<PreparedAppData> prepare_app_data(const std::filesystem::path& app_data) {
    if (app_data.empty()) {
        return fail("Failed to get app_data_dir: no application data folder could be found.");
    }
    TavvelConfig config(app_data);
    if (auto made = config.ensure_app_data(); !made) {
        return fail(made.error().prefixed("Failed to create app_data directory: "));
    }
    // Before anything in the folder is read or changed.
    auto lock = TRY(InstanceLock::acquire(app_data));
    config.remove_stale_temp_files();
    config.detect_pending_recovery();
    auto settings = config.load_user_config();
    // Settings that cannot be read do not stop the start; the window falls back to "system".
    std::string theme = settings ? settings->editor.theme_or_default() : "system";
    // Logged before the return, which moves config away.
    log::info("App data at {}", quote_path(config.app_data()));
    return PreparedAppData{std::move(config), std::move(theme), std::move(lock)};
}

Result<PreparedAppData> prepare_app_data(const shell::App& app) {
    return prepare_app_data(app.folders().app_data);
}

}  // namespace tavvel_lib::filesystem
