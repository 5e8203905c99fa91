/*
 * Fills a database with synthetic documents, chunks and vectors for nearest-neighbour timing and
 * returns query vectors that match them. One seeded generator draws the cluster centres, then the
 * queries, then a vector for each chunk as its row is written. The order of these steps therefore
 * decides the data: asking for more queries also changes the stored vectors. Rows go in through
 * four statements prepared once and reused, and an error in a step returns through TRY before the
 * commit.
 */
#pragma once
// The stored corpus of the nearest-neighbour benchmarks: documents of clause chunks whose
// 1024-dimension vectors lie in clusters (so each query has real hits to join), written with
// their rows in one transaction, and queries drawn near the cluster centres.

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/database.hpp"
#include "services/index/chunk_store.hpp"

namespace tavvel_bench {

inline constexpr int kCorpusDims = 1024;
using Vector = std::vector<float>;

// `clusters` has to be above zero, as it is the divisor when queries and chunks pick their centre.
struct CorpusShape {
    int documents;
    int chunks_per_document;
    int clusters;
    int queries;
};

// Fills `db` (indexing switched on) and gives the queries.
inline tavvel_lib::Result<std::vector<Vector>> fill_clustered_corpus(
    tavvel_lib::database::Database& db, const CorpusShape& shape) {
    using tavvel_lib::database::Connection;
    std::mt19937 rng(4242);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    // Independent normal values give a direction that favours no axis; dividing by the length and
    // multiplying by `scale` then makes the vector that long.
    auto unit = [&](float scale) {
        Vector v(kCorpusDims);
        double norm = 0;
        for (float& x : v) {
            x = normal(rng);
            norm += double(x) * x;
        }
        for (float& x : v) x = static_cast<float>(x / std::sqrt(norm) * scale);
        return v;
    };
    std::vector<Vector> centres;
    for (int c = 0; c < shape.clusters; ++c) centres.push_back(unit(1.0f));
    // Adds an offset of length `spread` to the centre. Random directions in 1024 dimensions are
    // close to right angles, so a query (0.3) and a chunk (0.45) of one cluster lie about
    // sqrt(0.09 + 0.2025) = 0.54 apart, and those of two clusters about sqrt(2 + 0.2925) = 1.51.
    auto near = [&](const Vector& centre, float spread) {
        Vector v = unit(spread);
        for (int d = 0; d < kCorpusDims; ++d) v[d] += centre[d];
        return v;
    };
    std::vector<Vector> queries;
    // With 100 clusters the step of 37 visits centres 0, 37, 74, 11 and so on, and no centre
    // repeats within 100 queries.
    for (int q = 0; q < shape.queries; ++q)
        queries.push_back(near(centres[(q * 37) % shape.clusters], 0.3f));

    TRY(db.with_conn_mut([&](Connection& conn) -> tavvel_lib::Status {
        auto tx = TRY(tavvel_lib::database::Transaction::begin(conn));
        TRY(conn.execute_batch(
            "INSERT OR REPLACE INTO settings (key, value) VALUES ('indexing_enabled', 'true')"));
        auto doc = TRY(
            conn.prepare("INSERT INTO document_index (id, file_path, file_name, file_hash, "
                         "file_modified_at, title) VALUES (?1, ?2, ?3, 'h', '2024-01-01', ?4)"));
        auto chunk = TRY(conn.prepare(
            "INSERT INTO chunks (id, document_id, chunk_index, content, content_hash, "
            "section_path, start_offset, end_offset) VALUES (?1, ?2, ?3, ?4, 'h', ?5, 0, 400)"));
        auto vec =
            TRY(conn.prepare("INSERT INTO vec_chunks_1024 (chunk_id, embedding) VALUES (?1, ?2)"));
        auto record =
            TRY(conn.prepare("INSERT INTO chunk_embeddings (chunk_id, model_id, vec_table) "
                             "VALUES (?1, 1, 'vec_chunks_1024')"));
        for (int d = 0; d < shape.documents; ++d) {
            const std::string id = fmt::format("doc_{:012x}", d);
            doc.reset();
            TRY(doc.bind_all(id, fmt::format("/w/client-{}/matter-{}.md", d % 20, d),
                             fmt::format("matter-{}.md", d), fmt::format("Matter {}", d)));
            TRY(doc.execute());
            for (int i = 0; i < shape.chunks_per_document; ++i) {
                // Ids run on from 1 without gaps: with 100 chunks per document, d = 2 and i = 5
                // give 206. The product is formed in 64 bits.
                const int64_t chunk_id = int64_t(d) * shape.chunks_per_document + i + 1;
                chunk.reset();
                TRY(chunk.bind_all(chunk_id, id, int64_t(i),
                                   fmt::format("Clause {} of matter {}: the parties agree that "
                                               "notice is given in writing within thirty days.",
                                               i, d),
                                   fmt::format("Matter {} > Part {}", d, i / 10)));
                TRY(chunk.execute());
                // 7919 shares no factor with 100, so with 100 clusters and 100 chunks per document
                // each document has one chunk in each cluster, and the close neighbours of a query
                // come from different documents.
                const auto blob = tavvel_lib::services::chunk_embeddings::encode_vector(
                    near(centres[(chunk_id * 7919) % shape.clusters], 0.45f));
                vec.reset();
                TRY(vec.bind(1, chunk_id));
                TRY(vec.bind(2, tavvel_lib::database::BlobView(blob)));
                TRY(vec.execute());
                record.reset();
                TRY(record.bind(1, chunk_id));
                TRY(record.execute());
            }
        }
        return tx.commit();
    }));
    return queries;
}

}  // namespace tavvel_bench
