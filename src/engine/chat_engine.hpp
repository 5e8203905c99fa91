#pragma once
// The chat engine: one long-lived handle that runs at most one llama-server with one chat
// model, for the local provider, the engine commands and the token-ratio measurement.
//
// Loads, restarts and crash recovery are serialised by the load lock, which is held across
// every wait on the server (each of them bounded: the health deadline, the context query's
// time-out, the kill's reaping wait). All other state sits behind short mutexes that are
// never held across a wait and never two at a time; the load lock comes first. Every
// operation that replaces or removes the server moves the load generation on while it holds
// the state lock, and a load whose generation has moved on is superseded: it kills the
// server it started and fails with "load superseded". Unloading never waits for the load
// lock, so a shutdown ends a load in progress instead of waiting for it.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/compat.hpp"
#include "engine/engine_status.hpp"
#include "engine/installed.hpp"
#include "engine/launch_config.hpp"
#include "engine/local_engine_records.hpp"
#include "engine/model_registry.hpp"
#include "engine/sidecar.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace tavvel_lib::shell {
class App;
}
namespace tavvel_lib::database {
class Database;
}

namespace tavvel_lib::engine::llama_server {

using local_engine::LoadedModel;
using SteadyTime = std::chrono::steady_clock::time_point;

// Prefix of the log lines (in brackets) and the label of the engine's servers.
inline constexpr const char* kChatEngineLabel = "chat-engine";
// Spawn attempts of one load, one right after the other.
inline constexpr int kSpawnAttempts = 3;
// The delays before the attempts of a crash recovery, one attempt after each.
inline constexpr std::array<std::chrono::milliseconds, 3> kRecoveryBackoff{
    std::chrono::milliseconds(250), std::chrono::milliseconds(1'000),
    std::chrono::milliseconds(5'000)};
inline constexpr std::chrono::milliseconds kWatchdogTick{500};
inline constexpr std::chrono::milliseconds kPropsTimeout{2'000};
inline constexpr std::chrono::minutes kDefaultIdleLimit{30};
// The error of a load that another load, a restart, a recovery or an unload overtook.
inline constexpr const char* kLoadSuperseded = "load superseded";

// The product's defaults; tests shorten the waits, stand in a fake server and a fixed
// machine, and hold the clock and the back-off pauses in their own hands.
struct ChatEngineOptions {
    // The server program; llama-server beside the executable when absent.
    std::optional<std::filesystem::path> program;
    sidecar::Timing spawn_timing;
    std::chrono::milliseconds watchdog_tick = kWatchdogTick;
    std::array<std::chrono::milliseconds, 3> recovery_backoff = kRecoveryBackoff;
    std::chrono::milliseconds props_timeout = kPropsTimeout;
    // The machine's memory; the system's figures when empty.
    std::shared_ptr<const compat::MemoryReader> memory;
    // The monotonic clock of last_used and the idle check; the steady clock when empty.
    std::function<SteadyTime()> now;
    // One back-off pause of a recovery. Empty: a wait that ends early when the load
    // generation moves on (an unload or a newer load), so a pause never delays an exit.
    std::function<void(std::chrono::milliseconds)> pause;
    // The server's threads; from the CPUs this process may run on when empty.
    std::optional<uint32_t> threads;
    // Sees each start request just before it goes out.
    std::function<void(sidecar::SpawnRequest&)> adjust_spawn;
};

namespace detail {
struct ChatEngineInner;
}

// One chat request in flight: taken before the request asks for its model, dropped when the
// request has ended. Dropping it stamps the time of last use, then stops counting it.
class RequestGuard {
  public:
    explicit RequestGuard(std::shared_ptr<detail::ChatEngineInner> inner);
    RequestGuard(RequestGuard&&) noexcept = default;
    RequestGuard& operator=(RequestGuard&&) noexcept;
    RequestGuard(const RequestGuard&) = delete;
    RequestGuard& operator=(const RequestGuard&) = delete;
    ~RequestGuard();

  private:
    void release();
    std::shared_ptr<detail::ChatEngineInner> inner_;
};

// Proof that the caller holds the engine's load lock (released when dropped).
using LoadPermit = runtime::FifoSemaphore::Permit;

class ChatEngineHandle {
  public:
    // Starts no process. The handle keeps a handle on `app` that does not keep it alive:
    // the app's runtime runs the watchdog and is joined before the app goes.
    explicit ChatEngineHandle(const shell::App& app, ChatEngineOptions options = {});

    // --- Requests ---
    RequestGuard begin_request() const;

    // --- Accessors (each takes one short lock) ---
    std::optional<LoadedModel> current() const;
    std::optional<sidecar::SidecarEndpoint> endpoint() const;
    EngineSnapshot snapshot() const;
    // The snapshot's health, except unhealthy when the registered server has exited.
    EngineHealth health() const;
    // The installed chat models, in listing order; the error is the models folder's.
    Result<std::vector<installed::InstalledModel>> list_models() const;
    std::optional<std::string> preferred_chat_model() const;
    void set_preferred_chat_model(std::optional<std::string> model_id) const;
    // Absent: never unload.
    std::optional<std::chrono::milliseconds> idle_limit() const;
    void set_idle_unload(std::optional<std::chrono::milliseconds> limit) const;
    std::string context_setting() const;
    void set_context_setting(std::string setting) const;
    runtime_device::RuntimeDevice runtime_device() const;
    // Stores the device for the next launch; true when its offload arguments differ from
    // those of the device stored before.
    bool set_runtime_device(runtime_device::RuntimeDevice device) const;
    model_registry::ReasoningRoundtrip current_reasoning_roundtrip() const;
    // The context the loaded model's server enforces.
    std::optional<uint32_t> current_chat_ctx() const;
    // The loaded model's context, or the one a load of the model chosen now would get.
    std::optional<uint32_t> effective_chat_ctx(const database::Database& db) const;
    SteadyTime last_used() const;
    std::size_t in_flight() const;
    uint64_t load_generation() const;
    // The process id of the registered server, for diagnostics and tests.
    std::optional<pid_t> server_pid() const;
    // The engine's monotonic clock.
    SteadyTime now() const;

    // --- Status ---
    // Stores the folded snapshot and sends local-engine:status; never fails.
    void emit_status(EngineHealth health, std::optional<std::string> model = std::nullopt,
                     std::optional<std::string> error = std::nullopt) const;

    // --- Unload ---
    // Supersedes any load in progress, kills the server and reports stopped. Never waits for
    // the load lock; never fails.
    void shutdown() const;

    // --- Loading ---
    // Waits for the load lock.
    LoadPermit lock_loads() const;
    // The load lock when it is free now, else an empty permit.
    LoadPermit try_lock_loads() const;
    // Makes `model_id` the loaded chat model: at once when it is loaded and alive, otherwise
    // a full load. Blocks (bounded) until the server is healthy or the load failed.
    Result<LoadedModel> load_model(std::string_view model_id) const;
    // Restarts the server of `model_id` with the current settings; the caller holds the
    // load lock.
    Status respawn_current(const LoadPermit& held, std::string_view model_id,
                           const installed::InstalledModel& model) const;

    const ChatEngineOptions& options() const;

  private:
    std::shared_ptr<detail::ChatEngineInner> inner_;
};

// The context size to budget against: the n_ctx the server reports on /props, else `spawn_ctx`.
// Never fails; waits at most `timeout`.
uint32_t fetch_effective_ctx(const sidecar::SidecarEndpoint& endpoint, uint32_t spawn_ctx,
                             std::chrono::milliseconds timeout = kPropsTimeout);

}  // namespace tavvel_lib::engine::llama_server
