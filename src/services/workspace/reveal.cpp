/*
 * Checks a path, then asks the file manager on the session bus to show it, and opens the folder
 * that holds it when no answer comes. Validation runs first, since the later steps take the path
 * to be absolute and to exist. One time bound covers connecting and calling: a watchdog thread
 * cancels whichever step is pending when it runs out. Silence on the bus is no error, so what a
 * caller sees as a failure comes from the validation, the URI conversion or the folder opener.
 */
#include "services/workspace/reveal.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "util/log.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::services::workspace_files {
namespace fs = std::filesystem;

namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Looks for a scheme of at least two characters before the first colon. "file:/a" has its colon at
// 4 and matches; "C:\a" has it at 1 and is left to the absolute-path rule; "/a:b" does not begin
// with a letter.
bool url_like(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon < 2 || !ascii_letter(text.front())) return false;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        if (!ascii_letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

// Cancels the bus steps once the bound has passed; stopped early when they are done.
class Watchdog {
  public:
    Watchdog(GCancellable* cancel, std::chrono::milliseconds bound)
        : thread_([this, cancel, bound] {
              util::UniqueMutexLock lock(mutex_);
              // wait_for gives the value of done_ when it ends, so the cancel fires if the bound
              // passed with the flag still unset.
              if (!cv_.wait_for(lock, bound, [this]() REQUIRES(mutex_) { return done_; }))
                  g_cancellable_cancel(cancel);
          }) {}
    ~Watchdog() {
        {
            // Set under the mutex, so the waiter cannot miss the change between testing the flag
            // and going to sleep.
            util::MutexLock lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    util::Mutex mutex_;
    std::condition_variable_any cv_;
    bool done_ GUARDED_BY(mutex_) = false;
    // Must stay the last member: members are built in this order, and the thread uses the other
    // three as soon as it starts.
    std::thread thread_;
};

// Stays at 1 or more, because GDBus reads -1 as its default timeout. With a bound of 3000 ms and
// 1200 spent on connecting, the call gets about 1800.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() < 1 ? 1 : static_cast<int>(left.count());
}

}  // namespace

Status validate_reveal_path(std::string_view path) {
    if (path.empty()) return fail("Nothing to reveal");
    // Tested before the absolute-path rule, which "//host/share" would pass.
    if (path.size() >= 2 &&
        ((path[0] == '/' && path[1] == '/') || (path[0] == '\\' && path[1] == '\\'))) {
        return fail("Network paths can't be revealed");
    }
    if (path.front() == '-' || url_like(path)) return fail("Only a file path can be revealed");
    if (path.front() != '/') return fail("Only an absolute path can be revealed");
    struct stat st {};
    // stat follows links, so a link whose target is gone is refused too.
    if (::stat(std::string(path).c_str(), &st) != 0) return fail("The file no longer exists");
    return ok();
}

std::string session_bus_address() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
        return address;
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        const fs::path socket = fs::path(runtime) / "bus";
        struct stat st {};
        if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            return "unix:path=" + socket.native();
        }
    }
    return {};
}

bool ask_file_manager_to_show(const std::string& address, const std::string& uri,
                              std::chrono::milliseconds bound) {
    if (address.empty()) return false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    GCancellable* cancel = g_cancellable_new();
    GError* error = nullptr;
    GVariant* reply = nullptr;
    {
        // Ends with this scope, which joins the thread before `cancel` is released below; the
        // thread holds a bare pointer to it.
        Watchdog watchdog(cancel, bound);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancel, &error);
        if (bus) {
            GVariantBuilder uris;
            g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
            g_variant_builder_add(&uris, "s", uri.c_str());
            // g_variant_new consumes the builder and the call takes the floating tuple, so neither
            // is freed here.
            reply = g_dbus_connection_call_sync(
                bus, kFileManagerName, kFileManagerPath, kFileManagerName, "ShowItems",
                g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                remaining_ms(deadline), cancel, &error);
            // Closed without the cancellable, so it still works after the watchdog fired, and
            // without an error slot, so the call's own error is kept for the log.
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
    }
    g_object_unref(cancel);
    if (reply) {
        g_variant_unref(reply);
        return true;
    }
    log::info("No file manager showed the file: {}", error ? error->message : "no answer");
    g_clear_error(&error);
    return false;
}

Status open_folder_with_desktop(const fs::path& folder) {
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(folder.c_str()), nullptr};
    GError* error = nullptr;
    // Without DO_NOT_REAP the opener runs as a grandchild, so nothing is left to reap.
    const gboolean started = g_spawn_async(
        nullptr, argv, nullptr,
        static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                 G_SPAWN_STDERR_TO_DEV_NULL | G_SPAWN_STDIN_FROM_DEV_NULL),
        nullptr, nullptr, nullptr, &error);
    // Success means that the opener was launched, not that it showed the folder.
    if (started) return ok();
    std::string message = error ? error->message : "The folder could not be opened.";
    g_clear_error(&error);
    return fail(std::move(message));
}

Status reveal_in_file_manager(std::string_view path, const RevealOptions& options) {
    TRY(validate_reveal_path(path));
    const std::string text(path);
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(text.c_str(), nullptr, &error);
    if (!uri) {
        std::string message = error ? error->message : "The path has no file address.";
        g_clear_error(&error);
        return fail(std::move(message));
    }
    // A bus_address that is set but empty skips the bus and goes straight to the folder.
    const bool shown = ask_file_manager_to_show(
        options.bus_address ? *options.bus_address : session_bus_address(), uri, options.bound);
    g_free(uri);
    if (shown) return ok();
    fs::path folder = fs::path(text).parent_path();
    if (folder.empty()) folder = "/";
    return options.open_folder(folder);
}

}  // namespace tavvel_lib::services::workspace_files
