/*
 * Holds the state of one local chat model server and the handle through which other code reads and
 * changes it. Copies of the handle share one inner object, in which separate mutexes guard the
 * process, the status, the settings and the time of last use. Clearing the process state raises a
 * generation number, by which a load or a wait begun earlier can tell that it was overtaken.
 * Status changes are stored and sent as events in the same step, while request guards count
 * running requests and stamp when they end.
 */
#include "engine/chat_engine.hpp"

#include "database/database.hpp"
#include "engine/chat_engine_inner.hpp"
#include "engine/gguf_meta.hpp"
#include "util/log.hpp"
#include "util/verify.hpp"

namespace tavvel_lib::engine::llama_server {

namespace detail {

ChatEngineInner::ChatEngineInner(const shell::App& app_handle, ChatEngineOptions opts)
    : app(app_handle.borrowed()), options(std::move(opts)) {
    // Needs `options` to be built already, because `now()` may call the clock in it. No lock is
    // taken, as no other thread can know the object yet.
    last_used = now();
}

ChatEngineInner::~ChatEngineInner() {
    // Stops a process that is still held when the last owner goes. With no owner left, nothing can
    // compete for the state.
    if (state.sidecar) std::move(*state.sidecar).kill(kChatEngineLabel);
}

// `last_used` comes from this clock, so an idle time must be worked out with it too; mixing in
// another clock would give a meaningless age when one is supplied in the options.
SteadyTime ChatEngineInner::now() const {
    return options.now ? options.now() : std::chrono::steady_clock::now();
}

void ChatEngineInner::stamp_last_used() {
    // Read before locking, so a supplied clock function does not run under the mutex.
    const SteadyTime t = now();
    util::MutexLock lock(last_used_mutex);
    last_used = t;
}

const compat::MemoryReader& ChatEngineInner::memory() const {
    return options.memory ? *options.memory : compat::system_memory();
}

std::pair<std::optional<sidecar::RunningSidecar>, uint64_t> ChatEngineInner::clear_state() {
    // Without an expected generation the call cannot decline, so the result always holds a value
    // to dereference.
    return *clear_state_if(std::nullopt);
}

std::optional<std::pair<std::optional<sidecar::RunningSidecar>, uint64_t>>
ChatEngineInner::clear_state_if(std::optional<uint64_t> expected) {
    // The process is handed to the caller instead of being killed here, so that the kill can
    // happen after `state_mutex` is released.
    std::optional<sidecar::RunningSidecar> taken;
    uint64_t generation = 0;
    {
        util::MutexLock lock(state_mutex);
        // Compared under the lock that also covers the increment. A mismatch means that the state
        // was cleared since, so nothing is touched and the newer process stays.
        if (expected && load_generation.load() != *expected) return std::nullopt;
        // `fetch_add` returns the old value: at generation 4 the counter goes to 5, and 5 is
        // returned.
        generation = load_generation.fetch_add(1) + 1;
        state.current.reset();
        taken = std::move(state.sidecar);
        // Moving out of an optional leaves it engaged with a moved-from object. Without the reset,
        // `endpoint()` and `server_pid()` would still find a process.
        state.sidecar.reset();
    }
    generation_moved();
    return std::pair{std::move(taken), generation};
}

// Taking and dropping the lock looks idle but closes a gap: a waiter in `pause` holds it from
// testing the generation until it sleeps, so the notification cannot fall between the two. The
// generation must be raised before this call.
void ChatEngineInner::generation_moved() {
    { util::MutexLock lock(wake_mutex); }
    wake.notify_all();
}

// Waits for the delay or until the generation is replaced, whichever comes first. It does not
// report which, so the caller has to check the generation itself. A supplied pause function gets
// only the delay.
void ChatEngineInner::pause(std::chrono::milliseconds delay, uint64_t generation) {
    if (options.pause) {
        options.pause(delay);
        return;
    }
    util::UniqueMutexLock lock(wake_mutex);
    wake.wait_for(lock, delay, [&] { return !is_current(generation); });
}

void emit_status(ChatEngineInner& inner, EngineHealth health, std::optional<std::string> model,
                 std::optional<std::string> error, std::optional<uint64_t> only_if) {
    {
        util::MutexLock lock(inner.status_mutex);
        // Drops the report of a load that was overtaken. If the generation moves just after this
        // test, the Stopped status from `shutdown` waits for the same lock and so still lands
        // last.
        if (only_if && !inner.is_current(*only_if)) return;
        // Storing and sending under one lock keeps the events in the order of the stored
        // snapshots.
        inner.status = next_snapshot(inner.status, health, std::move(model), std::move(error));
        // The sinks only queue the event, so sending it here costs no wait.
        inner.app.emit(kStatusEvent, status_payload(inner.status));
    }
    // A model that has just started is never idle at once.
    if (health == EngineHealth::Starting || health == EngineHealth::Ready) {
        inner.stamp_last_used();
    }
}

void shutdown(ChatEngineInner& inner) {
    // Clearing comes first: the raised generation wakes a paused load and silences its later
    // reports. The kill then runs without `state_mutex`, so readers need not wait for it, and
    // Stopped is sent even when no process was running.
    auto [taken, generation] = inner.clear_state();
    (void)generation;
    if (taken) std::move(*taken).kill(kChatEngineLabel);
    emit_status(inner, EngineHealth::Stopped, std::nullopt, std::nullopt);
}

}  // namespace detail

RequestGuard::RequestGuard(std::shared_ptr<detail::ChatEngineInner> inner)
    : inner_(std::move(inner)) {
    if (inner_) inner_->in_flight.fetch_add(1);
}

RequestGuard& RequestGuard::operator=(RequestGuard&& other) noexcept {
    if (this != &other) {
        // The request held so far is ended before the new one is taken over. The move empties
        // `other`, so its destructor does not count the same request down again.
        release();
        inner_ = std::move(other.inner_);
    }
    return *this;
}

RequestGuard::~RequestGuard() { release(); }

void RequestGuard::release() {
    if (!inner_) return;
    // The stamp comes first: whoever sees nothing in flight also sees when it ended.
    inner_->stamp_last_used();
    inner_->in_flight.fetch_sub(1);
    // An empty pointer makes a second release do nothing. It goes last because it may drop the
    // final reference and destroy the engine state.
    inner_.reset();
}

ChatEngineHandle::ChatEngineHandle(const shell::App& app, ChatEngineOptions options)
    : inner_(std::make_shared<detail::ChatEngineInner>(app, std::move(options))) {}

// The request counts as running until the guard is destroyed, so keep it for the whole request; a
// discarded result ends it at once.
RequestGuard ChatEngineHandle::begin_request() const { return RequestGuard(inner_); }

std::optional<LoadedModel> ChatEngineHandle::current() const {
    util::MutexLock lock(inner_->state_mutex);
    return inner_->state.current;
}

std::optional<sidecar::SidecarEndpoint> ChatEngineHandle::endpoint() const {
    util::MutexLock lock(inner_->state_mutex);
    if (!inner_->state.sidecar) return std::nullopt;
    return inner_->state.sidecar->endpoint();
}

EngineSnapshot ChatEngineHandle::snapshot() const {
    util::MutexLock lock(inner_->status_mutex);
    return inner_->status;
}

EngineHealth ChatEngineHandle::health() const {
    // `snapshot()` has released its lock before the next one is taken, so the two are not nested.
    // An exited process overrides the stored health in the answer only; the stored status is not
    // changed and no event is sent.
    const EngineHealth reported = snapshot().health;
    util::MutexLock lock(inner_->state_mutex);
    if (inner_->state.sidecar && inner_->state.sidecar->exited()) return EngineHealth::Unhealthy;
    return reported;
}

Result<std::vector<installed::InstalledModel>> ChatEngineHandle::list_models() const {
    const std::filesystem::path models = TRY(models_dir(inner_->app));
    std::vector<installed::InstalledModel> chat;
    for (installed::InstalledModel& m : installed::read_installed(models)) {
        if (m.metadata.role == installed::ModelRole::Chat) chat.push_back(std::move(m));
    }
    return chat;
}

std::optional<std::string> ChatEngineHandle::preferred_chat_model() const {
    util::MutexLock lock(inner_->preferred_mutex);
    return inner_->preferred_chat_model;
}

void ChatEngineHandle::set_preferred_chat_model(std::optional<std::string> model_id) const {
    util::MutexLock lock(inner_->preferred_mutex);
    inner_->preferred_chat_model = std::move(model_id);
}

std::optional<std::chrono::milliseconds> ChatEngineHandle::idle_limit() const {
    util::MutexLock lock(inner_->idle_mutex);
    return inner_->idle_limit;
}

void ChatEngineHandle::set_idle_unload(std::optional<std::chrono::milliseconds> limit) const {
    util::MutexLock lock(inner_->idle_mutex);
    inner_->idle_limit = limit;
}

std::string ChatEngineHandle::context_setting() const {
    util::MutexLock lock(inner_->context_mutex);
    return inner_->context_setting;
}

void ChatEngineHandle::set_context_setting(std::string setting) const {
    util::MutexLock lock(inner_->context_mutex);
    inner_->context_setting = std::move(setting);
}

runtime_device::RuntimeDevice ChatEngineHandle::runtime_device() const {
    util::MutexLock lock(inner_->device_mutex);
    return inner_->device;
}

bool ChatEngineHandle::set_runtime_device(runtime_device::RuntimeDevice device) const {
    util::MutexLock lock(inner_->device_mutex);
    // Must be computed before the move below replaces the old device. The new one is stored in
    // either case; true means only that the offload arguments differ.
    const bool changed =
        runtime_device::offload_args(inner_->device) != runtime_device::offload_args(device);
    inner_->device = std::move(device);
    return changed;
}

model_registry::ReasoningRoundtrip ChatEngineHandle::current_reasoning_roundtrip() const {
    std::optional<std::string> architecture;
    {
        util::MutexLock lock(inner_->state_mutex);
        // Copied out so that the registry lookup runs without the lock. With no model loaded the
        // answer is Strip.
        if (inner_->state.current) architecture = inner_->state.current->architecture;
    }
    if (!architecture) return model_registry::ReasoningRoundtrip::Strip;
    return model_registry::reasoning_roundtrip_for(*architecture);
}

std::optional<uint32_t> ChatEngineHandle::current_chat_ctx() const {
    util::MutexLock lock(inner_->state_mutex);
    if (!inner_->state.current) return std::nullopt;
    return inner_->state.current->context_length;
}

// A loaded model answers with its real context length. Otherwise the length is worked out for the
// model picked from the installed ones, without starting anything; no installed chat model gives
// nothing.
std::optional<uint32_t> ChatEngineHandle::effective_chat_ctx(const database::Database& db) const {
    if (auto loaded = current_chat_ctx()) return loaded;
    auto models = list_models();
    if (!models || models->empty()) return std::nullopt;
    std::optional<std::string> wanted;
    // A failed read, a missing row and an empty value all count as no choice.
    if (auto row = db.get_setting_opt("local_chat_model"); row && *row && !(*row)->empty()) {
        wanted = **row;
    }
    auto with_id = [&](std::string_view id) -> const installed::InstalledModel* {
        for (const installed::InstalledModel& m : *models) {
            if (m.metadata.id == id) return &m;
        }
        return nullptr;
    };
    const installed::InstalledModel* pick = wanted ? with_id(*wanted) : nullptr;
    // A stored id that is no longer installed also falls through to here, then to the first model.
    // The list was found non-empty above, so `front()` is valid.
    if (!pick) pick = with_id(model_registry::default_chat_model_id());
    if (!pick) pick = &models->front();
    std::optional<gguf_meta::GgufMetadata> header;
    // An unreadable header is not an error: the limit is then resolved from the id and the
    // installed metadata.
    if (auto read = gguf_meta::read_local_metadata(pick->gguf_path)) header = std::move(*read);
    const uint32_t model_max =
        resolve_model_max_ctx(pick->metadata.id, pick->metadata.context_length, header);
    return tuning::resolve_spawn_ctx(read_context_setting(db), model_max,
                                     pick->metadata.param_billions);
}

SteadyTime ChatEngineHandle::last_used() const {
    util::MutexLock lock(inner_->last_used_mutex);
    return inner_->last_used;
}

std::size_t ChatEngineHandle::in_flight() const { return inner_->in_flight.load(); }

uint64_t ChatEngineHandle::load_generation() const { return inner_->load_generation.load(); }

std::optional<pid_t> ChatEngineHandle::server_pid() const {
    util::MutexLock lock(inner_->state_mutex);
    if (!inner_->state.sidecar) return std::nullopt;
    return inner_->state.sidecar->pid();
}

SteadyTime ChatEngineHandle::now() const { return inner_->now(); }

void ChatEngineHandle::emit_status(EngineHealth health, std::optional<std::string> model,
                                   std::optional<std::string> error) const {
    detail::emit_status(*inner_, health, std::move(model), std::move(error));
}

void ChatEngineHandle::shutdown() const { detail::shutdown(*inner_); }

LoadPermit ChatEngineHandle::lock_loads() const { return inner_->load_lock.acquire(); }

// The permit may come back without the lock, so test it as a bool before relying on it.
LoadPermit ChatEngineHandle::try_lock_loads() const { return inner_->load_lock.try_acquire(); }

Result<LoadedModel> ChatEngineHandle::load_model(std::string_view model_id) const {
    return detail::load_model(inner_, model_id);
}

Status ChatEngineHandle::respawn_current(const LoadPermit& held, std::string_view model_id,
                                         const installed::InstalledModel& model) const {
    // The caller passes the permit it already holds; this method does not acquire the lock itself.
    TAVVEL_VERIFY(static_cast<bool>(held), "a restart runs under the load lock");
    return detail::respawn_current(inner_, model_id, model);
}

const ChatEngineOptions& ChatEngineHandle::options() const { return inner_->options; }

}  // namespace tavvel_lib::engine::llama_server
