#pragma once
// The engine control commands of the model settings: choose the preferred chat model and load
// it in the background (`set_local_chat_model`), load or unload now (`load_local_model`,
// `unload_local_model`), start the engine ahead of use (`warm_local_engine`), read its
// condition (`local_engine_status`), and make changed settings take effect
// (`apply_local_idle_unload`, `apply_local_context_window`, `apply_local_runtime_device`).
// They are thin: the engines do the work, and their status events report it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/curated_models.hpp"
#include "engine/chat_engine.hpp"
#include "engine/local_engine_records.hpp"
#include "lib/command_table.hpp"
#include "util/json.hpp"

namespace tavvel_lib::commands::local_engine {

// The result of `local_engine_status`.
struct LocalEngineStatus {
    std::string backend = "llamacpp";
    engine::local_engine::EngineHealth health = engine::local_engine::EngineHealth::Stopped;
    std::optional<engine::local_engine::LoadedModel> current_model;
    std::optional<engine::local_engine::EngineCapabilities> capabilities;
    std::vector<engine::local_engine::LocalModel> models;
    std::optional<PreferredModel> preferred_model;
    std::optional<std::string> last_error;
};
// Keys in field order; absent values are null.
Json to_json(const LocalEngineStatus& s);

// Loads the chat model that the handle's settings and the installed models resolve to, as
// the local provider would for a request that names none.
Status warm_up(std::shared_ptr<const engine::llama_server::ChatEngineHandle> chat);

// The condition of the chat engine in one record; fails only when the installed models
// cannot be listed.
Result<LocalEngineStatus> local_engine_status(const engine::llama_server::ChatEngineHandle& chat,
                                              const database::Database& db);

}  // namespace tavvel_lib::commands::local_engine

namespace tavvel_lib::commands {

void register_engine_control_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
