/*
 * Names the vec0 table in use and removes the vectors of chunks before their rows can go. Deletion
 * works in stages: a document is turned into its chunk ids, the ids into the tables that hold
 * their vectors, and each table is then cleared in batches. The functions that take a Connection
 * open no transaction of their own, so after a failure midway the earlier deletes stand unless the
 * caller's transaction rolls them back.
 */
#include "services/index/vector_rows.hpp"

#include <algorithm>

#include "database/vec_tables.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::services::embedding_providers {

using database::Connection;

Result<std::string> active_vec_table(const Connection& conn) {
    // The outer optional is empty when the settings row is absent, the inner one when its value is
    // NULL; both cases fall through to the default model.
    auto value = TRY(conn.query_optional<std::optional<std::string>>(
        "SELECT value FROM settings WHERE key = 'active_vec_table'"));
    if (value && *value) {
        // Callers splice this name into SQL text, since a table name cannot be a bound parameter,
        // so a stored value is returned only once it passes the name check.
        if (database::is_vec_table_name(**value)) return **value;
        log::warn(
            "settings.active_vec_table has invalid value {} — ignoring, deriving from "
            "default model",
            util::debug_quoted(**value));
    }
    // A default model of 768 dimensions, for example, leads to vec_chunks_768.
    const auto dims = TRY(
        conn.query_value<int32_t>("SELECT dimensions FROM embedding_models WHERE is_default = 1"));
    return database::vec_table_name(dims);
}

Result<std::string> active_vec_table(const database::Database& db) {
    return db.with_conn([](const Connection& conn) { return active_vec_table(conn); });
}

}  // namespace tavvel_lib::services::embedding_providers

namespace tavvel_lib::services::chunk_embeddings {

using database::Connection;

namespace {

// Statements carry at most this many ids, well under SQLite's parameter limit.
constexpr std::size_t kIdsPerStatement = 500;

Result<bool> table_exists(const Connection& conn, const std::string& name) {
    auto found = TRY(conn.query_optional<int64_t>(
        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", name));
    return found.has_value();
}

// Works through the ids in slices: 1200 ids make three statements, of 500, 500 and 200. The table
// name goes into the SQL as it stands, so callers pass a checked name or a literal.
Status delete_ids(const Connection& conn, const std::string& table,
                  const std::vector<int64_t>& ids) {
    for (std::size_t from = 0; from < ids.size(); from += kIdsPerStatement) {
        const std::size_t count = std::min(kIdsPerStatement, ids.size() - from);
        std::string placeholders;
        for (std::size_t i = 0; i < count; ++i) placeholders += i ? ",?" : "?";
        auto stmt =
            TRY(conn.prepare("DELETE FROM " + table + " WHERE chunk_id IN (" + placeholders + ")"));
        // SQLite numbers parameters from 1, hence i + 1 against the zero-based slice.
        for (std::size_t i = 0; i < count; ++i) TRY(stmt.bind(int(i + 1), ids[from + i]));
        TRY(stmt.execute());
    }
    return ok();
}

}  // namespace

// chunk_embeddings is the record of which table holds a chunk's vector, so it is read first and
// its own rows go last; without them, vectors outside the active table could no longer be found
// from the ids.
Status remove_chunk_vectors(const Connection& conn, const std::vector<int64_t>& chunk_ids) {
    if (chunk_ids.empty()) return ok();
    std::vector<std::string> tables;
    for (std::size_t from = 0; from < chunk_ids.size(); from += kIdsPerStatement) {
        const std::size_t count = std::min(kIdsPerStatement, chunk_ids.size() - from);
        std::string placeholders;
        for (std::size_t i = 0; i < count; ++i) placeholders += i ? ",?" : "?";
        auto stmt =
            TRY(conn.prepare("SELECT DISTINCT vec_table FROM chunk_embeddings WHERE chunk_id IN (" +
                             placeholders + ")"));
        for (std::size_t i = 0; i < count; ++i) TRY(stmt.bind(int(i + 1), chunk_ids[from + i]));
        TRY(stmt.for_each([&](const database::Row& row) -> Status {
            auto name = TRY(row.get<std::string>(0));
            // DISTINCT holds only within one batch, so a table named by two batches is caught
            // here.
            if (std::find(tables.begin(), tables.end(), name) == tables.end())
                tables.push_back(std::move(name));
            return ok();
        }));
    }
    // The active table is added even when no row names it, which also reaches vectors stored there
    // without a chunk_embeddings row.
    if (auto active = embedding_providers::active_vec_table(conn)) {
        if (std::find(tables.begin(), tables.end(), *active) == tables.end())
            tables.push_back(std::move(*active));
    }
    for (const std::string& table : tables) {
        if (!database::is_vec_table_name(table)) {
            log::warn("remove_document_embeddings: skipping invalid vec table name {}",
                      util::debug_quoted(table));
            continue;
        }
        // Preparing a DELETE on a missing table would fail and end the whole removal, hence the
        // check beforehand.
        if (!TRY(table_exists(conn, table))) continue;
        TRY(delete_ids(conn, table, chunk_ids));
    }
    return delete_ids(conn, "chunk_embeddings", chunk_ids);
}

Status remove_document_embeddings(const Connection& conn, std::string_view document_id) {
    auto ids = TRY(conn.query_map(
        "SELECT id FROM chunks WHERE document_id = ?1",
        [](const database::Row& row) { return row.get<int64_t>(0); }, document_id));
    return remove_chunk_vectors(conn, ids);
}

Status remove_document_embeddings(const database::Database& db, std::string_view document_id) {
    return db.with_conn(
        [&](const Connection& conn) { return remove_document_embeddings(conn, document_id); });
}

Status delete_document_chunks(const Connection& conn, std::string_view document_id) {
    // Must come before the DELETE: the ids are read from chunks, so afterwards none would be found
    // and the vectors would stay behind for a later chunk that reuses an id.
    TRY(remove_document_embeddings(conn, document_id));
    TRY(conn.execute("DELETE FROM chunks WHERE document_id = ?1", document_id));
    return ok();
}

}  // namespace tavvel_lib::services::chunk_embeddings
