/*
 * Reads and writes the on/off setting of background indexing as text in the settings table; the
 * Database overload takes the connection and hands it to the other one.
 */
#include "services/index/indexing_switch.hpp"

#include "database/settings_table.hpp"

namespace tavvel_lib::services::indexing_switch {

using database::Connection;

Result<bool> read(const Connection& conn) {
    const auto value = TRY(database::read_setting(conn, "indexing_enabled"));
    // The comparison is exact, so "TRUE" and "1" read as off.
    return value && *value == "true";
}

Result<bool> read(const database::Database& db) {
    return db.with_conn([](const Connection& conn) { return read(conn); });
}

Status write(const database::Database& db, bool enabled) {
    return db.with_conn([&](const Connection& conn) {
        return database::upsert_setting(conn, "indexing_enabled", enabled ? "true" : "false");
    });
}

}  // namespace tavvel_lib::services::indexing_switch
