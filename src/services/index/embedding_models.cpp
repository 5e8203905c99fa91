/*
 * Reads and changes the rows of the embedding_models table: it lists the usable models, finds and
 * moves the default flag, and records an installed model. The list joins two sources, the
 * is_available flag and the model folder on disk, and a model must pass both. Moving the default
 * takes two updates, so set_default_model wraps mark_default_model in a transaction of its own,
 * while a caller already inside one uses mark_default_model directly.
 */
#include "services/index/embedding_models.hpp"

#include <string>

#include "database/in_transaction.hpp"
#include "services/index/provider_factory.hpp"

namespace tavvel_lib::services::embedding_models {

using database::Connection;
using database::Database;
using database::models::EmbeddingModel;

Result<std::vector<EmbeddingModel>> available_models(const Database& db,
                                                     const std::filesystem::path& models) {
    auto rows = TRY(db.with_conn([](const Connection& conn) {
        return conn.query_map("SELECT " + EmbeddingModel::columns() +
                                  " FROM embedding_models WHERE is_available = 1 "
                                  "ORDER BY is_default DESC, name ASC",
                              &EmbeddingModel::from_row);
    }));
    // The folder is read with the connection released.
    std::erase_if(rows, [&](const EmbeddingModel& m) {
        return !embedding_providers::is_embedding_model_installed(models, m.name);
    });
    return rows;
}

Result<EmbeddingModel> default_model(const Database& db) {
    return db.with_conn([](const Connection& conn) -> Result<EmbeddingModel> {
        auto stmt = TRY(conn.prepare("SELECT " + EmbeddingModel::columns() +
                                     " FROM embedding_models WHERE is_default = 1"));
        if (!TRY(stmt.step())) return fail(std::string(Connection::kNoRows));
        return EmbeddingModel::from_row(stmt.row());
    });
}

Status mark_default_model(const Connection& conn, std::string_view name) {
    // Must come before the updates: with an unknown name the first would clear the old default and
    // the second match no row, leaving no default at all.
    const bool known = TRY(conn.query_value<bool>(
        "SELECT EXISTS(SELECT 1 FROM embedding_models WHERE name = ?1)", name));
    if (!known) return fail("Model not found: " + std::string(name));
    TRY(conn.execute("UPDATE embedding_models SET is_default = 0"));
    TRY(conn.execute("UPDATE embedding_models SET is_default = 1 WHERE name = ?1", name));
    return ok();
}

Status set_default_model(Database& db, std::string_view name) {
    // Immediate takes the write lock at the start, so no other writer can slip in between the name
    // lookup and the updates.
    return database::in_transaction(db, database::Transaction::Behavior::Immediate,
                                    [&](Connection& conn) -> Status {
                                        TRY(mark_default_model(conn, name));
                                        return ok();
                                    });
}

Status register_installed(const Database& db, std::string_view name, int64_t dimensions) {
    return db.with_conn([&](const Connection& conn) -> Status {
        // `excluded` is the row the insert proposed: registering 768 dimensions over a row with
        // 384 leaves 768.
        TRY(conn.execute(
            "INSERT INTO embedding_models (name, provider, dimensions, is_default, is_available) "
            "VALUES (?1, 'llamacpp', ?2, 0, 1) "
            "ON CONFLICT(name) DO UPDATE SET dimensions = excluded.dimensions, is_available = 1",
            name, dimensions));
        return ok();
    });
}

}  // namespace tavvel_lib::services::embedding_models
