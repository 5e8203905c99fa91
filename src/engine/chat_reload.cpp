/*
 * Restarts the loaded model's server so that a changed context setting or runtime device takes
 * effect. Both entry points take the load lock before they look up the model, which keeps loads
 * and recoveries from swapping the server before respawn_current runs. The new setting must be
 * stored before the call, because the restart reads it from the engine. With no model loaded they
 * succeed and do nothing.
 */
#include "engine/chat_reload.hpp"

#include <string_view>

#include "engine/gguf_meta.hpp"
#include "engine/installed.hpp"
#include "util/log.hpp"

namespace tavvel_lib::engine::llama_server {

namespace {

struct Reloadable {
    LoadedModel loaded;
    installed::InstalledModel model;
};

// The loaded model and its installed file; nothing when no model is loaded or the file has
// gone since (logged with `what`).
Result<std::optional<Reloadable>> loaded_and_installed(const ChatEngineHandle& chat,
                                                       std::string_view what) {
    auto loaded = chat.current();
    if (!loaded) return std::optional<Reloadable>{};
    const auto models = TRY(chat.list_models());
    for (const auto& m : models) {
        if (m.metadata.id == loaded->id) return std::optional<Reloadable>{Reloadable{*loaded, m}};
    }
    log::warn("[{}] {}: '{}' no longer on disk", kChatEngineLabel, what, loaded->id);
    return std::optional<Reloadable>{};
}

}  // namespace

Status reload_for_context(const ChatEngineHandle& chat) {
    const LoadPermit held = chat.lock_loads();
    const auto target = TRY(loaded_and_installed(chat, "reload_for_context"));
    if (!target) return ok();
    const installed::ModelMetadata& meta = target->model.metadata;
    std::optional<gguf_meta::GgufMetadata> header;
    if (auto read = gguf_meta::read_local_metadata(target->model.gguf_path)) header = *read;
    const uint32_t model_max = resolve_model_max_ctx(meta.id, meta.context_length, header);
    const uint32_t wanted =
        tuning::resolve_spawn_ctx(chat.context_setting(), model_max, meta.param_billions);
    // With 8192 loaded, a setting that resolves to 8192 leaves the server running, and one that
    // resolves to 16384 restarts it.
    if (wanted == target->loaded.context_length) {
        log::info("[{}] context window unchanged ({}) \xE2\x80\x94 skipping reload",
                  kChatEngineLabel, wanted);
        return ok();
    }
    return chat.respawn_current(held, meta.id, target->model);
}

Status reload_for_runtime_device(const ChatEngineHandle& chat) {
    const LoadPermit held = chat.lock_loads();
    const auto target = TRY(loaded_and_installed(chat, "reload_for_runtime_device"));
    if (!target) return ok();
    // Restarts without comparing devices; set_runtime_device has already told its caller whether
    // the offload arguments differ.
    return chat.respawn_current(held, target->model.metadata.id, target->model);
}

}  // namespace tavvel_lib::engine::llama_server
