// Loading, restarting and watching the chat server.

#include <fmt/format.h>

#include <map>

#include "engine/chat_engine.hpp"
#include "engine/chat_engine_inner.hpp"
#include "engine/gguf_meta.hpp"
#include "net/http_client.hpp"
#include "util/log.hpp"

namespace tavvel_lib::engine::llama_server {

// A missing or differing answer is logged and never ends the load, since the server is already up
// by now. With a spawn size of 8192 and a report of 4096 the result is 4096; with no report it is
// 8192.
uint32_t fetch_effective_ctx(const sidecar::SidecarEndpoint& endpoint, uint32_t spawn_ctx,
                             std::chrono::milliseconds timeout) {
    net::ClientOptions options;
    options.timeouts = {timeout, timeout, timeout};
    const net::Client client(options);
    const std::optional<uint32_t> reported = sidecar::fetch_n_ctx(client, endpoint);
    if (!reported) {
        log::warn("[chat-engine] /props returned no n_ctx \xE2\x80\x94 using spawn -c {}",
                  spawn_ctx);
        return spawn_ctx;
    }
    if (*reported != spawn_ctx) {
        log::warn(
            "[chat-engine] server enforces n_ctx {} (spawned -c {}) \xE2\x80\x94 budgeting "
            "against {}",
            *reported, spawn_ctx, *reported);
    }
    return *reported;
}

namespace detail {
namespace {

using sidecar::StartFailure;
using SpawnOutcome = tl::expected<LoadedModel, StartFailure>;

// Wraps an error that has no classified cause, so has_failure_kind is false for it.
StartFailure plain(Error error) { return StartFailure{std::move(error), std::nullopt}; }

// True when the failed start carries a classified cause. Both retry loops, here in
// spawn_and_register and in recover, stop on it instead of starting the same server again.
bool has_failure_kind(const StartFailure& f) { return f.spawn_error && f.spawn_error->failure; }

void emit_status_if_current(ChatEngineInner& inner, uint64_t generation, EngineHealth health,
                            std::optional<std::string> model, std::optional<std::string> error) {
    emit_status(inner, health, std::move(model), std::move(error), generation);
}

std::map<std::string, std::string> reasoning_formats() {
    const auto& table = model_registry::catalogue().reasoning_format_by_arch;
    return {table.begin(), table.end()};
}

// Declared ahead because the calls form a ring: spawn_and_register arms the watchdog, whose tick
// may call recover, which calls spawn_and_register again.
void arm_watchdog(const std::shared_ptr<ChatEngineInner>& inner, std::string model_id,
                  uint64_t generation);

// Sizes the context, checks memory, starts the server and registers it. The caller holds the load
// lock and has emptied State, so a failure leaves no model loaded. Failures are reported here as
// unhealthy unless the load was overtaken.
SpawnOutcome spawn_and_register(const std::shared_ptr<ChatEngineInner>& inner,
                                const installed::InstalledModel& model) {
    const uint64_t generation = inner->load_generation.load();
    const installed::ModelMetadata& meta = model.metadata;
    const std::string& id = meta.id;

    std::string setting;
    {
        util::MutexLock lock(inner->context_mutex);
        setting = inner->context_setting;
    }
    // An unreadable header does not stop the load: it stays empty, and with it the cache size per
    // token and the architecture handed to chat_args.
    std::optional<gguf_meta::GgufMetadata> header;
    if (auto read = gguf_meta::read_local_metadata(model.gguf_path)) {
        header = std::move(*read);
    } else {
        log::warn(
            "[chat-engine] could not read GGUF header of '{}' ({}); using catalogue values and "
            "default flags",
            id, read.error().full_message());
    }
    // reload_for_context repeats these two calls with the same inputs to predict the size a
    // restart would ask for. Change both together, or it will compare against a size that no load
    // uses.
    const uint32_t model_max = resolve_model_max_ctx(id, meta.context_length, header);
    const uint32_t spawn_ctx = tuning::resolve_spawn_ctx(setting, model_max, meta.param_billions);

    // The installed metadata comes first, the catalogue second; the value stays empty when neither
    // has it.
    std::optional<float> active = meta.active_param_billions;
    if (!active) {
        if (const auto* entry = model_registry::find_model(id))
            active = entry->active_param_billions;
    }
    const float params = meta.param_billions.value_or(7.0f);
    std::optional<uint64_t> kv_per_token;
    if (header) kv_per_token = header->kv_bytes_per_token();

    compat::EstimateInput input;
    input.param_billions = params;
    input.active_param_billions = active;
    // A size of zero means unknown and is left out, so that the estimate does not work from an
    // empty file.
    if (meta.size_bytes != 0) input.file_size_bytes = meta.size_bytes;
    input.kv_bytes_per_token = kv_per_token;
    input.quant = meta.quant;
    input.context = spawn_ctx;
    const float estimate = compat::estimate_gb(input);
    const std::string kv_label =
        kv_per_token ? fmt::format("kv {:.2f} GB from header", compat::kv_cache_gb(input))
                     : std::string("kv from heuristic");

    const float total = compat::total_ram_gb(inner->memory());
    // Without a file size the weights come from the parameter count: 7 billion parameters at 4
    // bits each give 7.0 * 4.0 / 8.0 = 3.5.
    const float preflight_weights =
        meta.size_bytes != 0
            ? static_cast<float>(static_cast<double>(meta.size_bytes)) / compat::kBytesPerGiB
            : params * compat::bits_per_weight(meta.quant) / 8.0f;
    // Read only after replace_server has killed the old server, or a recovery has dropped the dead
    // one. Measured earlier, the memory of the outgoing model would count against the new one.
    const float available = compat::available_ram_gb(inner->memory());
    const compat::PreflightVerdict verdict =
        compat::preflight_memory(preflight_weights, estimate, total, available);
    // No process is started. The failure is marked OutOfMemory so that a recovery gives up after
    // this attempt instead of running through its remaining delays.
    if (verdict.kind == compat::PreflightVerdict::Kind::Refuse) {
        log::error("[chat-engine] refusing to load '{}': {}", id, verdict.text);
        emit_status_if_current(*inner, generation, EngineHealth::Unhealthy, std::nullopt,
                               verdict.text);
        return tl::unexpected(
            StartFailure{Error(verdict.text),
                         sidecar::SpawnError{verdict.text, sidecar::SpawnFailure::OutOfMemory}});
    }
    if (verdict.kind == compat::PreflightVerdict::Kind::Tight) {
        log::warn("[chat-engine] loading '{}' with tight memory: {}", id, verdict.text);
    }

    const uint32_t budget = tuning::cache_budget_mib(total, estimate);
    // Copied once for this launch; a device stored after this point applies from the next one.
    runtime_device::RuntimeDevice device;
    {
        util::MutexLock lock(inner->device_mutex);
        device = inner->device;
    }
    // A view into `header`, which therefore has to outlive the chat_args call.
    std::optional<std::string_view> architecture;
    if (header) architecture = header->architecture;

    sidecar::SpawnRequest request;
    const uint32_t threads =
        inner->options.threads.value_or(tuning::chat_threads(tuning::usable_cpus()));
    request.args = chat_args(model.gguf_path, spawn_ctx, budget, device, architecture,
                             reasoning_formats(), threads);
    request.label = kChatEngineLabel;
    request.estimate_gb = estimate;
    request.program = inner->options.program;
    request.timing = inner->options.spawn_timing;
    // A start that an unload or a newer load overtook is given up at once.
    request.abandon = [inner, generation] { return !inner->is_current(generation); };

    std::optional<sidecar::RunningSidecar> running;
    StartFailure last = plain(Error(kLoadSuperseded));
    // Attempts follow each other without a pause and end at a success, a moved generation or a
    // classified failure. Within a recovery this loop runs once per delay, so a crash leads to at
    // most 3 * 3 = 9 starts.
    for (int attempt = 1; attempt <= kSpawnAttempts; ++attempt) {
        if (!inner->is_current(generation)) {
            last = plain(Error(kLoadSuperseded));
            break;
        }
        // Each attempt gets its own copy, so what adjust_spawn changes for one start does not
        // carry over into the next.
        sidecar::SpawnRequest this_start = request;
        if (inner->options.adjust_spawn) inner->options.adjust_spawn(this_start);
        sidecar::SpawnResult started = sidecar::spawn(this_start);
        if (started) {
            running.emplace(std::move(*started));
            break;
        }
        last = std::move(started).error();
        // An abandoned start also comes back as a failure. Testing the generation before looking
        // at the error makes the result "load superseded", with the start's own error kept inside
        // it, and not a fault of the model.
        if (!inner->is_current(generation)) {
            last = plain(Error(kLoadSuperseded, std::move(last.error)));
            break;
        }
        if (has_failure_kind(last)) {
            log::warn("[chat-engine] spawn failed; not retrying: {}", last.error.full_message());
            break;
        }
        log::warn("[chat-engine] spawn attempt {}/{} failed: {}", attempt, kSpawnAttempts,
                  last.error.full_message());
    }
    if (!running) {
        // This test picks between reporting and logging; the report tests the generation once
        // more, because it can move in between.
        if (inner->is_current(generation)) {
            emit_status_if_current(*inner, generation, EngineHealth::Unhealthy, std::nullopt,
                                   last.error.message());
        } else {
            log::info("[chat-engine] spawn failure superseded by a newer load; not reporting");
        }
        return tl::unexpected(std::move(last));
    }

    // Copied out before `running` moves into State. The query may take the whole of props_timeout,
    // so it runs before the state lock is taken, and `current` never shows a context that has not
    // been asked for.
    const sidecar::SidecarEndpoint endpoint = running->endpoint();
    const uint32_t effective =
        fetch_effective_ctx(endpoint, spawn_ctx, inner->options.props_timeout);

    LoadedModel loaded;
    loaded.id = id;
    loaded.display_name = meta.display_name;
    loaded.base_url = endpoint.base_url;
    if (header) loaded.architecture = header->architecture;
    loaded.param_billions = meta.param_billions;
    loaded.active_param_billions = active;
    loaded.context_length = effective;
    loaded.supports_tools = meta.supports_tools;

    // The check and the registration share one holding of the state lock, under which alone the
    // generation moves. An unload therefore either finds the server registered and kills it, or
    // has moved the generation already and is noticed here. Split in two, a server could be
    // registered after the unload and keep running.
    bool superseded = false;
    {
        util::MutexLock lock(inner->state_mutex);
        if (!inner->is_current(generation)) {
            superseded = true;
        } else {
            inner->state.sidecar = std::move(running);
            inner->state.current = loaded;
        }
    }
    if (superseded) {
        log::info("[chat-engine] load superseded during spawn \xE2\x80\x94 killing new sidecar");
        // `running` still owns the server, as only the other branch moves it away. The kill waits
        // for the process to end, so it comes after the state lock is released.
        std::move(*running).kill(kChatEngineLabel);
        return tl::unexpected(plain(Error(kLoadSuperseded)));
    }

    // Armed after registration and tied to this generation; the watchdog of an earlier server ends
    // by itself at its next tick.
    arm_watchdog(inner, id, generation);
    emit_status_if_current(*inner, generation, EngineHealth::Ready, id, std::nullopt);
    log::info(
        "[chat-engine] loaded '{}' (ctx {} enforced, spawned -c {}, cache-ram {} MiB, est {:.1f} "
        "GB, {})",
        id, effective, spawn_ctx, budget, estimate, kv_label);
    return loaded;
}

// Runs inside a watchdog tick and keeps the load lock through all pauses, 250 + 1000 + 5000 = 6250
// ms by default, plus the starts. A load_model called meanwhile waits for the outcome, while an
// unload needs no load lock and can end the recovery early.
void recover(const std::shared_ptr<ChatEngineInner>& inner, const std::string& model_id,
             uint64_t generation) {
    LoadPermit permit = inner->load_lock.acquire();
    // Whoever held the lock before may have replaced the server already; then there is nothing
    // left to recover.
    if (!inner->is_current(generation)) return;
    auto models = models_dir(inner->app);
    if (!models) {
        log::error("[chat-engine] recovery cannot resolve models dir: {}",
                   models.error().full_message());
        return;
    }
    std::optional<installed::InstalledModel> model = installed::find_installed(*models, model_id);
    if (!model) {
        log::error("[chat-engine] recovery: model '{}' no longer on disk", model_id);
        return;
    }
    // The dead server has ended already: dropping it kills nothing.
    auto cleared = inner->clear_state_if(generation);
    if (!cleared) return;
    // Clearing moved the generation on, so the `generation` passed in is out of date from here and
    // later checks must use this one.
    const uint64_t ours = cleared->second;
    std::string last_error;
    const auto& backoff = inner->options.recovery_backoff;
    for (std::size_t n = 1; n <= backoff.size(); ++n) {
        // The delay comes before the attempt: n = 1 waits backoff[0], 250 ms by default, and n = 3
        // waits backoff[2], 5000 ms.
        inner->pause(backoff[n - 1], ours);
        if (!inner->is_current(ours)) {
            log::info("[chat-engine] recovery for '{}' superseded \xE2\x80\x94 aborting", model_id);
            return;
        }
        SpawnOutcome outcome = spawn_and_register(inner, *model);
        if (outcome) {
            // The new server has its own watchdog from spawn_and_register, so the old one can end.
            log::info("[chat-engine] recovered '{}' on attempt {}", model_id, n);
            return;
        }
        log::warn("[chat-engine] recovery attempt {} failed: {}", n,
                  outcome.error().error.full_message());
        last_error = outcome.error().error.message();
        if (has_failure_kind(outcome.error())) break;
    }
    // Follows the report of the last failed attempt, which names no model, with one that does.
    // After an unload `ours` is no longer current and nothing is sent.
    emit_status_if_current(
        *inner, ours, EngineHealth::Unhealthy, model_id,
        fmt::format("The local model '{}' crashed and could not be restarted. {}", model_id,
                    last_error));
}

// One watchdog tick: true while the server lives and the watchdog should tick again.
bool watch_once(const std::shared_ptr<ChatEngineInner>& inner, const std::string& model_id,
                uint64_t generation) {
    // This is how the watchdog of a replaced or unloaded server ends.
    if (!inner->is_current(generation)) return false;
    std::vector<std::string> lines;
    std::optional<float> estimate;
    {
        // Only the exit state, last output and estimate are taken under the state lock. It must be
        // free before recover runs, because the load lock comes first in the lock order.
        util::MutexLock lock(inner->state_mutex);
        const auto& sidecar = inner->state.sidecar;
        if (!sidecar || !sidecar->exited()) return true;
        lines = sidecar::diag_tail(*sidecar->tail());
        estimate = sidecar->estimate_gb();
    }
    const std::optional<sidecar::SpawnFailure> kind = sidecar::classify_spawn_failure(lines);
    // An empty `kind` also differs from OutOfMemory, so a death of unknown cause is recovered, and
    // below this branch `kind` holds a value. Running out of memory is not recovered.
    if (kind != sidecar::SpawnFailure::OutOfMemory) {
        log::warn("[chat-engine] sidecar for '{}' died \xE2\x80\x94 recovering", model_id);
        // Sent without an error text: recover supplies one if its attempts fail.
        emit_status_if_current(*inner, generation, EngineHealth::Unhealthy, model_id, std::nullopt);
        recover(inner, model_id, generation);
        return false;
    }
    std::string joined;
    for (const std::string& line : lines) {
        if (!joined.empty()) joined += " | ";
        joined += line;
    }
    log::error("[chat-engine] sidecar for '{}' died ({}); not recovering; last output: {}",
               model_id, sidecar::debug_name(*kind), joined);
    bool dropped = false;
    {
        // Empties State without moving the generation, so the report below still passes its check;
        // clear_state_if would move it and silence that report.
        util::MutexLock lock(inner->state_mutex);
        if (inner->is_current(generation)) {
            inner->state.sidecar.reset();
            inner->state.current.reset();
            dropped = true;
        }
    }
    if (dropped) {
        emit_status_if_current(*inner, generation, EngineHealth::Unhealthy, model_id,
                               sidecar::mid_run_message(*kind, estimate));
    } else {
        log::info("[chat-engine] death of '{}' superseded by a newer load; not reporting",
                  model_id);
    }
    return false;
}

void arm_watchdog(const std::shared_ptr<ChatEngineInner>& inner, std::string model_id,
                  uint64_t generation) {
    // Each tick schedules the next, so the watchdog holds no thread between ticks and ends
    // by not scheduling one.
    inner->app.runtime().after(inner->options.watchdog_tick,
                               [inner, model_id = std::move(model_id), generation] {
                                   if (watch_once(inner, model_id, generation))
                                       arm_watchdog(inner, model_id, generation);
                               });
}

}  // namespace

namespace {

// Starting from generation `began`: report starting, stop the old server, start the new one.
// An unload (or anything else that moves the generation) since `began` supersedes it before
// a process is started.
SpawnOutcome replace_server(const std::shared_ptr<ChatEngineInner>& inner, uint64_t began,
                            std::string_view model_id, const installed::InstalledModel& model) {
    // Must come before the clear: that moves the generation on, and a report tied to `began` would
    // then be dropped.
    emit_status_if_current(*inner, began, EngineHealth::Starting, std::string(model_id),
                           std::nullopt);
    auto cleared = inner->clear_state_if(began);
    if (!cleared) {
        log::info("[chat-engine] load of '{}' superseded before it started a server", model_id);
        return tl::unexpected(plain(Error(kLoadSuperseded)));
    }
    // From here until registration no model is loaded.
    if (cleared->first) std::move(*cleared->first).kill(kChatEngineLabel);
    return spawn_and_register(inner, model);
}

}  // namespace

// Callers queue on the load lock and look at State only once they hold it, so a second request for
// the same model finds the first one's server and returns at once.
Result<LoadedModel> load_model(const std::shared_ptr<ChatEngineInner>& inner,
                               std::string_view model_id) {
    LoadPermit permit = inner->load_lock.acquire();
    uint64_t began = 0;
    {
        util::MutexLock lock(inner->state_mutex);
        const auto& current = inner->state.current;
        const auto& sidecar = inner->state.sidecar;
        // A server that has exited counts as not loaded, so a request can replace it before the
        // watchdog has noticed the crash.
        if (current && sidecar && current->id == model_id && !sidecar->exited()) return *current;
        // Read in the same holding as the State it belongs to. An unload during the disk lookup
        // below then makes replace_server give up instead of starting a server.
        began = inner->load_generation.load();
    }
    const std::filesystem::path models = TRY(models_dir(inner->app));
    std::optional<installed::InstalledModel> model = installed::find_installed(models, model_id);
    // This check and the role check come before replace_server, so a wrong id leaves the running
    // server untouched.
    if (!model) {
        return fail(fmt::format(
            "model '{}' is not downloaded \xE2\x80\x94 open Settings \xE2\x86\x92 Models",
            model_id));
    }
    if (model->metadata.role == installed::ModelRole::Embedding) {
        return fail(fmt::format("model '{}' is not a chat model", model_id));
    }
    SpawnOutcome outcome = replace_server(inner, began, model_id, *model);
    if (!outcome) return fail(std::move(outcome).error().error);
    return std::move(*outcome);
}

// Takes no lock itself, since it would wait for the permit its caller holds. Unlike load_model it
// restarts a live server of the same model too, which is how changed settings reach it. If the new
// start fails, the old server is already gone and no model is loaded.
Status respawn_current(const std::shared_ptr<ChatEngineInner>& inner, std::string_view model_id,
                       const installed::InstalledModel& model) {
    SpawnOutcome outcome = replace_server(inner, inner->load_generation.load(), model_id, model);
    if (!outcome) return fail(std::move(outcome).error().error);
    return ok();
}

}  // namespace detail
}  // namespace tavvel_lib::engine::llama_server
