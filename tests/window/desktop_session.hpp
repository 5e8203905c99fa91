#pragma once
// A private desktop for window tests: an Xvfb display, a D-Bus session bus, folders under a
// temporary directory, and WebKitWebDriver driving the real executable. Everything started
// here is stopped by its process id when the session ends.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace tavvel_window_test {

struct Child {
    pid_t pid = -1;
    std::string name;
    // Leads a process group of its own, which stop() ends whole (what it started with it).
    bool group = false;
};

// Starts `argv` with `env` added to this process's environment; its output goes to `log`.
// `pass_fd` >= 0 is handed to the child as descriptor 3; `own_group` makes it lead a process
// group of its own.
Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::filesystem::path& log, int pass_fd = -1, bool own_group = false);
// SIGTERM, then SIGKILL when it has not ended after `grace`; gives back the exit status.
int stop(Child& child, std::chrono::milliseconds grace = std::chrono::seconds(5));
// Waits for the child to end by itself; -1 when it did not within `limit`.
int wait_exit(Child& child, std::chrono::milliseconds limit);

struct HttpReply {
    long status = 0;
    tavvel_lib::Json body;
};
HttpReply http(const std::string& method, const std::string& url,
               const tavvel_lib::Json* body = nullptr,
               std::chrono::seconds limit = std::chrono::seconds(120));

// A loopback TCP port free at the time of asking.
int free_port();

// Starts WebKitWebDriver with `env` (its output to `log`) on a loopback port of its own and
// waits until it answers at `url`. Tests running side by side pick ports at the same time: a
// port taken by another process before the driver bound it (the driver ends, or what answers
// there is not the driver) is given up for another, a few times. pid -1 when none worked.
// With a `target` (address:port) the driver drives the program already listening there
// instead of starting one.
Child start_driver(const std::map<std::string, std::string>& env, const std::filesystem::path& log,
                   std::string& url, const std::string& target = "");

// Starts `binary` with `env` (its output to `log`) and an inspector port of its own, and waits
// until the program itself listens there; a port that another process took first is given up
// for another, a few times. pid -1 when none worked.
Child start_program(const std::filesystem::path& binary,
                    const std::map<std::string, std::string>& env, const std::filesystem::path& log,
                    int& inspector_port);

// Polls `ready` until it holds or `limit` runs out.
bool eventually(const std::function<bool()>& ready,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

class DesktopSession {
  public:
    // Starts the display, the bus and the driver, and opens a WebDriver session on `binary`.
    // `prepare` may write files under the session's root before the program starts.
    explicit DesktopSession(const std::filesystem::path& binary,
                            const std::function<void(const std::filesystem::path&)>& prepare = {});
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // W3C WebDriver commands on the session.
    HttpReply command(const std::string& method, const std::string& path,
                      const tavvel_lib::Json* body = nullptr);
    tavvel_lib::Json execute(const std::string& script,
                             tavvel_lib::Json args = tavvel_lib::Json::array());
    tavvel_lib::Json execute_async(const std::string& script,
                                   tavvel_lib::Json args = tavvel_lib::Json::array());
    // Runs window.__TAVVEL__.invoke in the page; {"ok": bool, "value": answer or error}.
    tavvel_lib::Json invoke(const std::string& name,
                            tavvel_lib::Json args = tavvel_lib::Json::object());
    std::string current_url();

    // The environment every program of this desktop runs with.
    const std::map<std::string, std::string>& env() const { return env_; }
    const std::filesystem::path& root() const { return root_; }
    // What the program wrote to its standard output and error.
    std::filesystem::path log_file() const;
    std::string app_log() const;

  private:
    std::filesystem::path root_;
    std::map<std::string, std::string> env_;
    Child xvfb_, dbus_, program_, driver_;
    std::string driver_url_;
    std::string session_;
    std::string error_;
};

// The title of the program's main window.
inline const std::string kWindowTitle = "Tavvel - AI Document Workbench";

// A chord pressed on the program's window through the display, as a user's keyboard does
// (the window's own shortcuts take it before the page sees it); the wait is bounded.
bool window_keys(const DesktopSession& desktop, const std::string& chord);
// Text typed on the program's window through the display, `delay_ms` between keys (a line
// feed is Return); the wait is bounded.
bool window_type(const DesktopSession& desktop, const std::string& text, int delay_ms = 12);

// The program's data folder below a session's root, made if missing, with a settings.yaml
// whose one workspace root is `notes`.
std::filesystem::path write_root_settings(const std::filesystem::path& root,
                                          const std::filesystem::path& notes,
                                          bool indexing = false);

}  // namespace tavvel_window_test
