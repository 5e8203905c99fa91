#pragma once
// A sidecar is one running llama-server owned by an engine (chat or embedding). spawn()
// starts one on a free loopback port with a fresh key in its environment, waits until its
// health probe answers, keeps the last lines of its output, and turns a failed start into a
// cause with a text for the user. Dropping a RunningSidecar leaves the process running;
// only kill() ends it.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "net/http_client.hpp"
#include "util/result.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::engine::process {
class Child;
}

namespace tavvel_lib::engine::sidecar {

// Why a server could not start, as far as its output tells.
enum class SpawnFailure { UnsupportedOs, MissingLibrary, OutOfMemory };
// The variant name: "UnsupportedOs", "MissingLibrary", "OutOfMemory".
const char* debug_name(SpawnFailure failure);

// The text for a failed start. `minimum_macos` is the bundle's minimum system version
// ("14.0" when none is configured); `estimate_gb` the memory estimate the start was made with.
std::string user_message(SpawnFailure failure, std::optional<std::string_view> minimum_macos,
                         std::optional<float> estimate_gb);
// The text for a server that died while in use.
std::string mid_run_message(SpawnFailure failure, std::optional<float> estimate_gb);

// The failure of a server that was started but did not become healthy.
struct SpawnError {
    std::string message;                  // for the user
    std::optional<SpawnFailure> failure;  // absent when the output named no known cause
};

// A failed spawn: the error (with its causes, for the log) and, when the process was started,
// the SpawnError that lets the engine choose what to do next. Without one, the port, the
// program or the process itself could not be had.
struct StartFailure {
    Error error;
    std::optional<SpawnError> spawn_error;
};

// The loopback base URL and the per-launch key: what request makers copy.
struct SidecarEndpoint {
    std::string base_url;  // "http://127.0.0.1:{port}"
    std::string key;

    // Requests to base_url + path carrying "Authorization: Bearer {key}", marked sensitive.
    net::Request get(std::string_view path) const;
    net::Request post(std::string_view path) const;
};

// The last lines of a server's output, oldest first, their controls escaped
// (util::escape_controls).
constexpr std::size_t kTailLines = 12;
struct Tail {
    mutable util::Mutex mutex;
    std::deque<std::string> lines GUARDED_BY(mutex);
};
// A copy of the lines, oldest first.
std::vector<std::string> diag_tail(const Tail& tail);
// ": last output: " and the lines joined by " | ", every absolute path of `args` replaced by
// its last component; empty without lines.
std::string diag_suffix(const std::vector<std::string>& lines,
                        const std::vector<std::string>& args);

// Set once the process has terminated; the output reader is its only writer.
struct Exited {
    std::atomic<bool> flag{false};
    util::Mutex mutex;
    std::condition_variable_any changed;
    bool get() const { return flag.load(std::memory_order_acquire); }
};

struct Timing {
    std::chrono::milliseconds probe_interval{250};
    std::chrono::milliseconds probe_timeout{2'000};
    std::chrono::milliseconds deadline{30'000};
};

struct SpawnRequest {
    std::vector<std::string> args;  // the engine's arguments; host and port are added
    std::string label;              // "chat-engine" or "embed-engine", for log lines
    std::optional<float> estimate_gb;
    // The program to start; llama-server beside the executable when not given.
    std::optional<std::filesystem::path> program;
    std::optional<std::string> minimum_macos;
    Timing timing;
    // Asked between health probes: true gives the start up (the server is killed and the
    // failure carries no SpawnError), so whoever no longer wants the server need not wait
    // for the deadline.
    std::function<bool()> abandon;
};

class RunningSidecar {
  public:
    RunningSidecar(RunningSidecar&&) noexcept;
    RunningSidecar& operator=(RunningSidecar&&) noexcept;
    ~RunningSidecar();

    const std::string& key() const { return key_; }
    uint16_t port() const { return port_; }
    std::optional<float> estimate_gb() const { return estimate_gb_; }
    pid_t pid() const;
    bool exited() const { return exited_->get(); }
    const std::shared_ptr<Exited>& exited_flag() const { return exited_; }
    const std::shared_ptr<Tail>& tail() const { return tail_; }
    SidecarEndpoint endpoint() const;

    // Ends the process and waits a bounded time for it to be reaped.
    void kill(std::string_view label) &&;

    // Made by spawn() once the server is healthy.
    RunningSidecar(std::string key, std::optional<float> estimate_gb,
                   std::unique_ptr<process::Child> child, std::shared_ptr<Exited> exited,
                   std::shared_ptr<Tail> tail, uint16_t port);

  private:
    std::string key_;
    std::optional<float> estimate_gb_;
    std::unique_ptr<process::Child> child_;
    std::shared_ptr<Exited> exited_;
    std::shared_ptr<Tail> tail_;
    uint16_t port_ = 0;
};

class [[nodiscard]] SpawnResult : public tl::expected<RunningSidecar, StartFailure> {
  public:
    using Base = tl::expected<RunningSidecar, StartFailure>;
    using Base::Base;
    SpawnResult(Base&& other) : Base(std::move(other)) {}
};

// Starts a server and waits (blocking, bounded by the deadline) until it is healthy.
SpawnResult spawn(const SpawnRequest& request);

// A free TCP port on 127.0.0.1, from a listener bound to port 0 and closed again.
Result<uint16_t> pick_free_port();
// 64 lowercase hex digits: two random version-4 UUIDs without their hyphens.
std::string make_key();
// One GET of /health without the key: true for a 2xx answer.
bool health_check(const net::Client& client, uint16_t port);

// The context the server enforces, from GET /props; absent on any failure.
std::optional<uint32_t> fetch_n_ctx(const net::Client& client, const SidecarEndpoint& endpoint);
// default_generation_settings.n_ctx as a whole number from 1 to 4294967295, or absent.
std::optional<uint32_t> parse_props_n_ctx(std::string_view body);

// The error for a 401 answer to a request that carried the key; logs who refused it.
Error rejected_error(std::string_view label, std::string_view base_url);

// The cause a failed start's output names, if any.
std::optional<SpawnFailure> classify_spawn_failure(const std::vector<std::string>& lines);

}  // namespace tavvel_lib::engine::sidecar
