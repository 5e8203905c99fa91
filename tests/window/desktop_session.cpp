/*
 * Runs the real program on a private X display and session bus and drives its page over WebDriver.
 * The constructor builds a temporary root, then starts Xvfb, the bus, the program and the driver
 * in that order, since each step needs an address or port from an earlier one. If a step fails it
 * records the error and returns, and the destructor still stops what was started. After that, page
 * calls go as HTTP requests to the driver, while the key helpers send input through the X server
 * with xdotool. The process helpers share one rule: a Child with a pid of zero or less is not
 * running.
 */
#include "window/desktop_session.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace tavvel_window_test {
using tavvel_lib::Json;

// Starts `argv` with this process's environment overlaid by `env`, and with output and errors
// appended to `log`. A `pass_fd` of zero or more becomes descriptor 3 in the child. `argv` must
// not be empty.
Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::filesystem::path& log, int pass_fd, bool own_group) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Entries of `env` win over inherited ones. An empty value sets the variable to empty; it does
    // not remove it.
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> env_text;
    for (const auto& [k, v] : all) env_text.push_back(k + "=" + v);
    // These arrays point into the strings of `env_text` and `argv_copy`. Both vectors must be
    // complete before the pointers are taken and stay untouched until the spawn, because growth
    // would move the strings.
    std::vector<char*> envp, args;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Append mode lets repeated runs, such as retries or several xdotool calls, share one log
    // without overwriting each other. The file actions run in the order added, so descriptor 1 is
    // open before it is copied to 2.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, pass_fd, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (own_group) {
        // A process group of 0 means a new group whose id is the child's own pid, which lets
        // stop() signal the child and its descendants through the negated pid.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    Child c;
    c.name = argv.front();
    c.group = own_group;
    // posix_spawnp returns an error number instead of setting errno; the pid then becomes -1, the
    // mark the other helpers test for.
    if (posix_spawnp(&c.pid, args[0], &actions, &attributes, args.data(), envp.data()) != 0)
        c.pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return c;
}

// Returns the exit code, or 128 plus the signal number, so a child ended by SIGTERM (15) gives
// 143. A result of -1 means either that nothing was running or that the limit passed. A limit of
// zero still polls, which the start functions use to ask whether a child has ended.
int wait_exit(Child& child, std::chrono::milliseconds limit) {
    if (child.pid <= 0) return -1;
    auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (true) {
        pid_t r = waitpid(child.pid, &status, WNOHANG);
        if (r == child.pid) {
            // The pid is cleared once the child is reaped, since the system may give the number to
            // another process and a later stop() must not signal that one.
            child.pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() > until) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int stop(Child& child, std::chrono::milliseconds grace) {
    if (child.pid <= 0) return -1;
    // Taken before wait_exit(), which resets the pid to -1 when the child ends. A negative target
    // addresses the whole group.
    const pid_t target = child.group ? -child.pid : child.pid;
    kill(target, SIGTERM);
    int status = wait_exit(child, grace);
    // What the leader started may outlive it; the group ends with it.
    if (child.group) kill(target, SIGKILL);
    if (status >= 0) return status;
    // Reached when the grace period ran out. SIGKILL cannot be caught, so the second wait normally
    // gives 137 (128 + 9).
    kill(target, SIGKILL);
    return wait_exit(child, std::chrono::seconds(5));
}

// Binding to port 0 makes the kernel choose a free port, which getsockname() then reads back. The
// port is released before the return, so another process can take it; callers must check who
// really holds it.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

namespace {

// Ports tried for the driver, and for the program's inspector, before a session gives up.
constexpr int kDriverPortTries = 5;
// Drivers tried for a session, and how long each may take to start the program; a loaded
// machine starts it in seconds, not a minute.
constexpr int kSessionTries = 3;
// Applied twice in each try: to the wait for the program's inspector port and to the request that
// opens the session.
constexpr std::chrono::seconds kSessionLimit{60};

// The inodes of the sockets listening on TCP `port` (IPv4 and IPv6).
std::set<std::string> listeners(int port) {
    std::set<std::string> out;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            // The queue pair and the timer pair are each one token joined by a colon, which makes
            // the inode the tenth field.
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            const auto colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
            // Addresses and ports are in hexadecimal: "0100007F:1F90" gives 1F90, which is port
            // 8080.
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) out.insert(inode);
        }
    }
    return out;
}

// Whether process `pid` holds one of the sockets listening on `port`.
bool listens_on(pid_t pid, int port) {
    const auto inodes = listeners(port);
    std::error_code ec;
    // With an error code the iterator does not throw; a process that is gone or cannot be read
    // gives no entries and so the answer false.
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        // A socket's link reads like "socket:[12345]". Dropping the 8 leading characters and the
        // closing bracket leaves 14 - 9 = 5 characters, "12345", to compare with the inodes. A
        // descriptor closed in the meantime gives an empty target and matches nothing.
        const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
        if (target.starts_with("socket:[") && target.ends_with("]") &&
            inodes.contains(target.substr(8, target.size() - 9)))
            return true;
    }
    return false;
}

// libcurl's write callback. It may be called several times for one reply, and returning anything
// but the number of bytes offered aborts the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// Reads one line a child writes to descriptor 3 (display number, bus address).
std::string read_line(int fd, std::chrono::milliseconds limit) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + limit;
    // Non-blocking, because a plain read() could wait past the limit when the child stays silent.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    char c;
    while (std::chrono::steady_clock::now() < until) {
        ssize_t n = read(fd, &c, 1);
        if (n == 1) {
            if (c == '\n') return out;
            out.push_back(c);
        } else if (n == 0) {
            // End of file: no process holds the write end any more, so no further text can come.
            // What was read so far is returned, which is empty if the child died early.
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return out;
}

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

// Sends one request and parses the reply as JSON. When the transfer fails the reply keeps its
// default values, so callers test the status or the body's type.
HttpReply http(const std::string& method, const std::string& url, const Json* body,
               std::chrono::seconds limit) {
    HttpReply reply;
    CURL* curl = curl_easy_init();
    // libcurl does not copy the data given as POSTFIELDS, so `sent` has to live until the transfer
    // is done.
    std::string received, sent = body ? body->dump() : std::string();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(limit.count()));
    // Keeps proxy settings in the environment from diverting requests meant for the local driver.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sent.c_str());
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        // Parsing without exceptions turns a reply that is not JSON into a discarded value, which
        // fails the is_object() tests of the callers.
        reply.body = Json::parse(received, nullptr, false);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

// Sets `url` and returns a driver seen to own its port. After the last failed attempt it returns
// an empty Child; a spawn that fails outright is returned at once, as another port would not help.
Child start_driver(const std::map<std::string, std::string>& env, const std::filesystem::path& log,
                   std::string& url, const std::string& target) {
    for (int attempt = 0; attempt < kDriverPortTries; ++attempt) {
        const int port = free_port();
        std::vector<std::string> argv = {"WebKitWebDriver", "--port=" + std::to_string(port)};
        if (!target.empty()) argv.push_back("--target=" + target);
        Child driver = spawn(argv, env, log, -1, true);
        if (driver.pid <= 0) return driver;
        url = "http://127.0.0.1:" + std::to_string(port);
        bool ended = false;
        const bool up = eventually([&] {
            // A driver that has exited ends the wait early; `ended` tells this apart from a driver
            // that answers.
            if (wait_exit(driver, std::chrono::milliseconds(0)) >= 0) {
                ended = true;
                return true;
            }
            return http("GET", url + "/status").status == 200;
        });
        // A 200 status alone could come from another process that took the port first, so the
        // socket must also belong to this driver.
        if (up && !ended && listens_on(driver.pid, port)) return driver;
        stop(driver);
    }
    return Child{};
}

// Starts the program with its inspector on a freshly picked port and waits until that very process
// listens there. `inspector_port` is an output and is only meaningful when a running Child comes
// back.
Child start_program(const std::filesystem::path& binary,
                    const std::map<std::string, std::string>& env, const std::filesystem::path& log,
                    int& inspector_port) {
    for (int attempt = 0; attempt < kDriverPortTries; ++attempt) {
        inspector_port = free_port();
        auto with_port = env;
        with_port["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:" + std::to_string(inspector_port);
        Child program = spawn({binary.string()}, with_port, log, -1, true);
        if (program.pid <= 0) return program;
        bool ended = false;
        const bool up = eventually(
            [&] {
                if (wait_exit(program, std::chrono::milliseconds(0)) >= 0) {
                    ended = true;
                    return true;
                }
                return listens_on(program.pid, inspector_port);
            },
            kSessionLimit);
        if (up && !ended) return program;
        stop(program);
    }
    return Child{};
}

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One last check, so a condition that came true during the final sleep still counts. `ready`
    // thus runs at least once, even with a zero limit.
    return ready();
}

DesktopSession::DesktopSession(const std::filesystem::path& binary,
                               const std::function<void(const std::filesystem::path&)>& prepare) {
    char tmpl[] = "/tmp/tavvel-window-XXXXXX";
    root_ = mkdtemp(tmpl);
    for (const char* d : {"data", "config", "home", "tmp"})
        std::filesystem::create_directories(root_ / d);
    // Runs after the directories exist and before any process starts, so files written here are in
    // place when the program reads them.
    if (prepare) prepare(root_);

    int pipe_fd[2];
    if (pipe(pipe_fd) != 0) {
        error_ = "no pipe";
        return;
    }
    // With -displayfd the X server picks a free display itself and writes its number to descriptor
    // 3 once it is ready. Reading that line thus both names the display and waits for it.
    xvfb_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                  {}, root_ / "xvfb.log", pipe_fd[1]);
    // While this process kept its own write end open, read_line() would never see the end of file
    // of a server that died.
    close(pipe_fd[1]);
    std::string display = read_line(pipe_fd[0], std::chrono::seconds(20));
    close(pipe_fd[0]);
    if (display.empty()) {
        error_ = "Xvfb did not start: " + read_text(root_ / "xvfb.log");
        return;
    }

    if (pipe(pipe_fd) != 0) {
        error_ = "no pipe";
        return;
    }
    dbus_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, {},
                  root_ / "dbus.log", pipe_fd[1]);
    close(pipe_fd[1]);
    std::string bus = read_line(pipe_fd[0], std::chrono::seconds(20));
    close(pipe_fd[0]);
    if (bus.empty()) {
        error_ = "dbus-daemon did not start: " + read_text(root_ / "dbus.log");
        return;
    }

    // The home, data, config, cache and runtime directories all lie under the temporary root,
    // which keeps the user's own files out of the session. The empty WAYLAND_DISPLAY overrides an
    // inherited one.
    env_ = {{"DISPLAY", ":" + display},
            {"DBUS_SESSION_BUS_ADDRESS", bus},
            {"XDG_DATA_HOME", (root_ / "data").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"XDG_CACHE_HOME", (root_ / "home/.cache").string()},
            {"XDG_RUNTIME_DIR", (root_ / "tmp").string()},
            {"HOME", (root_ / "home").string()},
            {"TMPDIR", (root_ / "tmp").string()},
            {"NO_AT_BRIDGE", "1"},
            {"WAYLAND_DISPLAY", ""}};
    // The XDG specification asks for a runtime directory that only its owner can access.
    chmod((root_ / "tmp").c_str(), 0700);

    // The program's inspector port is one it was seen to hold before a driver is pointed at
    // it. A port picked free can be taken before the program binds it, by a session started
    // beside this one: a driver sent there would take over that session's program, and its
    // own program would never come.
    Json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions",
                      {{"binary", binary.string()}, {"args", Json::array()}}}}}}}};
    HttpReply r;
    for (int attempt = 0; attempt < kSessionTries; ++attempt) {
        int inspector_port = 0;
        program_ = start_program(binary, env_, log_file(), inspector_port);
        if (program_.pid <= 0) {
            error_ = "The program never took its inspector port: " + app_log();
            return;
        }
        driver_ = start_driver(env_, root_ / "driver.log", driver_url_,
                               "127.0.0.1:" + std::to_string(inspector_port));
        if (driver_.pid <= 0) {
            error_ = "WebKitWebDriver did not answer: " + read_text(root_ / "driver.log");
            return;
        }
        r = http("POST", driver_url_ + "/session", &caps, kSessionLimit);
        if (r.status == 200 && r.body.contains("value") && r.body["value"].contains("sessionId"))
            break;
        // Each try gets a fresh program and driver. Stopping them also resets their pids, which is
        // how the check after the loop tells that all tries failed.
        stop(driver_);
        stop(program_);
    }
    if (driver_.pid <= 0) {
        error_ = "No WebDriver session: " + r.body.dump() + "\n" + read_text(root_ / "driver.log") +
                 "\n" + app_log();
        return;
    }
    session_ = r.body["value"]["sessionId"].get<std::string>();
    // In milliseconds. The script limit bounds execute_async(), so a page script has to call back
    // within 30 seconds. With no implicit wait, element lookups answer at once and waiting is left
    // to eventually().
    Json timeouts = {{"script", 30000}, {"pageLoad", 30000}, {"implicit", 0}};
    command("POST", "/timeouts", &timeouts);
}

// The session is closed while the driver can still answer, and the program is stopped before the
// bus and display it uses.
DesktopSession::~DesktopSession() {
    if (!session_.empty()) http("DELETE", driver_url_ + "/session/" + session_);
    stop(driver_);
    stop(program_);
    stop(dbus_);
    stop(xvfb_);
    if (!std::getenv("TAVVEL_KEEP_WINDOW_TEST_DIR")) {
        // The error code keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
}

HttpReply DesktopSession::command(const std::string& method, const std::string& path,
                                  const Json* body) {
    return http(method, driver_url_ + "/session/" + session_ + path, body);
}

Json DesktopSession::execute(const std::string& script, Json args) {
    Json body = {{"script", script}, {"args", args}};
    auto r = command("POST", "/execute/sync", &body);
    // Null means no usable reply, or a script that returned null. WebDriver puts errors under
    // "value" too, so a script that throws yields an object describing the error.
    return r.body.is_object() && r.body.contains("value") ? r.body["value"] : Json(nullptr);
}

Json DesktopSession::execute_async(const std::string& script, Json args) {
    Json body = {{"script", script}, {"args", args}};
    auto r = command("POST", "/execute/async", &body);
    return r.body.is_object() && r.body.contains("value") ? r.body["value"] : Json(nullptr);
}

// Turns the page's promise into {ok, value}, with a rejection giving ok false. The callback is the
// last argument, after the name and args; undefined becomes null because JSON has no such value.
Json DesktopSession::invoke(const std::string& name, Json args) {
    return execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.__TAVVEL__.invoke(arguments[0], arguments[1]).then("
        "  (value) => done({ ok: true, value: value === undefined ? null : value }),"
        "  (error) => done({ ok: false, value: error }));",
        Json::array({name, args}));
}

std::string DesktopSession::current_url() {
    auto r = command("GET", "/url");
    return r.body.is_object() && r.body["value"].is_string() ? r.body["value"].get<std::string>()
                                                             : "";
}

std::filesystem::path DesktopSession::log_file() const { return root_ / "program.log"; }

std::string DesktopSession::app_log() const { return read_text(log_file()); }

// Looks the window up by its exact title, focuses it, waits for the focus and then sends the
// chord. Returns false when xdotool fails or cannot be started.
bool window_keys(const DesktopSession& desktop, const std::string& chord) {
    Child c = spawn({"xdotool", "search", "--name", "^" + kWindowTitle + "$", "windowfocus",
                     "--sync", "key", chord},
                    desktop.env(), desktop.root() / "xdotool.log");
    return wait_exit(c, std::chrono::seconds(20)) == 0;
}

bool window_type(const DesktopSession& desktop, const std::string& text, int delay_ms) {
    Child c = spawn({"xdotool", "search", "--name", "^" + kWindowTitle + "$", "windowfocus",
                     "--sync", "type", "--delay", std::to_string(delay_ms), text},
                    desktop.env(), desktop.root() / "xdotool.log");
    // The limit grows with the text: 500 characters at 20 ms are 10 s of typing, which allows 60 +
    // 4 * 10 = 100 s.
    const auto typing = std::chrono::milliseconds(static_cast<long>(delay_ms) * text.size());
    return wait_exit(c, std::chrono::seconds(60) + 4 * typing) == 0;
}

// Writes into the directory the session passes as XDG_DATA_HOME, replacing earlier settings, and
// returns the program's folder there so callers can add more files.
std::filesystem::path write_root_settings(const std::filesystem::path& root,
                                          const std::filesystem::path& notes, bool indexing) {
    const auto data = root / "data" / "com.tavvel.app";
    std::filesystem::create_directories(data);
    // The temporary stream closes at the end of the statement, so the file is fully written before
    // the function returns.
    std::ofstream(data / "settings.yaml")
        << "workspaces:\n  roots:\n    - path: \"" << notes.string()
        << "\"\n      indexing: " << (indexing ? "true" : "false") << "\n";
    return data;
}

}  // namespace tavvel_window_test
