/*
 * Embeds the stored chunks of one document and reads or corrects its embedding state. The
 * embedding path goes from model to provider to chunk ids to embed_chunks, and ends with a recount
 * of the index statistics. The other functions are single database statements that work from the
 * chunks and chunk_embeddings rows or set the document's status; embedding here does not itself
 * set that status.
 */
#include "services/index/document_embedding.hpp"

#include <vector>

#include "database/document_rows.hpp"
#include "services/index/chunk_store.hpp"
#include "services/index/index_stats.hpp"
#include "services/index/provider_factory.hpp"
#include "shell/app.hpp"
#include "util/log.hpp"

namespace tavvel_lib::services::chunk_embeddings {

using database::Connection;
using database::Database;

Result<std::size_t> embed_document_chunks(const shell::App& app, Database& db,
                                          std::string_view document_id,
                                          const std::optional<std::string>& model_name) {
    database::models::EmbeddingModel model;
    if (model_name)
        model = TRY(get_model_by_name(db, *model_name));
    else
        model = TRY(get_default_model(db));
    auto provider = TRY(embedding_providers::create_provider(app, model.name));
    const auto ids = TRY(db.with_conn([&](const Connection& conn) {
        return conn.query_map(
            "SELECT id FROM chunks WHERE document_id = ?1",
            [](const database::Row& row) { return row.get<int64_t>(0); }, document_id);
    }));
    if (ids.empty()) return std::size_t{0};
    const std::size_t count = TRY(embed_chunks(db, ids, *provider, model.id));
    // When no vector was stored, the counters have nothing new to take in and the recount is
    // skipped.
    if (count > 0) {
        TRY(db.with_conn(
            [](const Connection& conn) { return indexing_stats::recalculate_with_conn(conn); }));
    }
    return count;
}

Result<bool> is_document_embedded(const Database& db, std::string_view document_id) {
    const auto count = TRY(db.with_conn([&](const Connection& conn) {
        return conn.query_value<int64_t>(
            "SELECT COUNT(*) FROM chunk_embeddings ce JOIN chunks c ON ce.chunk_id = c.id "
            "WHERE c.document_id = ?1",
            document_id);
    }));
    return count > 0;
}

Status mark_document_embedded(const Database& db, std::string_view document_id) {
    TRY(db.with_conn([&](const Connection& conn) {
        return database::document_rows::mark_embedded(conn, document_id);
    }));
    return ok();
}

Result<int64_t> repair_embed_status(const Database& db) {
    // Whole: no chunk of the document is without a vector row (of any model).
    return db.with_conn([](const Connection& conn) {
        // The LEFT JOIN gives a chunk one row per vector, or one row with a null chunk_id when it
        // has none, and COUNT(DISTINCT) ignores nulls. With three chunks, one embedded under two
        // models, one under one and one not at all, there are four rows but the counts are 3 and
        // 2, so the document is not marked. The IS NULL test is needed because a null status
        // compared with != is not true in SQL.
        return conn.execute(
            "UPDATE document_index SET embed_status = 'embedded' "
            "WHERE (embed_status IS NULL OR embed_status != 'embedded') AND id IN ("
            "SELECT c.document_id FROM chunks c LEFT JOIN chunk_embeddings ce "
            "ON ce.chunk_id = c.id GROUP BY c.document_id "
            "HAVING COUNT(DISTINCT c.id) = COUNT(DISTINCT ce.chunk_id))");
    });
}

}  // namespace tavvel_lib::services::chunk_embeddings
