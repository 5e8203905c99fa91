#pragma once
// Semantic search over the chunk vectors: the query is embedded by the default model's
// provider, the nearest vectors are asked of the active vec0 table, hits beyond the distance
// cut are dropped, and the rest are joined with their chunk and document rows. Only reads.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.hpp"
#include "database/models.hpp"
#include "services/index/embedding_provider.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::search {

// A hit survives at a cosine distance of at most this; its score is 1 - distance.
inline constexpr float kDistanceCut = 0.6f;
// Similar chunks survive at a score of at least this (1 - 0.6 in single precision), so both
// cuts admit the same distances.
inline constexpr float kScoreCut = 1.0f - kDistanceCut;
// The most neighbours the vector table answers for one query.
inline constexpr std::size_t kMaxNeighbours = 4096;

struct Hit {
    int64_t chunk_id = 0;
    float distance = 0;
    bool operator==(const Hit&) const = default;
};

// clamp(1 - distance, 0, 1) in single precision.
float score_of(float distance);

// Where a search looks; empty: the whole index.
struct SearchScope {
    std::optional<std::string> document_id;
    // Only documents at or below this folder. Paths are compared by their bytes, component
    // by component: /w/docs holds /w/docs/a.md but not /w/docs2/a.md nor /w/Docs/a.md.
    std::optional<std::string> folder;
};

// The `limit` nearest chunks to the lower-cased query within the scope, nearest first,
// without those beyond the distance cut. No vector table yet gives an empty list; a query
// that cannot be embedded, a table that cannot be named and a neighbour query that fails
// (a query vector of another dimension than the table's, say) are errors.
Result<std::vector<Hit>> vector_chunk_search(const database::Database& db, std::string_view query,
                                             embedding_providers::EmbeddingProvider& provider,
                                             std::size_t limit, const SearchScope& scope = {});

// The records of the hits' chunks ("vector" matches), best score first (stable), without
// playbook files and without chunks that no longer exist.
Result<std::vector<database::models::SearchResult>> enrich_chunk_results(
    const database::Database& db, const std::vector<int64_t>& chunk_ids,
    const std::vector<Hit>& hits);

// True when the document has a vector in the active table; false on every failure.
bool document_has_embeddings(const database::Database& db, std::string_view document_id);

// Builds the provider of an embedding model (the application's engine, or a test's).
using ProviderFactory =
    std::function<Result<std::unique_ptr<embedding_providers::EmbeddingProvider>>(
        const database::models::EmbeddingModel&)>;

// Chunks of other documents near the given chunk ("semantic" matches), nearest first, at
// most `limit` of them (the chunk itself takes one of the places).
Result<std::vector<database::models::SearchResult>> find_similar_chunks(
    const database::Database& db, const ProviderFactory& make_provider, int64_t chunk_id,
    std::size_t limit);

struct SearchResponse {
    std::vector<database::models::SearchResult> results;
    std::string status;  // "ok" or "service_unavailable"
};
void to_json(Json& j, const SearchResponse& r);

// The free-text search of the front end: an empty "ok" answer while indexing is off,
// "service_unavailable" when no model, provider or vector search can serve, and an error
// when the found chunks cannot be read.
Result<SearchResponse> search_chunks(const database::Database& db,
                                     const ProviderFactory& make_provider, std::string_view query,
                                     std::size_t limit, const SearchScope& scope = {});

}  // namespace tavvel_lib::services::search
