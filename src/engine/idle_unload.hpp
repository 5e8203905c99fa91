#pragma once
// The chat engine's settings as the idle unload and the settings hydration read them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tavvel_lib::database {
class Database;
}

namespace tavvel_lib::engine::llama_server {

inline constexpr std::chrono::minutes kDefaultIdleLimit{30};
inline constexpr uint32_t kMaxIdleMinutes = 10080;  // a week

// local_idle_unload_minutes: nullopt (never unload) for 0, that many minutes for 1 to 10080,
// 30 minutes for anything else, a missing row or a failed read.
std::optional<std::chrono::minutes> read_idle_unload(const database::Database& db);

// local_chat_model; nullopt when the row is missing, empty or cannot be read.
std::optional<std::string> read_local_chat_model(const database::Database& db);

}  // namespace tavvel_lib::engine::llama_server
