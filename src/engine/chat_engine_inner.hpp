#pragma once
// What the chat engine's handle, its request guards and its supervision tasks share. Only
// the engine's own sources include this.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "engine/chat_engine.hpp"
#include "shell/app.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::engine::llama_server::detail {

// The running server and the model it serves: both present after a load, both absent from
// the start of a load to its registration and after an unload.
struct State {
    std::optional<sidecar::RunningSidecar> sidecar;
    std::optional<LoadedModel> current;
};

struct ChatEngineInner {
    ChatEngineInner(const shell::App& app, ChatEngineOptions options);
    // A server still registered when the last handle goes is killed: none outlives us.
    ~ChatEngineInner();

    shell::App app;  // borrowed: does not keep the application alive
    ChatEngineOptions options;
    runtime::FifoSemaphore load_lock;

    util::Mutex state_mutex;
    State state GUARDED_BY(state_mutex);
    util::Mutex context_mutex;
    std::string context_setting GUARDED_BY(context_mutex) = "auto";
    util::Mutex preferred_mutex;
    std::optional<std::string> preferred_chat_model GUARDED_BY(preferred_mutex);
    util::Mutex device_mutex;
    runtime_device::RuntimeDevice device GUARDED_BY(device_mutex) =
        runtime_device::RuntimeDevice::cpu();
    // Moved on only while state_mutex is held.
    std::atomic<uint64_t> load_generation{0};
    util::Mutex status_mutex;
    EngineSnapshot status GUARDED_BY(status_mutex);
    util::Mutex idle_mutex;
    std::optional<std::chrono::milliseconds> idle_limit GUARDED_BY(idle_mutex) = kDefaultIdleLimit;
    util::Mutex last_used_mutex;
    SteadyTime last_used GUARDED_BY(last_used_mutex);
    std::atomic<std::size_t> in_flight{0};
    // Wakes the back-off pauses when the generation moves on.
    util::Mutex wake_mutex;
    std::condition_variable_any wake;

    SteadyTime now() const;
    void stamp_last_used() EXCLUDES(last_used_mutex);
    const compat::MemoryReader& memory() const;

    // Empties State and moves the generation on, under one holding of state_mutex; gives
    // the server that was registered (for the caller to kill) and the new generation.
    std::pair<std::optional<sidecar::RunningSidecar>, uint64_t> clear_state() EXCLUDES(state_mutex);
    // The same, only while the generation is still `expected`: an operation that began at
    // `expected` and was overtaken since (an unload above all) gets nothing and must not
    // start a server.
    std::optional<std::pair<std::optional<sidecar::RunningSidecar>, uint64_t>> clear_state_if(
        std::optional<uint64_t> expected) EXCLUDES(state_mutex);
    // Wakes pauses waiting on the generation.
    void generation_moved();
    bool is_current(uint64_t generation) const { return load_generation.load() == generation; }
    // One recovery pause: the configured one, or a wait cut short when `generation` is
    // no longer current.
    void pause(std::chrono::milliseconds delay, uint64_t generation);
};

// Folds the report into the snapshot and sends the event, both under the status lock so the
// events go out in the order of the snapshots. With `only_if`, nothing happens unless that
// generation is still current then: a report of an overtaken operation never lands after
// the report of the one that overtook it.
void emit_status(ChatEngineInner& inner, EngineHealth health, std::optional<std::string> model,
                 std::optional<std::string> error, std::optional<uint64_t> only_if = std::nullopt);
void shutdown(ChatEngineInner& inner);
Result<LoadedModel> load_model(const std::shared_ptr<ChatEngineInner>& inner,
                               std::string_view model_id);
Status respawn_current(const std::shared_ptr<ChatEngineInner>& inner, std::string_view model_id,
                       const installed::InstalledModel& model);

}  // namespace tavvel_lib::engine::llama_server::detail
