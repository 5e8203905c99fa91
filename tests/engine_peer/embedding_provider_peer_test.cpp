// The embedding provider, the chunk store and the search against the real llama-server in
// embedding mode on the tiny encoder: batches come back in the order of their texts, the
// stored bytes are the server's vectors, and the nearest chunks are those a brute-force cosine
// over the stored vectors finds.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/database.hpp"
#include "services/index/chunk_store.hpp"
#include "services/index/embedding_provider.hpp"
#include "services/index/vector_search.hpp"
#include "support/database_support.hpp"
#include "support/document_rows.hpp"
#include "support/embedding_mock.hpp"
#include "support/llama_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_model.hpp"

namespace tavvel_test {
namespace {

namespace ep = tavvel_lib::services::embedding_providers;
namespace ce = tavvel_lib::services::chunk_embeddings;
namespace search = tavvel_lib::services::search;
using tavvel_lib::Result;
using tavvel_lib::database::Connection;

// The table made in the search test repeats this number in its name and in FLOAT[32]; all three
// have to agree.
constexpr std::size_t kDims = 32;  // the tiny encoder's embedding length
const std::string kKey = "peer-test-key-0123456789abcdef";

// Makes 40 distinct texts. The three word positions repeat after 11 steps, so the number at the
// end keeps texts apart: 0 gives "contract liability payment number 0" and 11 gives the same words
// with "number 11".
std::vector<std::string> texts() {
    const char* words[] = {"contract", "payment", "notice",   "liability", "term", "party",
                           "clause",   "invoice", "delivery", "warranty",  "court"};
    std::vector<std::string> out;
    for (int i = 0; i < 40; ++i) {
        out.push_back(std::string(words[i % 11]) + " " + words[(i * 7 + 3) % 11] + " " +
                      words[(i * 5 + 1) % 11] + " number " + std::to_string(i));
    }
    return out;
}

// Starts a server for each test and points a LlamaCppEmbedder at it through a fixed endpoint, so
// the embedder is tested without the engine that would otherwise launch and own the server.
class EmbeddingPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        TAVVEL_REQUIRE_LLAMA_SERVER();
        const auto model = write_tiny_bert_model(tmp_.path());
        ASSERT_FALSE(model.empty());
        LlamaServerOptions options;
        options.model = model;
        options.api_key = kKey;
        options.context_size = 512;
        // With mean pooling a text has to fit into one physical batch, so both batch sizes are set
        // to the context size of 512.
        options.extra_args = {"--embeddings", "--pooling", "mean", "-b", "512", "-ub", "512"};
        auto started = LlamaServer::start(options);
        ASSERT_TRUE(started) << started.error().full_message();
        server_ = std::move(*started);
        engine_ = std::make_shared<FixedEndpointSource>(
            tavvel_lib::engine::sidecar::SidecarEndpoint{server_->base_url(), kKey});
        embedder_ = std::make_unique<ep::LlamaCppEmbedder>("tiny-bge-embed", std::nullopt,
                                                           std::nullopt, engine_);
    }

    // Declared first and so destroyed last: the server still has its model folder while it is
    // being stopped.
    TempDir tmp_{"tavvel-embed-peer"};
    std::unique_ptr<LlamaServer> server_;
    std::shared_ptr<FixedEndpointSource> engine_;
    std::unique_ptr<ep::LlamaCppEmbedder> embedder_;
};

// Embeds all the texts in one call and then each one alone. A batch returned in the wrong order
// would match in size but not in these distances.
TEST_F(EmbeddingPeer, ABatchAnswersEachTextsOwnVectorInOrder) {
    const auto all = texts();
    auto batch = embedder_->embed_batch(all);
    ASSERT_TRUE(batch) << batch.error().full_message();
    // Has to hold before the loop, which indexes the batch by the position of the text.
    ASSERT_EQ(batch->size(), all.size());
    // The neighbour check wraps around, so text 39 is compared with text 0.
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(all[i]);
        ASSERT_EQ((*batch)[i].size(), kDims);
        auto alone = embedder_->embed(all[i]);
        ASSERT_TRUE(alone) << alone.error().full_message();
        // A tolerance, not equality, since the same text computed in another batch can differ in
        // the last bits of its floats.
        EXPECT_LT(cosine_distance((*batch)[i], *alone), 1e-4);
        // And it is not its neighbour's.
        EXPECT_GT(cosine_distance((*batch)[i], (*batch)[(i + 1) % all.size()]), 1e-4);
    }

    // Same server and model name, but an endpoint with a key the server was not started with.
    ep::LlamaCppEmbedder stranger(
        "tiny-bge-embed", std::nullopt, std::nullopt,
        std::make_shared<FixedEndpointSource>(
            tavvel_lib::engine::sidecar::SidecarEndpoint{server_->base_url(), "not-the-key"}));
    auto refused = stranger.embed("hello");
    ASSERT_FALSE(refused);
    // The embedder turns the refusal into a sentence for the user; the status code does not show
    // in it.
    EXPECT_EQ(refused.error().message(),
              "The local AI engine rejected the request. Restart Tavvel.");
}

// Fills a vector table through embed_chunks, checks what was stored, then compares the search with
// a plain scan over the same vectors. ids, all and vectors run in step: position i is one chunk in
// all three.
TEST_F(EmbeddingPeer, StoredVectorsAreSearchedNearestFirst) {
    auto db = db::open_database(tmp_ / "tavvel.db");
    auto exec = [&](const std::string& sql) {
        auto r = db->with_conn([&](const Connection& c) { return c.execute_batch(sql); });
        ASSERT_TRUE(r) << r.error().message();
    };
    // The search finds its table through the active_vec_table setting. That statement is an UPDATE
    // and so relies on the row being in the new database already, while indexing_enabled is
    // inserted or replaced.
    exec(
        "CREATE VIRTUAL TABLE vec_chunks_32 USING vec0(chunk_id INTEGER PRIMARY KEY, "
        "embedding FLOAT[32] distance_metric=cosine);"
        "UPDATE settings SET value = 'vec_chunks_32' WHERE key = 'active_vec_table';"
        "INSERT OR REPLACE INTO settings (key, value) VALUES ('indexing_enabled', 'true');");
    // Both documents must exist before the chunks below name them.
    tavvel_test::rows::seed_rows(*db, {{"doc_a", "/w/a.md", "a.md", "h", "2024-01-01", "A"},
                                       {"doc_b", "/w/b.md", "b.md", "h", "2024-01-01", "B"}});
    const auto all = texts();
    std::vector<int64_t> ids;
    for (std::size_t i = 0; i < all.size(); ++i) {
        auto id = db->with_conn([&](const Connection& c) -> Result<int64_t> {
            // Even positions go to doc_a and odd ones to doc_b, so results have to be drawn from
            // more than one document.
            TRY(
                c.execute("INSERT INTO chunks (document_id, chunk_index, content, content_hash) "
                          "VALUES (?1, ?2, ?3, 'h')",
                          i % 2 ? "doc_b" : "doc_a", int64_t(i), all[i]));
            // The last row id belongs to the connection, so it is read in the same with_conn call
            // as the insert.
            return c.last_insert_rowid();
        });
        ASSERT_TRUE(id);
        ids.push_back(*id);
    }
    auto stored = ce::embed_chunks(*db, ids, *embedder_, 1);
    ASSERT_TRUE(stored) << stored.error().full_message();
    ASSERT_EQ(*stored, all.size());

    // The stored bytes, read back as little-endian floats, are the server's vectors.
    std::vector<std::vector<float>> vectors;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto blob = db->with_conn([&](const Connection& c) {
            return c.query_value<tavvel_lib::database::Blob>(
                "SELECT embedding FROM vec_chunks_32 WHERE chunk_id = ?1", ids[i]);
        });
        ASSERT_TRUE(blob);
        auto v = ce::decode_vector(*blob);
        ASSERT_TRUE(v);
        // A new request to the server, so the stored bytes are held against its own answer and not
        // against a value kept by embed_chunks.
        auto fresh = embedder_->embed(all[i]);
        ASSERT_TRUE(fresh);
        EXPECT_LT(cosine_distance(*v, *fresh), 1e-4) << all[i];
        vectors.push_back(*v);
    }

    // The first, a middle and the last chunk; 0 belongs to doc_a, 17 and 39 to doc_b.
    for (std::size_t pick : {0u, 17u, 39u}) {
        SCOPED_TRACE(all[pick]);
        auto query = embedder_->embed(all[pick]);
        ASSERT_TRUE(query);
        // The distance comes first in the pair, so the sort ranks by distance and uses the id only
        // to break ties.
        std::vector<std::pair<double, int64_t>> brute;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            brute.emplace_back(cosine_distance(*query, vectors[i]), ids[i]);
        }
        std::sort(brute.begin(), brute.end());
        // The search asks this callback for its provider and embeds the query text itself; it does
        // not receive the query vector computed above.
        auto response = search::search_chunks(
            *db,
            [&](const auto&) -> Result<std::unique_ptr<ep::EmbeddingProvider>> {
                return std::unique_ptr<ep::EmbeddingProvider>(
                    std::make_unique<ep::LlamaCppEmbedder>("tiny-bge-embed", std::nullopt,
                                                           std::nullopt, engine_));
            },
            all[pick], 10);
        ASSERT_TRUE(response) << response.error().full_message();
        ASSERT_EQ(response->status, "ok");
        ASSERT_FALSE(response->results.empty());
        // The query is the chunk's own text, so its distance is about 0 and its score about 1.
        EXPECT_EQ(response->results[0].chunk_id, ids[pick]);
        EXPECT_NEAR(response->results[0].score, 1.0, 1e-4);
        // Of the ten nearest, only chunks within distance 0.6, a score of 0.4 or more, are
        // expected: 0.55 counts and 0.65 does not. As brute is sorted, those counted are its first
        // entries.
        std::size_t expected = 0;
        for (std::size_t i = 0; i < 10 && i < brute.size(); ++i) {
            if (brute[i].first <= 0.6) ++expected;
        }
        ASSERT_EQ(response->results.size(), expected);
        for (std::size_t i = 0; i < expected; ++i) {
            // Scores are compared by rank and ids are not, so two chunks at almost the same
            // distance may change places. The clamp matters when rounding makes a distance
            // slightly negative, which would give a score above 1.
            EXPECT_NEAR(response->results[i].score, std::clamp(1.0 - brute[i].first, 0.0, 1.0),
                        1e-4)
                << i;
        }
    }
}

}  // namespace
}  // namespace tavvel_test
