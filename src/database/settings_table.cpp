/*
 * Reads and writes single settings rows through the connection's one-call helpers, handing
 * database errors back to the caller.
 */
#include "database/settings_table.hpp"

namespace tavvel_lib::database {

Result<std::optional<std::string>> read_setting(const Connection& conn, std::string_view key) {
    auto value = TRY(conn.query_optional<std::optional<std::string>>(
        "SELECT value FROM settings WHERE key = ?1", key));
    // The outer optional is empty when no row matches, the inner one when the column is NULL; both
    // become one nullopt.
    if (!value || !*value) return std::optional<std::string>();
    return std::optional<std::string>(std::move(**value));
}

Status upsert_setting(const Connection& conn, std::string_view key, std::string_view value) {
    TRY(conn.execute(
        "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, datetime('now')) "
        "ON CONFLICT(key) DO UPDATE SET value = ?2, updated_at = datetime('now')",
        key, value));
    return ok();
}

}  // namespace tavvel_lib::database
