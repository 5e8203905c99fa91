/*
 * Removes the index data of one document in two separate steps, first the embeddings and then the
 * chunks with the index row; a failure of the first is logged and does not stop the second.
 */
#include "services/index/ephemeral_index.hpp"

#include "database/document_rows.hpp"
#include "services/index/vector_rows.hpp"
#include "util/log.hpp"

namespace tavvel_lib::services::embed_on_open {

void rollback_ephemeral_index(const database::Database& db, std::string_view document_id) {
    if (auto st = chunk_embeddings::remove_document_embeddings(db, document_id); !st) {
        log::warn("[EmbedOnOpen] rollback: removing embeddings failed: {}", st.error().message());
    }
    auto removed = db.with_conn([&](const database::Connection& conn) -> Status {
        // Chunks go before the row: if this fails, TRY returns and the row is not removed ahead of
        // its chunks.
        TRY(conn.execute("DELETE FROM chunks WHERE document_id = ?1", document_id));
        TRY(database::document_rows::remove(conn, document_id));
        return ok();
    });
    if (!removed) {
        log::warn("[EmbedOnOpen] rollback: removing chunks/index row failed: {}",
                  removed.error().message());
    }
}

}  // namespace tavvel_lib::services::embed_on_open
