#pragma once
// Embedding one document's stored chunks on request, outside the indexing queue, and the
// small reads and repairs of a document's embedding state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/database.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::shell {
class App;
}

namespace tavvel_lib::services::chunk_embeddings {

// Embeds every stored chunk of the document with the named model (the default model when
// none) through the app's engine, then recounts the index counters. The provider is built
// first, so a model that is not installed fails even for a document without chunks; such
// a document gives 0 without a request. Vectors stored before a failure stay stored.
Result<std::size_t> embed_document_chunks(const shell::App& app, database::Database& db,
                                          std::string_view document_id,
                                          const std::optional<std::string>& model_name);

// True when any chunk of the document has a vector of any model.
Result<bool> is_document_embedded(const database::Database& db, std::string_view document_id);

// Sets the document's `embed_status` to 'embedded'.
Status mark_document_embedded(const database::Database& db, std::string_view document_id);

// Marks 'embedded' every document that has chunks, each of them with a vector, and is not
// marked yet. Gives how many rows changed.
Result<int64_t> repair_embed_status(const database::Database& db);

}  // namespace tavvel_lib::services::chunk_embeddings
