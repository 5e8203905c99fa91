/*
 * Starts, replaces and stops one embedding server process and hands out its endpoint.
 * ensure_loaded takes the load permit and calls Inner::load, which returns the live server's
 * endpoint or checks the model, stops the old server and makes up to three attempts to start
 * another. load_generation ties the threads together: stop() raises it, and a load that finds it
 * changed gives up or kills the server it has just started. shutdown goes to stop() without the
 * permit and so can interrupt a load, while reload_for_runtime_device waits its turn.
 */
#include "engine/embedding_server.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "engine/compat.hpp"
#include "engine/installed.hpp"
#include "util/log.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::engine::embedding_server {

namespace installed = engine::installed;
using runtime_device::RuntimeDevice;

namespace {

// A load holds the lock for at most its attempts, each bounded by the health deadline and
// the kill of a server that missed it; a waiter gives up after that much and a margin.
runtime::Duration load_lock_bound(const sidecar::Timing& timing) {
    // With a deadline of 60 seconds, say, three attempts come to 3 * (60 + 10) = 210 seconds, and
    // the margin makes the bound 220.
    return kEmbedSpawnAttempts * (timing.deadline + std::chrono::seconds(10)) +
           std::chrono::seconds(10);
}

Error superseded() { return Error("load superseded"); }

}  // namespace

// Copies of a handle share one Inner through a shared_ptr, which is why the handle's const methods
// can change it and why its destructor runs only when the last copy goes. state_mutex and
// device_mutex are never held together, so they need no order between them.
struct EmbeddingEngineHandle::Inner {
    // Both fields are set together by load() and cleared together by stop(). A server that ends by
    // itself leaves both in place until the next load or stop.
    struct State {
        std::optional<sidecar::RunningSidecar> sidecar;
        std::optional<std::string> model_id;
    };

    Inner(shell::App app, EngineOptions options)
        : app(std::move(app)), options(std::move(options)) {}
    // The engine ends with the application: its server goes with it.
    ~Inner() { (void)stop(); }

    // Empties the state and moves the generation on under one holding of the mutex, kills
    // the server it took out, and gives the generation it moved to.
    uint64_t stop() {
        // The server is moved out here so that the kill below runs after the mutex is released and
        // does not hold up model_id(), server_pid() or serving().
        std::optional<sidecar::RunningSidecar> old;
        uint64_t generation = 0;
        {
            util::MutexLock lock(state_mutex);
            // fetch_add gives the value before the step, so 4 becomes 5 and 5 is returned. Because
            // load() registers under this same mutex, either the server is already in the state
            // and is taken out here, or that load sees the new number.
            generation = load_generation.fetch_add(1, std::memory_order_seq_cst) + 1;
            state.model_id.reset();
            old = std::move(state.sidecar);
            // A moved-from optional still counts as holding a value, so without the reset the
            // state would go on reporting a server.
            state.sidecar.reset();
        }
        if (old) std::move(*old).kill(kLabel);
        return generation;
    }

    Result<sidecar::SidecarEndpoint> load(std::string_view model_id);

    shell::App app;
    const EngineOptions options;
    // Held by ensure_loaded and reload_for_runtime_device for their whole work; shutdown and the
    // destructor do without it.
    runtime::FifoSemaphore load_lock;
    mutable util::Mutex state_mutex;
    State state GUARDED_BY(state_mutex);
    mutable util::Mutex device_mutex;
    RuntimeDevice device GUARDED_BY(device_mutex) = RuntimeDevice::cpu();
    // Raised only under state_mutex, but atomic so that load() and the abandon callback can read
    // it without the mutex.
    std::atomic<uint64_t> load_generation{0};
};

// The caller holds the load permit, so no second load can run between the first check and the
// registration; only a stop() from shutdown can come in between.
Result<sidecar::SidecarEndpoint> EmbeddingEngineHandle::Inner::load(std::string_view id) {
    {
        util::MutexLock lock(state_mutex);
        // A dead server of the right model fails this test and goes through the full load, where
        // stop() clears away what is left of it.
        if (state.model_id && *state.model_id == id && state.sidecar && !state.sidecar->exited()) {
            return state.sidecar->endpoint();
        }
    }
    const auto models = TRY(models_dir(app));
    auto model = installed::find_installed(models, id);
    if (!model) {
        return fail(ErrorKind::ModelUnavailable,
                    fmt::format("embedding model '{}' is not downloaded \xE2\x80\x94 open Settings "
                                "\xE2\x86\x92 Models",
                                id));
    }
    if (model->metadata.role == installed::ModelRole::Chat) {
        return fail(fmt::format("model '{}' is not an embedding model", id));
    }
    // From here until the new server is registered none runs; a failed check above leaves
    // the old one serving.
    const uint64_t generation = stop();

    const std::string pooling = model->metadata.pooling.value_or(std::string(kDefaultPooling));
    // The device is copied once, so a change made during the load applies to the next server and
    // not to a later attempt of this one.
    RuntimeDevice where;
    {
        util::MutexLock lock(device_mutex);
        where = device;
    }
    sidecar::SpawnRequest request;
    request.args =
        embed_args(model->gguf_path, pooling, where, tuning::embed_threads(tuning::usable_cpus()));
    request.label = std::string(kLabel);
    request.estimate_gb = kEmbedMemoryGb;
    request.program = options.program;
    request.timing = options.timing;
    // A shutdown during the health wait ends the wait: nobody wants this server any more.
    request.abandon = [this, generation] {
        return load_generation.load(std::memory_order_seq_cst) != generation;
    };

    const auto managed_memory = app.try_state<compat::MemoryReader>();
    const compat::MemoryReader& memory = managed_memory ? *managed_memory : compat::system_memory();
    // This runs after stop(), so a refusal leaves no server registered, not even the previous one.
    const auto verdict =
        compat::preflight_memory(kEmbedMemoryGb, kEmbedMemoryGb, compat::total_ram_gb(memory),
                                 compat::available_ram_gb(memory));
    if (verdict.kind == compat::PreflightVerdict::Kind::Refuse) {
        log::error("[{}] refusing to load '{}': {}", kLabel, id, verdict.text);
        return fail(verdict.text);
    }
    if (verdict.kind == compat::PreflightVerdict::Kind::Tight) {
        log::warn("[{}] loading '{}' with tight memory: {}", kLabel, id, verdict.text);
    }

    Error last;
    for (int attempt = 1; attempt <= kEmbedSpawnAttempts; ++attempt) {
        // A shutdown since the old server went wants no new one.
        if (load_generation.load(std::memory_order_seq_cst) != generation)
            return fail(superseded());
        auto spawned = sidecar::spawn(request);
        if (!spawned) {
            // An abandoned health wait also comes back as a failed spawn, so the generation is
            // looked at first; otherwise a shutdown would be logged and retried as a failed
            // attempt.
            if (load_generation.load(std::memory_order_seq_cst) != generation) {
                log::info("[{}] start of '{}' given up: the engine was shut down", kLabel, id);
                return fail(superseded());
            }
            sidecar::StartFailure& failure = spawned.error();
            // A spawn error that carries its own failure ends the load at once; other failures use
            // up an attempt and are kept in `last`.
            if (failure.spawn_error && failure.spawn_error->failure) {
                log::warn("[{}] spawn failed; not retrying: {}", kLabel,
                          failure.error.full_message());
                return fail(std::move(failure.error));
            }
            log::warn("[{}] spawn attempt {}/{} failed: {}", kLabel, attempt, kEmbedSpawnAttempts,
                      failure.error.full_message());
            last = std::move(failure.error);
            continue;
        }
        // Called without the mutex and before the generation check, so a shutdown made inside the
        // callback is still noticed below.
        if (options.on_spawned) options.on_spawned(spawned->pid());
        util::UniqueMutexLock lock(state_mutex);
        // The check and the registration share one holding of the mutex; a gap between them would
        // let a stop() pass unseen and leave the new server running.
        if (load_generation.load(std::memory_order_seq_cst) != generation) {
            lock.unlock();
            log::info("[{}] load superseded during spawn \xE2\x80\x94 killing new sidecar", kLabel);
            std::move(*spawned).kill(kLabel);
            return fail(superseded());
        }
        // Taken before the move below empties `spawned`.
        sidecar::SidecarEndpoint endpoint = spawned->endpoint();
        state.sidecar = std::move(*spawned);
        state.model_id = std::string(id);
        lock.unlock();
        log::info("[{}] loaded embedding model '{}' (pooling {})", kLabel, id, pooling);
        return endpoint;
    }
    return fail(std::move(last));
}

EmbeddingEngineHandle::EmbeddingEngineHandle(shell::App app, EngineOptions options)
    : inner_(std::make_shared<Inner>(std::move(app), std::move(options))) {}

// A second caller for the same model waits here for the permit and then normally gets the first
// caller's server from the opening check in load().
Result<sidecar::SidecarEndpoint> EmbeddingEngineHandle::ensure_loaded(
    std::string_view model_id) const {
    auto permit = inner_->load_lock.acquire_for(load_lock_bound(inner_->options.timing));
    if (!permit) return fail("The embedding engine is busy with another load. Try again.");
    return inner_->load(model_id);
}

// Leaves a running server where it is; call reload_for_runtime_device afterwards to have the next
// request use the new device.
void EmbeddingEngineHandle::set_runtime_device(RuntimeDevice device) const {
    util::MutexLock lock(inner_->device_mutex);
    inner_->device = std::move(device);
}

RuntimeDevice EmbeddingEngineHandle::runtime_device() const {
    util::MutexLock lock(inner_->device_mutex);
    return inner_->device;
}

Status EmbeddingEngineHandle::reload_for_runtime_device() const {
    auto permit = inner_->load_lock.acquire_for(load_lock_bound(inner_->options.timing));
    if (!permit) return fail("The embedding engine is busy with another load. Try again.");
    (void)inner_->stop();
    return ok();
}

void EmbeddingEngineHandle::shutdown() const { (void)inner_->stop(); }

// Can still name a model whose server has ended by itself; serving() tells the two cases apart.
std::optional<std::string> EmbeddingEngineHandle::model_id() const {
    util::MutexLock lock(inner_->state_mutex);
    return inner_->state.model_id;
}

std::optional<pid_t> EmbeddingEngineHandle::server_pid() const {
    util::MutexLock lock(inner_->state_mutex);
    if (!inner_->state.sidecar) return std::nullopt;
    return inner_->state.sidecar->pid();
}

bool EmbeddingEngineHandle::serving() const {
    util::MutexLock lock(inner_->state_mutex);
    return inner_->state.sidecar && !inner_->state.sidecar->exited();
}

}  // namespace tavvel_lib::engine::embedding_server
