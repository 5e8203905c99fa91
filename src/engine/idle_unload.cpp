#include "engine/idle_unload.hpp"

#include "database/database.hpp"
#include "engine/launch_config.hpp"

namespace tavvel_lib::engine::llama_server {

std::optional<std::chrono::minutes> read_idle_unload(const database::Database& db) {
    auto stored = db.get_setting_opt("local_idle_unload_minutes");
    if (!stored || !*stored) return kDefaultIdleLimit;
    // Anything that is not a number of minutes up to a week falls back to the default, not
    // to the longest limit.
    const auto minutes = setting_text::parse_u32(setting_text::trim(**stored));
    if (!minutes || *minutes > kMaxIdleMinutes) return kDefaultIdleLimit;
    if (*minutes == 0) return std::nullopt;
    return std::chrono::minutes(*minutes);
}

std::optional<std::string> read_local_chat_model(const database::Database& db) {
    auto stored = db.get_setting_opt("local_chat_model");
    if (!stored || !*stored || (*stored)->empty()) return std::nullopt;
    return std::move(**stored);
}

}  // namespace tavvel_lib::engine::llama_server
