#pragma once
// Around the chat engine: the idle unload (a periodic check that unloads the chat model once
// nothing has used it for the configured time), the settings readers it and the settings
// hydration use, and the hydration itself.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/chat_engine.hpp"
#include "runtime/runtime.hpp"

namespace tavvel_lib::database {
class Database;
}

namespace tavvel_lib::engine::llama_server {

inline constexpr uint32_t kMaxIdleMinutes = 10080;  // a week
inline constexpr std::chrono::seconds kIdleCheckPeriod{60};

// local_idle_unload_minutes: nullopt (never unload) for 0, that many minutes for 1 to 10080,
// 30 minutes for anything else, a missing row or a failed read.
std::optional<std::chrono::minutes> read_idle_unload(const database::Database& db);

// local_chat_model; nullopt when the row is missing, empty or cannot be read.
std::optional<std::string> read_local_chat_model(const database::Database& db);

// Copies the chat engine's settings from the settings table into the handle: the context
// window, the preferred model, the idle limit and the runtime device.
void hydrate_from_settings(const ChatEngineHandle& chat, const database::Database& db);

// One idle check: unloads the loaded model when no request is running and the last one ended
// at least the idle limit ago. Skipped while a load, restart or recovery holds the load lock.
// True when it unloaded.
bool unload_if_idle(const ChatEngineHandle& chat);

// Checks every `period` on `runtime` (the first one `period` after the call) for the life of
// the runtime. Tests shorten the period.
runtime::TaskHandle arm_idle_unload(const ChatEngineHandle& chat, runtime::Runtime& runtime,
                                    runtime::Duration period = kIdleCheckPeriod);

}  // namespace tavvel_lib::engine::llama_server
