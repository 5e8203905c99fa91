#pragma once
// Stored chunks to stored vectors: the text embedded for a chunk, the byte form of a vector
// (32-bit floats, little-endian), the transaction that writes one batch, the embedding
// models by default flag or name, and the per-document embedding statistics.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.hpp"
#include "database/models.hpp"
#include "services/index/embedding_provider.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::chunk_embeddings {

// The components in order, each as 4 bytes of an IEEE-754 single in little-endian order.
database::Blob encode_vector(std::span<const float> vector);
// The inverse; a length that is not a multiple of 4 is an error.
Result<std::vector<float>> decode_vector(std::span<const uint8_t> bytes);

// The dimension of a vec0 table from its name ("vec_chunks_1024" gives 1024).
Result<int64_t> vec_table_dimensions(std::string_view table);

// "No default embedding model: " + the database message.
Result<database::models::EmbeddingModel> get_default_model(const database::Connection& conn);
Result<database::models::EmbeddingModel> get_default_model(const database::Database& db);
// "Model not found: " + the database message.
Result<database::models::EmbeddingModel> get_model_by_name(const database::Database& db,
                                                           std::string_view name);

// "[Section: path] content" (or the content alone without a path), lower-cased with the
// full Unicode mapping.
std::string prepare_for_embedding(std::string_view content,
                                  const std::optional<std::string>& section_path);

// Embeds the chunks that still exist among `chunk_ids` and stores their vectors in the
// active table under `model_id`, in batches of 32: one provider call without the database
// lock, then one transaction. A batch whose answer does not hold one vector of the table's
// dimension per chunk stores nothing and fails the call; batches stored before stay.
// Gives back the number of chunks embedded.
Result<std::size_t> embed_chunks(database::Database& db, const std::vector<int64_t>& chunk_ids,
                                 embedding_providers::EmbeddingProvider& provider,
                                 int64_t model_id);

// A chunk's id and the text embedded for it.
struct ChunkText {
    int64_t chunk_id = 0;
    std::string text;
};

// The texts of the chunks that still exist among `chunk_ids`, in the order embed_chunks
// sends them.
Result<std::vector<ChunkText>> chunk_texts(const database::Database& db,
                                           const std::vector<int64_t>& chunk_ids);

// Vectors embedded before for a batch of chunk texts, one per text in order; none when any
// is missing, and the provider is asked.
using ReadyVectors = std::function<std::optional<std::vector<embedding_providers::Vector>>(
    std::span<const ChunkText> batch)>;

// embed_chunks, taking each batch's vectors from `ready` when it has them all.
Result<std::size_t> embed_chunks(database::Database& db, const std::vector<int64_t>& chunk_ids,
                                 embedding_providers::EmbeddingProvider& provider, int64_t model_id,
                                 const ReadyVectors& ready);

struct DocumentEmbeddingStats {
    std::string document_id;
    int64_t total_chunks = 0;
    int64_t embedded_chunks = 0;
    std::vector<std::string> models_used;
};
void to_json(Json& j, const DocumentEmbeddingStats& s);

Result<DocumentEmbeddingStats> get_document_embedding_stats(const database::Database& db,
                                                            std::string_view document_id);

}  // namespace tavvel_lib::services::chunk_embeddings
