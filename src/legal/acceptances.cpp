/*
 * Each function runs one parameterised statement on the connection with_conn lends it, and the
 * current version is worked out from the stored rows on every call.
 */
#include "legal/acceptances.hpp"

namespace tavvel_lib::legal::acceptances {

using database::Connection;
using database::Database;

Status record(const Database& db, const Acceptance& a) {
    return db.with_conn([&](const Connection& conn) -> Status {
        // Values bind by position, so the arguments must keep the order of the column list;
        // withdrawn_at is left to its column default.
        TRY(conn.execute(
            "INSERT INTO acceptances (document_id, document_version, accepted_at, locale, "
            "app_version, os_platform, device_id_hash, acceptance_method) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
            a.document_id, a.document_version, a.accepted_at, a.locale, a.app_version,
            a.os_platform, a.device_id_hash, a.acceptance_method));
        return ok();
    });
}

Result<std::optional<std::string>> accepted_version(const Database& db,
                                                    std::string_view document_id) {
    return db.with_conn([&](const Connection& conn) {
        // Withdrawn rows drop out before the sort: with 1.0 standing and a later 2.0 withdrawn,
        // the result is 1.0.
        return conn.query_optional<std::string>(
            "SELECT document_version FROM acceptances WHERE document_id = ?1 AND "
            "withdrawn_at IS NULL ORDER BY accepted_at DESC, id DESC LIMIT 1",
            document_id);
    });
}

}  // namespace tavvel_lib::legal::acceptances
