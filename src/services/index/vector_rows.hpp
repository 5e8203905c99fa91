#pragma once
// The vector side of chunk rows: which vec0 table is active, and deleting the vectors of
// chunks. SQLite reuses the ids of deleted rows and the vec0 tables are keyed by chunk id,
// so a chunk row is never deleted while a vector under its id may remain: every delete of
// chunk rows removes their vectors first, on the same connection and in the caller's
// transaction.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::embedding_providers {

// The `active_vec_table` setting when it is a valid vec0 table name; else (logging a
// warning for an invalid value) "vec_chunks_" and the default model's dimensions.
Result<std::string> active_vec_table(const database::Connection& conn);
Result<std::string> active_vec_table(const database::Database& db);

}  // namespace tavvel_lib::services::embedding_providers

namespace tavvel_lib::services::chunk_embeddings {

// Removes the vectors and `chunk_embeddings` rows of `chunk_ids` from every vec0 table that
// `chunk_embeddings` names for them and from the active table. A table that does not exist
// holds no vectors and is skipped; any other failure is the result.
Status remove_chunk_vectors(const database::Connection& conn,
                            const std::vector<int64_t>& chunk_ids);

// The same for every chunk of a document; the chunks themselves stay.
Status remove_document_embeddings(const database::Connection& conn, std::string_view document_id);
Status remove_document_embeddings(const database::Database& db, std::string_view document_id);

// The vectors first, then "DELETE FROM chunks WHERE document_id = ?1".
Status delete_document_chunks(const database::Connection& conn, std::string_view document_id);

}  // namespace tavvel_lib::services::chunk_embeddings
