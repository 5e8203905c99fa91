#pragma once
// The embedding engine: at most one llama-server serving one installed embedding model on
// the loopback address, started on demand by the semantic index and kept while the same
// model is asked for. A dead server is noticed at the next request, which restarts it.
//
// Loads are serialised by a one-permit lock held across the server's health wait; the state
// sits behind a short mutex that is never held across a wait. Every operation that replaces
// or removes the server moves the load generation on while holding that mutex, so a shutdown
// that lands while a load is starting a server makes the load kill that server at once
// instead of registering it: no server outlives the engine that started it.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/launch_config.hpp"
#include "engine/sidecar.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "util/result.hpp"

namespace tavvel_lib::engine::embedding_server {

inline constexpr std::string_view kLabel = "embed-engine";
inline constexpr std::string_view kDefaultPooling = "mean";
inline constexpr int kEmbedSpawnAttempts = 3;
// The preflight and the out-of-memory text assume this much, whatever the model.
inline constexpr float kEmbedMemoryGb = 2.0f;

// What a test changes: the program started and how long it may take to become healthy.
struct EngineOptions {
    std::optional<std::filesystem::path> program;  // llama-server beside the executable
    sidecar::Timing timing;
    // Called on the loading thread with a server's pid once it is healthy, before it is
    // registered.
    std::function<void(pid_t)> on_spawned;
};

class EmbeddingEngineHandle {
  public:
    // Starts nothing. The memory figures come from a managed compat::MemoryReader when the
    // app has one, else from the system.
    explicit EmbeddingEngineHandle(shell::App app, EngineOptions options = {});

    // A healthy server for `model_id` and its endpoint: the running one when it serves that
    // model and is alive, else a new one (the old server stops once the new model is known
    // to be an installed embedding model).
    Result<sidecar::SidecarEndpoint> ensure_loaded(std::string_view model_id) const;

    // Where the next server runs.
    void set_runtime_device(runtime_device::RuntimeDevice device) const;
    runtime_device::RuntimeDevice runtime_device() const;

    // Waits for a load in progress, then stops the server; the next request starts one on the
    // device set since.
    Status reload_for_runtime_device() const;

    // Stops the server, if any; a load in progress is superseded. Never fails.
    void shutdown() const;

    // The model the registered server serves and its process, when one is registered.
    std::optional<std::string> model_id() const;
    std::optional<pid_t> server_pid() const;
    // True while a registered server has not ended.
    bool serving() const;

  private:
    struct Inner;
    std::shared_ptr<Inner> inner_;
};

}  // namespace tavvel_lib::engine::embedding_server
