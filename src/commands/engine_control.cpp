/*
 * Connects the model settings to the running engines and reports the chat engine's condition.
 * Settings live in the database, and the engine acts on its own copy, so handlers push the stored
 * values into the engine before they load or reload. Loads that the caller need not wait for run
 * as background tasks holding a shared handle, and their failures go to the log. The status record
 * is put together from the engine, the installed models and the stored preference.
 */
#include "commands/engine_control.hpp"

#include <algorithm>
#include <utility>

#include "commands/args.hpp"
#include "commands/settings.hpp"
#include "database/database.hpp"
#include "engine/chat_reload.hpp"
#include "engine/embedding_server.hpp"
#include "engine/idle_unload.hpp"
#include "engine/installed.hpp"
#include "engine/model_registry.hpp"
#include "filesystem/paths.hpp"
#include "providers/llama_server_engine.hpp"
#include "shell/app.hpp"
#include "util/log.hpp"

namespace tavvel_lib::commands::local_engine {

namespace records = engine::local_engine;
using engine::llama_server::ChatEngineHandle;

namespace {

// Relies on a `to_json` overload for T that is found through the argument's type.
template <class T>
Json or_null(const std::optional<T>& v) {
    return v ? to_json(*v) : Json(nullptr);
}

}  // namespace

Json to_json(const LocalEngineStatus& s) {
    Json models = Json::array();
    for (const auto& m : s.models) models.push_back(records::to_json(m));
    Json j = Json::object();
    j["backend"] = s.backend;
    j["health"] = records::wire_name(s.health);
    // Written out because `to_json` for this type lives in the `records` namespace and is called
    // by its qualified name, as for the capabilities below.
    j["current_model"] = s.current_model ? records::to_json(*s.current_model) : Json(nullptr);
    j["capabilities"] = s.capabilities ? records::to_json(*s.capabilities) : Json(nullptr);
    j["models"] = std::move(models);
    j["preferred_model"] = or_null(s.preferred_model);
    j["last_error"] = s.last_error ? Json(*s.last_error) : Json(nullptr);
    return j;
}

Result<LocalEngineStatus> local_engine_status(const ChatEngineHandle& chat,
                                              const database::Database& db) {
    LocalEngineStatus s;
    // Listed once and used twice, for the models in the answer and for the capabilities of the
    // loaded one. This is the one step here that can end in an error.
    const auto installed = TRY(chat.list_models());
    for (const auto& m : installed)
        s.models.push_back(providers::llama_server_engine::to_local_model(m));
    s.current_model = chat.current();
    if (s.current_model) {
        // From the loaded model's record; none when that record has gone meanwhile.
        for (const auto& m : installed) {
            // Matched by id. Tool and thinking support come from the installed record, but the
            // context length comes from the loaded model: if that was loaded with 8192, the answer
            // says 8192 whatever the record holds.
            if (m.metadata.id != s.current_model->id) continue;
            s.capabilities =
                records::EngineCapabilities{m.metadata.supports_tools, m.metadata.supports_thinking,
                                            s.current_model->context_length};
            break;
        }
    }
    // Has to follow the filling of `s.models`, since the stored choice is resolved against that
    // list.
    s.preferred_model =
        resolve_preferred_model(engine::llama_server::read_local_chat_model(db), s.models);
    s.health = chat.health();
    s.last_error = chat.snapshot().error;
    return s;
}

Status warm_up(std::shared_ptr<const ChatEngineHandle> chat) {
    // The provider takes over this function's share of the handle, so `chat` must not be used
    // after this line.
    auto provider = TRY(providers::llama_server_engine::LlamaServerEngine::create(std::move(chat)));
    // `std::nullopt` stands for a request that names no model. The call's failure is returned to
    // the caller, which decides whether to log it.
    TRY(provider->ensure_loaded(std::nullopt));
    return ok();
}

}  // namespace tavvel_lib::commands::local_engine

namespace tavvel_lib::commands {

namespace {

namespace ls = engine::llama_server;
using database::Database;
using engine::embedding_server::EmbeddingEngineHandle;
using ls::ChatEngineHandle;

Result<Json> set_local_chat_model_command(const Services& svc, shell::Invocation& inv) {
    auto model_id = TRY(opt_arg<std::string>(inv, "modelId"));
    auto db = svc.db.get();
    auto chat = svc.chat_engine.get();
    // Checked before anything changes: a refused id leaves the setting and the engine alone.
    if (model_id) {
        const auto models = TRY(engine::models_dir(inv.app()));
        TRY(local_engine::validate_chat_model(models, *model_id));
    }
    // No model is stored as an empty string, while the engine is given the empty optional. With
    // `modelId` null, the setting becomes "", the preference is cleared, and nothing is loaded or
    // unloaded here. A failed write ends the command before the engine's preference changes.
    TRY(settings::set_setting(*db, "local_chat_model", model_id.value_or("")));
    chat->set_preferred_chat_model(model_id);
    if (model_id) {
        // The front end hears of the load through the engine's status events.
        inv.app().runtime().spawn([chat, id = *model_id] {
            // Runs apart from the command, which answers null without waiting. The task therefore
            // owns a share of the engine and its own copy of the id, and a failure can only be
            // logged.
            if (auto loaded = chat->load_model(id); !loaded) {
                log::warn("set_local_chat_model: background load of '{}' failed: {}", id,
                          loaded.error().full_message());
            }
        });
    }
    return Json(nullptr);
}

Result<Json> load_local_model_command(const Services& svc, shell::Invocation& inv) {
    auto model_id = TRY(arg<std::string>(inv, "modelId"));
    auto chat = svc.chat_engine.get();
    // The stored context window and device, as the warm-up and every chat take them: on a
    // fresh start nothing has applied them to the engine yet.
    if (const auto& db = svc.db.maybe()) ls::hydrate_from_settings(*chat, *db);
    // Unlike `set_local_chat_model`, this waits for the load and gives the loaded model, or the
    // error, back to the caller. It does not change the stored preference.
    return engine::local_engine::to_json(TRY(chat->load_model(model_id)));
}

Result<Json> unload_local_model_command(const Services& svc, shell::Invocation& inv) {
    auto chat = svc.chat_engine.get();
    chat->shutdown();
    return Json(nullptr);
}

Result<Json> warm_local_engine_command(const Services& svc, shell::Invocation& inv) {
    auto chat = svc.chat_engine.get();
    auto db = svc.db.get();
    // Done before the task starts, so that the warm-up resolves its model and context window from
    // the stored settings.
    ls::hydrate_from_settings(*chat, *db);
    inv.app().runtime().spawn([chat] {
        // A null answer from this command means that the warm-up was started, not that it
        // succeeded.
        if (auto warmed = local_engine::warm_up(chat); !warmed) {
            log::warn("warm_local_engine: background load failed: {}",
                      warmed.error().full_message());
        }
    });
    return Json(nullptr);
}

Result<Json> local_engine_status_command(const Services& svc, shell::Invocation& inv) {
    auto db = svc.db.get();
    auto chat = svc.chat_engine.get();
    return local_engine::to_json(TRY(local_engine::local_engine_status(*chat, *db)));
}

Result<Json> apply_local_idle_unload_command(const Services& svc, shell::Invocation& inv) {
    auto chat = svc.chat_engine.get();
    auto db = svc.db.get();
    // Takes effect on the engine object alone; no reload is asked for.
    chat->set_idle_unload(ls::read_idle_unload(*db));
    return Json(nullptr);
}

Result<Json> apply_local_context_window_command(const Services& svc, shell::Invocation& inv) {
    auto chat = svc.chat_engine.get();
    auto db = svc.db.get();
    // The new value goes in before the reload is asked for, because the reload is given the engine
    // alone and not the setting.
    chat->set_context_setting(ls::read_context_setting(*db));
    TRY(ls::reload_for_context(*chat));
    return Json(nullptr);
}

Result<Json> apply_local_runtime_device_command(const Services& svc, shell::Invocation& inv) {
    auto chat = svc.chat_engine.get();
    auto embed = svc.embedding_engine.get();
    auto db = svc.db.get();
    const auto device = engine::runtime_device::read_runtime_device(*db);
    // The return value tells whether the device differs from the one the engine had, and it
    // decides below whether anything is reloaded.
    const bool changed = chat->set_runtime_device(device);
    // Set before the early return, so the embedding engine is given the stored device even when
    // the chat engine already had it.
    embed->set_runtime_device(device);
    // Applying the same device again ends here, so a loaded model is not restarted for nothing.
    if (!changed) return Json(nullptr);
    // One engine's lock at a time: the embedding engine's is released before the chat's.
    TRY(embed->reload_for_runtime_device());
    TRY(ls::reload_for_runtime_device(*chat));
    return Json(nullptr);
}

}  // namespace

void register_engine_control_commands(CommandTable& table) {
    table.add("set_local_chat_model", Subsystem::Engine, CommandMode::Async,
              set_local_chat_model_command);
    table.add("load_local_model", Subsystem::Engine, CommandMode::Async, load_local_model_command);
    table.add("unload_local_model", Subsystem::Engine, CommandMode::Async,
              unload_local_model_command);
    table.add("warm_local_engine", Subsystem::Engine, CommandMode::Async,
              warm_local_engine_command);
    table.add("local_engine_status", Subsystem::Engine, CommandMode::Async,
              local_engine_status_command);
    table.add("apply_local_idle_unload", Subsystem::Engine, CommandMode::Async,
              apply_local_idle_unload_command);
    table.add("apply_local_context_window", Subsystem::Engine, CommandMode::Async,
              apply_local_context_window_command);
    table.add("apply_local_runtime_device", Subsystem::Engine, CommandMode::Async,
              apply_local_runtime_device_command);
}

}  // namespace tavvel_lib::commands
