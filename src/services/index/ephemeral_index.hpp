#pragma once
// Dropping the index data of an ephemeral document (a draft or a file outside the indexed
// workspace): its vectors and chunk_embeddings rows, its chunks and its document_index row.

#include <string_view>

#include "database/database.hpp"

namespace tavvel_lib::services::embed_on_open {

// Removes the embeddings, then the chunks and the row; each failure is logged and the rest
// still runs. Never fails.
void rollback_ephemeral_index(const database::Database& db, std::string_view document_id);

}  // namespace tavvel_lib::services::embed_on_open
