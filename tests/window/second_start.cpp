/*
 * Finds a desktop's program through /proc and starts it again on the same desktop, with a
 * WebDriver session to drive it. SecondStart waits for the bus name to be free, then starts the
 * program, the driver and the session in that order, as each step needs the one before. A step
 * that fails ends the constructor early and leaves session_ empty, which ok() reports.
 */
#include "window/second_start.hpp"

#include "shell/folders.hpp"
#include "support/temp_dir.hpp"

using tavvel_lib::Json;

namespace tavvel_window_test {

namespace fs = std::filesystem;

pid_t program_pid(const DesktopSession& desktop, const fs::path& binary_path) {
    std::error_code ec;
    // The exe links below hold resolved paths, so a path through a symlink would not match without
    // this.
    const fs::path binary = fs::canonical(binary_path, ec);
    const std::string marker = "XDG_DATA_HOME=" + desktop.env().at("XDG_DATA_HOME");
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_ec;
        if (fs::read_symlink(entry.path() / "exe", link_ec) != binary) continue;
        const std::string environ = tavvel_test::read_file(entry.path() / "environ");
        std::size_t at = 0;
        while (at < environ.size()) {
            const std::size_t end = environ.find('\0', at);
            // Entries in environ end in a NUL byte and are compared whole: a marker ending in
            // /tmp/a does not match an entry ending in /tmp/ab.
            if (environ.compare(at, (end == std::string::npos ? environ.size() : end) - at,
                                marker) == 0)
                return static_cast<pid_t>(std::stol(name));
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    return -1;
}

bool gone(pid_t pid) {
    const std::string stat = tavvel_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the name in parentheses, and the name may itself hold a ')'. In "12
    // (a) b) Z 1" the last ')' is at 7, so the state is at 9.
    const auto close = stat.rfind(')');
    return stat.empty() ||
           (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

namespace {

// Whether the program's application name still has an owner on the desktop's bus. A killed
// program has closed its connection, but a busy bus may not have dropped its name yet; a
// start in that moment asks the dead owner to take over and fails to register.
bool bus_name_owned(const DesktopSession& desktop) {
    const fs::path answer = desktop.root() / "name-owner.log";
    std::error_code ec;
    // The constructor polls with this same file, so an earlier round's answer must not be read as
    // this one's.
    fs::remove(answer, ec);
    Child ask = spawn({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                       "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                       std::string("string:") + tavvel_lib::shell::kAppIdentifier},
                      desktop.env(), answer);
    if (wait_exit(ask, std::chrono::seconds(10)) != 0) {
        stop(ask);
        // No answer counts as owned, so the caller keeps waiting instead of starting too early.
        return true;
    }
    return tavvel_test::read_file(answer).find("boolean true") != std::string::npos;
}

}  // namespace

SecondStart::SecondStart(const DesktopSession& desktop, const fs::path& binary) {
    if (!eventually([&] { return !bus_name_owned(desktop); })) return;
    const fs::path log = desktop.root() / "driver-second.log";
    int inspector_port = 0;
    program_ = start_program(binary, desktop.env(), log, inspector_port);
    if (program_.pid <= 0) return;
    driver_ = start_driver(desktop.env(), log, url_, "127.0.0.1:" + std::to_string(inspector_port));
    if (driver_.pid <= 0) return;
    Json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions",
                      {{"binary", binary.string()}, {"args", Json::array()}}}}}}}};
    auto r = http("POST", url_ + "/session", &caps);
    if (r.status == 200 && r.body["value"].contains("sessionId"))
        session_ = r.body["value"]["sessionId"].get<std::string>();
}

SecondStart::~SecondStart() {
    // The session is ended through the driver, so this comes before the driver is stopped.
    if (!session_.empty()) http("DELETE", url_ + "/session/" + session_);
    stop(driver_);
    stop(program_);
}

Page SecondStart::page() const {
    // The lambda holds this, so the Page must not outlive the SecondStart.
    return Page{[this](const std::string& m, const std::string& p, const Json* b) {
        return http(m, url_ + "/session/" + session_ + p, b);
    }};
}

}  // namespace tavvel_window_test
