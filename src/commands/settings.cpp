#include "commands/settings.hpp"

#include "commands/args.hpp"

namespace tavvel_lib::commands::settings {

using database::Connection;
using database::Database;

Result<std::optional<std::string>> get_setting(const Database& db, std::string_view key) {
    return db.with_conn([&](const Connection& conn) {
        return conn.query_optional<std::string>("SELECT value FROM settings WHERE key = ?1", key);
    });
}

Status set_setting(const Database& db, std::string_view key, std::string_view value) {
    return db.with_conn([&](const Connection& conn) -> Status {
        TRY(conn.execute(
            "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, datetime('now')) "
            "ON CONFLICT(key) DO UPDATE SET value = ?2, updated_at = datetime('now')",
            key, value));
        return ok();
    });
}

Result<bool> get_indexing_enabled(const Database& db) {
    auto value = TRY(db.with_conn([](const Connection& conn) {
        return conn.query_optional<std::optional<std::string>>(
            "SELECT value FROM settings WHERE key = 'indexing_enabled'");
    }));
    return value && *value && **value == "true";
}

Status set_indexing_enabled(const Database& db, bool enabled) {
    return db.with_conn([&](const Connection& conn) -> Status {
        TRY(
            conn.execute("INSERT INTO settings (key, value, updated_at) "
                         "VALUES ('indexing_enabled', ?1, datetime('now')) "
                         "ON CONFLICT(key) DO UPDATE SET value = ?1, updated_at = datetime('now')",
                         enabled ? "true" : "false"));
        return ok();
    });
}

Status store_semantic_search_enabled(const Database& db) {
    return db.with_conn([](const Connection& conn) -> Status {
        TRY(conn.execute(
            "INSERT INTO settings (key, value, updated_at) "
            "VALUES ('indexing_enabled', 'true', datetime('now')) "
            "ON CONFLICT(key) DO UPDATE SET value = 'true', updated_at = datetime('now')"));
        return ok();
    });
}

Status store_semantic_search_disabled(const Database& db) {
    return db.with_conn([](const Connection& conn) -> Status {
        TRY(conn.execute(
            "INSERT INTO settings (key, value, updated_at) "
            "VALUES ('indexing_enabled', 'false', datetime('now')) "
            "ON CONFLICT(key) DO UPDATE SET value = 'false', updated_at = datetime('now')"));
        return ok();
    });
}

}  // namespace tavvel_lib::commands::settings

namespace tavvel_lib::commands {

namespace {

constexpr int kSubsystem = 2;

Result<Json> get_setting_command(shell::Invocation& inv) {
    auto key = TRY(arg<std::string>(inv, "key"));
    auto db = TRY(state<database::Database>(inv, "db"));
    auto value = TRY(settings::get_setting(*db, key));
    return value ? Json(*value) : Json(nullptr);
}

Result<Json> set_setting_command(shell::Invocation& inv) {
    auto key = TRY(arg<std::string>(inv, "key"));
    auto value = TRY(arg<std::string>(inv, "value"));
    auto db = TRY(state<database::Database>(inv, "db"));
    TRY(settings::set_setting(*db, key, value));
    return Json(nullptr);
}

}  // namespace

void register_settings_commands(CommandTable& table) {
    table.add("get_setting", kSubsystem, CommandMode::Async, get_setting_command);
    table.add("set_setting", kSubsystem, CommandMode::Async, set_setting_command);
}

}  // namespace tavvel_lib::commands
