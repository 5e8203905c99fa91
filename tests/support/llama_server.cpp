/*
 * Runs a llama-server child process on a loopback port and sends it HTTP requests through libcurl.
 * LlamaServer::start drives the sequence: it picks a port, launch() spawns the process and records
 * its pid and port, and wait_until_healthy() polls until the server answers or exits. The pid is
 * the state these steps share with stop(): -1 means there is no child to signal or reap, so code
 * that reaps the child must set it back. The log file is the other link, read after a failure both
 * for the error message and to decide whether another port is worth trying.
 */
#include "llama_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

// POSIX leaves this declaration to the program. launch() passes it on, so the server inherits the
// test's environment.
extern char** environ;

namespace tavvel_test {

using tavvel_lib::fail;
using tavvel_lib::Result;
using tavvel_lib::Status;
using Clock = std::chrono::steady_clock;

std::filesystem::path llama_server_path() {
    return std::filesystem::path(TAVVEL_BIN_DIR) / "llama-server";
}

tavvel_lib::Result<std::filesystem::path> write_small_context_server(
    const std::filesystem::path& dir, int tokens, int threads) {
    const std::filesystem::path script = dir / "small-context-llama-server";
    {
        std::ofstream out(script, std::ios::trunc);
        // The loop keeps context and batch options but replaces their values, drops thread options
        // with their values, and passes the rest through in order. With the default 512 and 2, `-c
        // 8192 -t 8 -m x` becomes `-c 512 -m x -t 2`. `exec` replaces the shell, so the pid the
        // caller spawned is the server's own and signals reach it.
        out << "#!/bin/bash\nargs=()\nwhile [ $# -gt 0 ]; do\n  case \"$1\" in\n"
            << "    -c|--ctx-size|-b|--batch-size|-ub|--ubatch-size) args+=(\"$1\" " << tokens
            << "); shift 2 ;;\n"
            << "    -t|--threads) shift 2 ;;\n"
            << "    *) args+=(\"$1\"); shift ;;\n  esac\ndone\nexec '"
            << llama_server_path().string() << "' \"${args[@]}\" -t " << threads << "\n";
        // Flushing first makes a write error, such as a full disk, show up here. The enclosing
        // scope then closes the file, since Linux can refuse to run one that is still open for
        // writing.
        if (!out.flush()) return tavvel_lib::fail("The server script could not be written.");
    }
    std::error_code ec;
    std::filesystem::permissions(script, std::filesystem::perms::owner_all, ec);
    if (ec) return tavvel_lib::fail("The server script could not be made executable.");
    return script;
}

bool peer_tests_disabled() {
    const char* v = std::getenv("TAVVEL_SKIP_PEER_TESTS");
    // Unset, empty, `0` and `true` all leave the peer tests on.
    return v && std::string_view(v) == "1";
}

std::optional<std::string> llama_server_missing() {
    const std::filesystem::path p = llama_server_path();
    if (::access(p.c_str(), X_OK) != 0) {
        return fmt::format(
            "llama-server is not at {} (or is not executable): run scripts/setup, then rebuild "
            "so it is copied beside the tests; set TAVVEL_SKIP_PEER_TESTS=1 to skip these tests.",
            p.string());
    }
    return std::nullopt;
}

namespace {

// libcurl hands over the body in chunks without a terminating zero. Returning anything but the
// full chunk size would make it abort the transfer.
size_t append_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// How a waitpid status reads in a message.
std::string describe_exit(int status) {
    if (WIFEXITED(status)) return fmt::format("exited with code {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return fmt::format("was killed by signal {}", WTERMSIG(status));
    return "stopped";
}

}  // namespace

Result<HttpReply> http_request(std::string_view method, const std::string& url,
                               const std::string& body, const std::vector<std::string>& headers,
                               std::chrono::milliseconds timeout) {
    static std::once_flag init;
    // Global setup has to come before the first handle, and call_once keeps concurrent first
    // requests from running it together.
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return fail("Could not start an HTTP request.");
    HttpReply reply;
    curl_slist* list = nullptr;
    for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
    // libcurl uses this list without copying it, so the guard must outlive the transfer below.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list_guard(list,
                                                                           curl_slist_free_all);
    // A string_view need not end in a zero byte, which the C interface requires.
    const std::string verb(method);
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Otherwise a proxy variable in the environment could divert even loopback requests.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb.c_str());
    // CURLOPT_CUSTOMREQUEST changes only the verb; the post fields are what make libcurl send a
    // body. POST and PUT set them even when the body is empty, so the request still declares a
    // length of 0. The explicit size lets the body hold zero bytes, and libcurl reads it in place.
    if (verb == "POST" || verb == "PUT" || !body.empty()) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        return fail(fmt::format("{} {} failed: {}.", verb, url, curl_easy_strerror(rc)));
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    // The string belongs to the curl handle, so it is copied before the handle is freed. It stays
    // null when the reply has no Content-Type.
    char* type = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
        reply.content_type = type;
    }
    return reply;
}

Result<uint16_t> find_free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(fmt::format("Could not open a socket: {}.", std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel to pick a free one; getsockname then reads back which it chose.
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Saved first because close() may overwrite errno.
        int err = errno;
        ::close(fd);
        return fail(fmt::format("Could not find a free port: {}.", std::strerror(err)));
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

Result<std::unique_ptr<LlamaServer>> LlamaServer::start(LlamaServerOptions options) {
    if (auto missing = llama_server_missing()) return fail(*missing);
    if (options.log_file.empty()) {
        options.log_file = options.model.parent_path() / "llama-server.log";
    }
    // The constructor is private, so make_unique cannot be used. Holding the object from here on
    // means an early return also stops a child that is still running.
    std::unique_ptr<LlamaServer> server(new LlamaServer(std::move(options)));
    // The port is free when picked but another process may take it before the server binds;
    // then the server exits at once and a new port is tried.
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        uint16_t port = TRY(find_free_loopback_port());
        TRY(server->launch(port));
        Status healthy = server->wait_until_healthy();
        if (healthy) return server;
        // Both steps must come before the next attempt: launch() truncates the log and overwrites
        // pid_, which would lose track of a child still running.
        const std::string tail = server->log_tail();
        server->stop();
        // The log text is the only sign of a lost port. Any other failure is returned at once,
        // since a new port would not cure it.
        const bool port_taken =
            tail.find("bind") != std::string::npos || tail.find("in use") != std::string::npos;
        if (!port_taken || attempt == kAttempts) {
            return fail(fmt::format("{}\n--- end of {} ---\n{}", healthy.error().message(),
                                    server->options_.log_file.string(), tail));
        }
    }
}

Status LlamaServer::launch(uint16_t port) {
    const std::string exe = llama_server_path().string();
    std::vector<std::string> args = {exe,
                                     "-m",
                                     options_.model.string(),
                                     "--host",
                                     "127.0.0.1",
                                     "--port",
                                     std::to_string(port),
                                     "-c",
                                     std::to_string(options_.context_size),
                                     "-t",
                                     std::to_string(options_.threads),
                                     "-ngl",
                                     "0",
                                     "-np",
                                     "1",
                                     "--no-webui",
                                     "--log-colors",
                                     "off"};
    // Copied before the key is added, so that the two lists differ only in the key's value.
    printable_args_ = args;
    if (!options_.api_key.empty()) {
        args.insert(args.end(), {"--api-key", options_.api_key});
        printable_args_.insert(printable_args_.end(), {"--api-key", "<key>"});
    }
    args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
    printable_args_.insert(printable_args_.end(), options_.extra_args.begin(),
                           options_.extra_args.end());
    std::vector<char*> argv;
    // These pointers refer to the strings in `args`, which must stay unchanged until the spawn
    // returns. The list has to end with a null pointer.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in the order they are added. The log is opened as descriptor 1
    // before 2 is duplicated from it; the other way round, stderr would miss the log.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, options_.log_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // no test sockets leak into it
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so errno is not consulted. pid_ is set only
    // after success, which leaves stop() nothing to do when the spawn fails.
    if (rc != 0) {
        return fail(fmt::format("Could not start {}: {}.", exe, std::strerror(rc)));
    }
    pid_ = pid;
    port_ = port;
    return tavvel_lib::ok();
}

Status LlamaServer::wait_until_healthy() {
    const auto started = Clock::now();
    const auto deadline = started + options_.ready_timeout;
    const std::string url = base_url() + "/health";
    // Still 0 at the timeout when no request got a reply, which tells a silent server from one
    // that kept answering with another status.
    long last_status = 0;
    while (Clock::now() < deadline) {
        int status = 0;
        // Checked before each request, so a server that dies early is reported at once and not at
        // the deadline. This call also reaps the child, so pid_ is cleared to keep stop() from
        // signalling a pid the system may have reused.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return fail(
                fmt::format("llama-server {} before it became healthy.", describe_exit(status)));
        }
        // Errors are expected while the server is not listening yet and just lead to another
        // round. The short limit keeps one stuck request from using up the whole wait, though the
        // last one may run about two seconds past the deadline.
        auto reply = http_request("GET", url, {}, {}, std::chrono::seconds(2));
        if (reply) {
            last_status = reply->status;
            if (reply->status == 200) {
                load_time_ =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
                return tavvel_lib::ok();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fail(fmt::format("llama-server was not healthy after {} ms (last /health status {}).",
                            options_.ready_timeout.count(), last_status));
}

std::string LlamaServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string LlamaServer::log_tail(size_t max_bytes) const {
    std::ifstream in(options_.log_file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Cuts from the front: with 10000 bytes of log and a limit of 4000, the first 6000 go. A log
    // that cannot be opened gives an empty string.
    if (text.size() > max_bytes) text.erase(0, text.size() - max_bytes);
    return text;
}

Result<HttpReply> LlamaServer::get(const std::string& path, const std::string& api_key) {
    std::vector<std::string> headers;
    if (!api_key.empty()) headers.push_back("Authorization: Bearer " + api_key);
    return http_request("GET", base_url() + path, {}, headers);
}

Result<HttpReply> LlamaServer::post_json(const std::string& path, const std::string& json,
                                         const std::string& api_key) {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (!api_key.empty()) headers.push_back("Authorization: Bearer " + api_key);
    return http_request("POST", base_url() + path, json, headers);
}

void LlamaServer::stop() {
    // Lets a second call do nothing, and guards kill(): a pid of 0 would signal the test's own
    // process group, and -1 every process it is allowed to signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (Clock::now() < deadline) {
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        // With WNOHANG, 0 means the child is still running. ECHILD means there is no such child
        // left to wait for, so it counts as stopped too.
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    // The wait above can block because SIGKILL cannot be caught or ignored, so the child's end is
    // certain to come.
    pid_ = -1;
}

// Also runs when a failed assertion leaves the test early, so the server does not outlive its
// owner.
LlamaServer::~LlamaServer() { stop(); }

tavvel_lib::engine::llama_server::ChatEngineOptions two_thread_chat_options() {
    tavvel_lib::engine::llama_server::ChatEngineOptions options;
    options.threads = 2;
    return options;
}

}  // namespace tavvel_test
