/*
 * Reads the chat engine's stored settings, copies them into its handle, and unloads a model that
 * has been unused for too long. The idle limit goes from the settings table into the handle
 * through hydrate_from_settings, and unload_if_idle reads it from there at each check, so a change
 * in the table has no effect until the handle is set again.
 */
#include "engine/idle_unload.hpp"

#include "database/database.hpp"
#include "engine/launch_config.hpp"
#include "util/log.hpp"

namespace tavvel_lib::engine::llama_server {

std::optional<std::chrono::minutes> read_idle_unload(const database::Database& db) {
    constexpr std::chrono::minutes kDefault = kDefaultIdleLimit;
    auto stored = db.get_setting_opt("local_idle_unload_minutes");
    // A failed read and a missing row both give the default, so only a stored 0 turns the unload
    // off.
    if (!stored || !*stored) return kDefault;
    // Anything that is not a number of minutes up to a week falls back to the default, not
    // to the longest limit.
    const auto minutes = setting_text::parse_u32(setting_text::trim(**stored));
    if (!minutes || *minutes > kMaxIdleMinutes) return kDefault;
    if (*minutes == 0) return std::nullopt;
    return std::chrono::minutes(*minutes);
}

std::optional<std::string> read_local_chat_model(const database::Database& db) {
    auto stored = db.get_setting_opt("local_chat_model");
    if (!stored || !*stored || (*stored)->empty()) return std::nullopt;
    return std::move(**stored);
}

void hydrate_from_settings(const ChatEngineHandle& chat, const database::Database& db) {
    chat.set_context_setting(read_context_setting(db));
    chat.set_preferred_chat_model(read_local_chat_model(db));
    chat.set_idle_unload(read_idle_unload(db));
    (void)chat.set_runtime_device(runtime_device::read_runtime_device(db));
}

bool unload_if_idle(const ChatEngineHandle& chat) {
    // A load in progress is busy, not idle; the next check looks again.
    const LoadPermit permit = chat.try_lock_loads();
    // The permit lives until the function returns, so the checks and the shutdown below run under
    // the same load lock.
    if (!permit) return false;
    const auto limit = chat.idle_limit();
    const SteadyTime last_used = chat.last_used();
    const std::size_t in_flight = chat.in_flight();
    const auto loaded = chat.current();
    if (!loaded || !chat.server_pid()) return false;
    if (!limit || in_flight != 0) return false;
    const auto idle = chat.now() - last_used;
    // Reaching the limit exactly is enough: 30 idle minutes unload at a limit of 30.
    if (idle < *limit) return false;
    // Whole minutes, rounded down: 1859 seconds are logged as 30.
    const auto minutes = std::chrono::duration_cast<std::chrono::seconds>(idle).count() / 60;
    log::info("[{}] '{}' idle for {} min; unloading to free memory", kChatEngineLabel, loaded->id,
              minutes);
    chat.shutdown();
    return true;
}

runtime::TaskHandle arm_idle_unload(const ChatEngineHandle& chat, runtime::Runtime& runtime,
                                    runtime::Duration period) {
    // The task captures its own copy of the handle, so it doesn't refer to the caller's variable.
    return runtime.interval(period, period, [chat] { (void)unload_if_idle(chat); });
}

}  // namespace tavvel_lib::engine::llama_server
