#pragma once
// Runs the real llama-server (built by scripts/setup, copied beside the test executables) on a
// free loopback port for one test, and talks HTTP to it. The server's output goes to a log
// file in the test's folder; the destructor stops and reaps the process.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/chat_engine.hpp"
#include "util/result.hpp"

namespace tavvel_test {

// TAVVEL_BIN_DIR/llama-server.
std::filesystem::path llama_server_path();
// True when TAVVEL_SKIP_PEER_TESTS=1: the only case in which peer tests may skip.
bool peer_tests_disabled();
// Why llama-server cannot run here (missing or not executable), or nullopt when it can.
std::optional<std::string> llama_server_missing();

// Skips the test when peer tests are disabled; fails it, with the reason, when llama-server
// is missing. Use at the top of a TEST body or SetUp().
#define TAVVEL_REQUIRE_LLAMA_SERVER()                                              \
    do {                                                                           \
        if (::tavvel_test::peer_tests_disabled()) {                                \
            GTEST_SKIP() << "TAVVEL_SKIP_PEER_TESTS=1: not running llama-server."; \
        }                                                                          \
        if (auto tavvel_missing_ = ::tavvel_test::llama_server_missing()) {        \
            FAIL() << *tavvel_missing_;                                            \
        }                                                                          \
    } while (0)

struct HttpReply {
    long status = 0;
    std::string body;
    std::string content_type;
};

// One HTTP request (libcurl, no proxy). `headers` are full lines such as "Accept: x".
// A transport failure (refused, timed out) is an error; any HTTP status is a reply.
tavvel_lib::Result<HttpReply> http_request(
    std::string_view method, const std::string& url, const std::string& body = {},
    const std::vector<std::string>& headers = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(60));

// An executable script in `dir` that runs llama-server with the arguments it is given, but
// with a context and batches of `tokens` tokens and `threads` threads. The embedding engine
// asks for 8192 tokens and leaves the threads to the server, which then takes one per core:
// on a shared machine its busy-waiting threads make even the tiny encoder take seconds per
// text.
tavvel_lib::Result<std::filesystem::path> write_small_context_server(
    const std::filesystem::path& dir, int tokens = 512, int threads = 2);

// Chat engine options for tests against the real server: two threads, since a server taking
// one per core crawls when the machine is busy.
tavvel_lib::engine::llama_server::ChatEngineOptions two_thread_chat_options();

// A TCP port on 127.0.0.1 that was free a moment ago.
tavvel_lib::Result<uint16_t> find_free_loopback_port();

struct LlamaServerOptions {
    std::filesystem::path model;
    // Where the server's stdout and stderr go; empty: "llama-server.log" beside the model.
    std::filesystem::path log_file;
    std::string api_key;  // empty: no key required
    int context_size = 256;
    int threads = 2;
    std::vector<std::string> extra_args;  // appended after the standard ones
    std::chrono::milliseconds ready_timeout = std::chrono::seconds(60);
};

class LlamaServer {
  public:
    // Starts the server and waits until GET /health answers 200. On failure the error holds
    // the end of the server's log.
    static tavvel_lib::Result<std::unique_ptr<LlamaServer>> start(LlamaServerOptions options);

    ~LlamaServer();
    LlamaServer(const LlamaServer&) = delete;
    LlamaServer& operator=(const LlamaServer&) = delete;

    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string base_url() const;
    const std::filesystem::path& log_file() const { return options_.log_file; }
    // The full command line it was started with (the key shown as "<key>").
    const std::vector<std::string>& printable_args() const { return printable_args_; }
    // From spawn to the first 200 from /health.
    std::chrono::milliseconds load_time() const { return load_time_; }
    // The last `max_bytes` of the log.
    std::string log_tail(size_t max_bytes = 4000) const;

    // Requests to this server; an empty key sends no Authorization header.
    tavvel_lib::Result<HttpReply> get(const std::string& path, const std::string& api_key = {});
    tavvel_lib::Result<HttpReply> post_json(const std::string& path, const std::string& json,
                                            const std::string& api_key = {});

    // Sends SIGTERM, waits a few seconds, then SIGKILL; reaps the process. Idempotent.
    void stop();

  private:
    explicit LlamaServer(LlamaServerOptions options) : options_(std::move(options)) {}
    tavvel_lib::Status launch(uint16_t port);
    tavvel_lib::Status wait_until_healthy();

    LlamaServerOptions options_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::vector<std::string> printable_args_;
    std::chrono::milliseconds load_time_{0};
};

}  // namespace tavvel_test
