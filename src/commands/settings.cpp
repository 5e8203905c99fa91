/*
 * Reads and writes stored settings, both for other code and for two commands. The commands decode
 * their arguments and call the plain functions, which go to the settings table. The indexing
 * switch has its own read and write path, and the semantic search functions are thin forms of it.
 */
#include "commands/settings.hpp"

#include "commands/args.hpp"
#include "database/indexing_switch.hpp"
#include "database/settings_table.hpp"

namespace tavvel_lib::commands::settings {

using database::Connection;
using database::Database;

Result<std::optional<std::string>> get_setting(const Database& db, std::string_view key) {
    return db.get_setting_opt(key);
}

// The lambda captures key and value by reference, so it has to run before this function returns.
Status set_setting(const Database& db, std::string_view key, std::string_view value) {
    return db.with_conn(
        [&](const Connection& conn) { return database::upsert_setting(conn, key, value); });
}

Result<bool> get_indexing_enabled(const Database& db) {
    return database::indexing_switch::read(db);
}

Status set_indexing_enabled(const Database& db, bool enabled) {
    return database::indexing_switch::write(db, enabled);
}

// Semantic search has no setting of its own here: turning it on or off sets the indexing switch,
// so get_indexing_enabled reads the same state.
Status store_semantic_search_enabled(const Database& db) { return set_indexing_enabled(db, true); }

Status store_semantic_search_disabled(const Database& db) {
    return set_indexing_enabled(db, false);
}

}  // namespace tavvel_lib::commands::settings

namespace tavvel_lib::commands {

namespace {

Result<Json> get_setting_command(const Services& svc, shell::Invocation& inv) {
    auto key = TRY(arg<std::string>(inv, "key"));
    auto db = svc.db.get();
    auto value = TRY(settings::get_setting(*db, key));
    // A key that was never stored answers null, which differs from a stored empty string.
    return value ? Json(*value) : Json(nullptr);
}

// Both arguments must be strings; a number or flag has to be sent as text.
Result<Json> set_setting_command(const Services& svc, shell::Invocation& inv) {
    auto key = TRY(arg<std::string>(inv, "key"));
    auto value = TRY(arg<std::string>(inv, "value"));
    auto db = svc.db.get();
    TRY(settings::set_setting(*db, key, value));
    return Json(nullptr);
}

}  // namespace

void register_settings_commands(CommandTable& table) {
    table.add("get_setting", Subsystem::Configuration, CommandMode::Async, get_setting_command);
    table.add("set_setting", Subsystem::Configuration, CommandMode::Async, set_setting_command);
}

}  // namespace tavvel_lib::commands
