/*
 * Maps a bool to one settings row and back: both read overloads end in read_stored followed by
 * counts_as_on, the Database one through with_conn, and write stores one of two literals, of which
 * only "true" reads back as on.
 */
#include "database/indexing_switch.hpp"

#include "database/settings_table.hpp"

namespace tavvel_lib::database::indexing_switch {

Result<std::optional<std::string>> read_stored(const Connection& conn) {
    return read_setting(conn, kSettingKey);
}

bool counts_as_on(const std::optional<std::string>& stored) { return stored && *stored == "true"; }

Result<bool> read(const Connection& conn) { return counts_as_on(TRY(read_stored(conn))); }

Result<bool> read(const Database& db) {
    return db.with_conn([](const Connection& conn) { return read(conn); });
}

Status write(const Database& db, bool enabled) {
    return db.with_conn([&](const Connection& conn) {
        return upsert_setting(conn, kSettingKey, enabled ? "true" : "false");
    });
}

}  // namespace tavvel_lib::database::indexing_switch
