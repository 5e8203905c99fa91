// The chunk vector store: the byte form of a vector (checked by sqlite-vec itself), the text
// embedded for a chunk, batches and their transactions, answers that must not be stored,
// chunks that change while the engine works, the model lookups and the statistics.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/database.hpp"
#include "fake_provider.hpp"
#include "index_fixture.hpp"
#include "services/index/chunk_store.hpp"
#include "services/index/vector_rows.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace tavvel_test::index {
namespace {

namespace ce = tavvel_lib::services::chunk_embeddings;
using tavvel_lib::Json;
using tavvel_lib::database::Connection;

// The bytes are judged twice: against a list written out by hand, and by sqlite-vec after a real
// store. A round trip through encode_vector and decode_vector alone would also pass if both used
// the same wrong byte order.
TEST(ChunkStore, VectorsAreLittleEndianSinglesAsSqliteVecReadsThem) {
    const std::vector<float> v = {1.0f, -2.5f, 0.1f, 0.0f};
    const auto blob = ce::encode_vector(v);
    // 1.0 = 0x3F800000, -2.5 = 0xC0200000, 0.1 = 0x3DCCCCCD, least significant byte first.
    const std::vector<uint8_t> expected = {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0,
                                           0xCD, 0xCC, 0xCC, 0x3D, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(blob, expected);
    auto back = ce::decode_vector(blob);
    ASSERT_TRUE(back);
    // Exact equality is right here although 0.1 has no exact binary form: the rounding happened
    // when v was built, and encoding and decoding only move the same 32 bits.
    EXPECT_EQ(*back, v);
    // Seven bytes are one whole float and three bytes over. Decoding has to fail on the remainder,
    // not drop it and give back one number.
    auto odd = ce::decode_vector(std::vector<uint8_t>(7, 0));
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().message(), "A stored vector of 7 bytes is not a list of 32-bit floats.");

    // sqlite-vec, the outside judge, reads the same numbers out of the stored bytes.
    IndexFixture f;
    // The table width has to equal the length of v, since embed_chunks refuses vectors of another
    // dimension than the active table holds.
    f.use_vec_table(4);
    f.add_document("doc_a", "/w/a.md");
    const int64_t id = f.add_chunk("doc_a", 0, "Hello");
    FakeProvider provider(4);
    // The scripted answer ignores the texts and hands back v. One vector is enough because exactly
    // one chunk is asked for; a second chunk would make the answer one short and fail the batch.
    provider.on_batch = [&](std::size_t, const std::vector<std::string>&) {
        return tavvel_lib::Result<std::vector<FakeProvider::Vector>>(
            std::vector<FakeProvider::Vector>{v});
    };
    auto stored = ce::embed_chunks(f.db(), {id}, provider, 1);
    ASSERT_TRUE(stored) << stored.error().full_message();
    EXPECT_EQ(f.stored_blob("vec_chunks_4", id), expected);
    auto judged = f.db().with_conn([&](const Connection& c) {
        return c.query_value<std::string>(
            "SELECT vec_to_json(embedding) FROM vec_chunks_4 WHERE chunk_id = ?1", id);
    });
    ASSERT_TRUE(judged) << judged.error().message();
    const Json numbers = Json::parse(*judged);
    ASSERT_EQ(numbers.size(), 4u);
    // The numbers have been through decimal text in vec_to_json, so they are compared within a few
    // units in the last place, not bit for bit.
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_FLOAT_EQ(numbers[i].get<float>(), v[i]);
}

TEST(ChunkStore, TheEmbeddedTextIsTheSectionAndContentLowerCased) {
    struct Case {
        std::string content;
        std::optional<std::string> section;
        std::string text;
    };
    // A missing section and an empty one give the same text, without the "[section: ...]" prefix.
    // Lower-casing covers all of Unicode and may lengthen the text: the two bytes of "İ" become
    // "i" and a combining dot, three bytes. One string can need both small sigmas, as "σοφιας"
    // does at its start and end. Spaces and line feeds of the content stay as they are.
    const std::vector<Case> cases = {
        {"The Payment TERMS", "Contract > Fees", "[section: contract > fees] the payment terms"},
        {"Plain CONTENT", std::nullopt, "plain content"},
        {"Plain CONTENT", "", "plain content"},
        {"ΟΔΟΣ ΚΑΙ ΣΟΦΙΑΣ", std::nullopt, "οδος και σοφιας"},
        {"Zażółć GĘŚLĄ", "İstanbul", "[section: i̇stanbul] zażółć gęślą"},
        {"  keeps  spaces\n", std::nullopt, "  keeps  spaces\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(ce::prepare_for_embedding(c.content, c.section), c.text);
    }
    // Final sigma: a capital sigma at the end of a word takes the final form.
    EXPECT_EQ(ce::prepare_for_embedding("ΟΔΟΣ", std::nullopt), "οδος");
}

// Seventy chunks in a table of 16 dimensions. With batches of 32 that makes 32 + 32 + 6, so a run
// over all ids has two full batches and a partial one, and a failure in the second leaves work
// both before and after it.
class StoreFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        f.use_vec_table(16);
        f.add_document("doc_a", "/w/a.md");
        for (int i = 0; i < 70; ++i) {
            // ids[i] is the row id of chunk i, which lets a test rebuild the embedded text from
            // the position alone: chunk 4 is in "Part 1" and is embedded as "[section: part 1]
            // chunk 4".
            ids.push_back(f.add_chunk("doc_a", i, "Chunk " + std::to_string(i),
                                      "Part " + std::to_string(i % 3)));
        }
    }
    // A stored vector has a row in the vector table and a record in chunk_embeddings. The tests
    // count both after a call, because a batch that wrote only one of them would leave the two out
    // of step.
    int64_t vectors() { return f.count("SELECT COUNT(*) FROM vec_chunks_16"); }
    int64_t records() { return f.count("SELECT COUNT(*) FROM chunk_embeddings"); }

    IndexFixture f;
    std::vector<int64_t> ids;
    FakeProvider provider{16};
};

TEST_F(StoreFixture, StoresEachVectorUnderItsOwnChunkInBatchesOfThirtyTwo) {
    auto stored = ce::embed_chunks(f.db(), ids, provider, 1);
    ASSERT_TRUE(stored) << stored.error().full_message();
    EXPECT_EQ(*stored, 70u);
    ASSERT_EQ(provider.batches.size(), 3u);
    EXPECT_EQ(provider.batches[0].size(), 32u);
    EXPECT_EQ(provider.batches[1].size(), 32u);
    EXPECT_EQ(provider.batches[2].size(), 6u);
    EXPECT_EQ(vectors(), 70);
    EXPECT_EQ(records(), 70);
    // The model id is the last argument of embed_chunks and the table is the active one; both are
    // recorded with the chunk, which is what later removal and statistics go by.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunk_embeddings WHERE model_id = 1 AND "
                      "vec_table = 'vec_chunks_16'"),
              70);
    for (int i = 0; i < 70; ++i) {
        const std::string text =
            "[section: part " + std::to_string(i % 3) + "] chunk " + std::to_string(i);
        // The counts above would also hold if vectors were stored under the wrong chunks. Here the
        // expected vector is computed again from each chunk's own text, so a slip between batches
        // shows: ids[40] must hold the answer to item 8 of the second batch, counting from 0.
        EXPECT_EQ(f.stored_blob("vec_chunks_16", ids[i]), ce::encode_vector(text_vector(text, 16)))
            << i;
    }
    // Embedding again replaces: still one vector per chunk.
    ASSERT_TRUE(ce::embed_chunks(f.db(), ids, provider, 1));
    EXPECT_EQ(vectors(), 70);
    EXPECT_EQ(records(), 70);
}

// An answer is checked as a whole before anything of its batch is written, and each batch is
// committed on its own. A failure therefore keeps the batches before it, drops its own and ends
// the run.
TEST_F(StoreFixture, AnAnswerThatCannotBeStoredStoresNothingOfItsBatch) {
    using Vectors = std::vector<FakeProvider::Vector>;
    struct Case {
        const char* name;
        FakeProvider::BatchAnswer answer;
        std::string message;
        int64_t kept;  // vectors of the batches before
    };
    // Builds n valid vectors of the given width, so that each case is wrong in one respect only:
    // the number of vectors or their dimension.
    auto vectors_of = [](std::size_t n, std::size_t dims) {
        Vectors out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(text_vector(std::to_string(i), dims));
        return out;
    };
    const std::vector<Case> cases = {
        {"one vector short",
         [&](std::size_t, const std::vector<std::string>& t) {
             return tavvel_lib::Result<Vectors>(vectors_of(t.size() - 1, 16));
         },
         "Failed to generate embeddings", 0},
        {"one vector too many",
         [&](std::size_t, const std::vector<std::string>& t) {
             return tavvel_lib::Result<Vectors>(vectors_of(t.size() + 1, 16));
         },
         "Failed to generate embeddings", 0},
        {"another dimension",
         [&](std::size_t, const std::vector<std::string>& t) {
             // The number of vectors is right and only their width is wrong. This case has its own
             // message with both sizes, since the cause is a mismatch of model and table and not a
             // failed request.
             return tavvel_lib::Result<Vectors>(vectors_of(t.size(), 8));
         },
         "The embedding model gave back vectors of 8 dimensions, but the vector table "
         "vec_chunks_16 holds 16.",
         0},
        {"the second batch fails",
         [&](std::size_t call, const std::vector<std::string>& t) -> tavvel_lib::Result<Vectors> {
             // Calls are counted from 1, so call 2 is the batch of chunks 32 to 63. The 32 vectors
             // of call 1 stay; going on after the failure would store the last 6 too and give 38.
             if (call == 2) return tavvel_lib::fail("embedding sidecar error (500): down");
             return vectors_of(t.size(), 16);
         },
         "Failed to generate embeddings", 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database, so both tables are emptied first and the counts below
        // belong to the current case alone.
        f.exec("DELETE FROM vec_chunks_16; DELETE FROM chunk_embeddings;");
        FakeProvider scripted(16);
        scripted.on_batch = c.answer;
        auto stored = ce::embed_chunks(f.db(), ids, scripted, 1);
        ASSERT_FALSE(stored);
        // The whole message is compared, so the provider's own text, such as the 500 from the
        // sidecar, must not appear in message().
        EXPECT_EQ(stored.error().message(), c.message);
        EXPECT_EQ(vectors(), c.kept);
        EXPECT_EQ(records(), c.kept);
    }
}

TEST_F(StoreFixture, AChunkRewrittenOrDeletedWhileTheEngineWorksGetsNoVector) {
    // While the engine embeds, chunk synchronisation deletes one chunk and puts a new chunk
    // under the same id (SQLite hands out the largest id again), and rewrites another.
    const std::vector<int64_t> three = {ids[0], ids[1], ids[69]};
    // The callback runs after embed_chunks has read the chunk texts and before it stores the
    // answer, which is the window in which another writer can change the rows.
    provider.on_batch = [&](std::size_t, const std::vector<std::string>& texts) {
        f.exec("UPDATE chunks SET content = 'rewritten' WHERE id = " + std::to_string(ids[0]) +
               "; DELETE FROM chunks WHERE id = " + std::to_string(ids[69]) + ";");
        EXPECT_EQ(f.add_chunk("doc_a", 99, "a newer chunk"), ids[69]);
        std::vector<FakeProvider::Vector> out;
        // The answer itself is faultless: three vectors of the right width for the three texts
        // asked about. Only a comparison with the chunks as they are now can hold two of them
        // back.
        for (const auto& t : texts) out.push_back(text_vector(t, 16));
        return tavvel_lib::Result<std::vector<FakeProvider::Vector>>(out);
    };
    auto stored = ce::embed_chunks(f.db(), three, provider, 1);
    ASSERT_TRUE(stored) << stored.error().full_message();
    EXPECT_EQ(*stored, 1u);
    EXPECT_TRUE(f.stored_blob("vec_chunks_16", ids[0]).empty());
    EXPECT_FALSE(f.stored_blob("vec_chunks_16", ids[1]).empty());
    // A row with this id exists again, so checking that the id is still there would not be enough.
    // The vector belongs to the deleted text and would make the newer chunk match searches for
    // words it does not contain.
    EXPECT_TRUE(f.stored_blob("vec_chunks_16", ids[69]).empty());
    EXPECT_EQ(records(), 1);
}

TEST_F(StoreFixture, NothingToEmbedTouchesNeitherTheProviderNorTheTable) {
    auto none = ce::embed_chunks(f.db(), {}, provider, 1);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    // Only deleted chunks: the active table is not even asked for.
    f.exec(
        "DELETE FROM settings WHERE key = 'active_vec_table'; "
        "UPDATE embedding_models SET is_default = 0;");
    // These ids have no rows, and the settings that name the active table are gone. Success with 0
    // shows that the chunks are looked up first; asking for the table would have failed, as the
    // last call of this test does.
    auto gone = ce::embed_chunks(f.db(), {999'999, 999'998}, provider, 1);
    ASSERT_TRUE(gone) << gone.error().full_message();
    EXPECT_EQ(*gone, 0u);
    EXPECT_TRUE(provider.batches.empty());
    // With chunks, a table that cannot be named is the error and nothing is embedded.
    auto unnamed = ce::embed_chunks(f.db(), ids, provider, 1);
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error().message(), "Query returned no rows");
    EXPECT_TRUE(provider.batches.empty());
}

TEST(ChunkStoreModels, LooksModelsUpByDefaultFlagAndName) {
    IndexFixture f;
    auto def = ce::get_default_model(f.db());
    ASSERT_TRUE(def) << def.error().message();
    EXPECT_EQ(def->name, "bge-m3");
    EXPECT_EQ(def->dimensions, 1024);
    EXPECT_TRUE(def->is_default);
    auto nomic = ce::get_model_by_name(f.db(), "nomic-embed-text-v1.5");
    ASSERT_TRUE(nomic);
    EXPECT_EQ(nomic->dimensions, 768);
    EXPECT_FALSE(nomic->is_default);

    // The name has to reach SQLite as a value. Spliced into the statement, the OR would be true
    // for every row and some model would be found instead of the error.
    auto unknown = ce::get_model_by_name(f.db(), "bge-m3' OR '1'='1");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "Model not found: Query returned no rows");
    // With no row flagged as default the lookup fails. It does not fall back to another model,
    // which could have a different number of dimensions.
    f.exec("UPDATE embedding_models SET is_default = 0");
    auto none = ce::get_default_model(f.db());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "No default embedding model: Query returned no rows");
}

TEST(ChunkStoreStats, CountsTheChunksTheirVectorsAndTheModels) {
    IndexFixture f;
    f.use_vec_table(16);
    f.add_document("doc_a", "/w/a.md");
    f.add_document("doc_b", "/w/b.md");
    std::vector<int64_t> a;
    for (int i = 0; i < 5; ++i) a.push_back(f.add_chunk("doc_a", i, "a" + std::to_string(i)));
    const int64_t b = f.add_chunk("doc_b", 0, "b");
    FakeProvider provider(16);
    ASSERT_TRUE(ce::embed_chunks(f.db(), {a[0], a[1], a[2]}, provider, 1));
    // a[2] is now embedded under two models. It still counts as one embedded chunk, so the
    // expected number is 3, while models_used names both models.
    ASSERT_TRUE(ce::embed_chunks(f.db(), {a[2]}, provider, 2));
    // A vector of the other document. If the statistics did not filter by document, they would say
    // 6 chunks and 4 embedded instead of 5 and 3.
    ASSERT_TRUE(ce::embed_chunks(f.db(), {b}, provider, 1));

    auto stats = ce::get_document_embedding_stats(f.db(), "doc_a");
    ASSERT_TRUE(stats) << stats.error().message();
    auto models = stats->models_used;
    // The order of models_used is not promised, so the names are sorted for the comparison and the
    // sorted list is put back before the JSON is compared as text.
    std::sort(models.begin(), models.end());
    EXPECT_EQ(stats->total_chunks, 5);
    EXPECT_EQ(stats->embedded_chunks, 3);
    EXPECT_EQ(models, (std::vector<std::string>{"bge-m3", "nomic-embed-text-v1.5"}));
    stats->models_used = models;
    EXPECT_EQ(Json(*stats).dump(), R"({"documentId":"doc_a","totalChunks":5,"embeddedChunks":3,)"
                                   R"("modelsUsed":["bge-m3","nomic-embed-text-v1.5"]})");

    // An id without chunks is an answer of zeros and an empty array, not an error, so callers need
    // no special case for it.
    auto unknown = ce::get_document_embedding_stats(f.db(), "doc_nothing");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(Json(*unknown).dump(),
              R"({"documentId":"doc_nothing","totalChunks":0,"embeddedChunks":0,"modelsUsed":[]})");
}

}  // namespace
}  // namespace tavvel_test::index

namespace tavvel_test::index {
namespace {

TEST(ChunkStoreRemoval, RemovesEveryVectorOfADocumentFromEveryTableItNames) {
    IndexFixture f;
    f.use_vec_table(4);
    f.use_vec_table(16);  // the active one
    f.add_document("doc_a", "/w/a.md");
    f.add_document("doc_b", "/w/b.md");
    f.add_document("doc_empty", "/w/empty.md");
    std::vector<int64_t> a;
    for (int i = 0; i < 1200; ++i) a.push_back(f.add_chunk("doc_a", i, "a" + std::to_string(i)));
    const int64_t b = f.add_chunk("doc_b", 0, "b");
    FakeProvider provider(16);
    ASSERT_TRUE(ce::embed_chunks(f.db(), a, provider, 1));
    ASSERT_TRUE(ce::embed_chunks(f.db(), {b}, provider, 1));
    // Some of the document's vectors are in an older table, one row names no valid table.
    f.exec("INSERT INTO vec_chunks_4 (chunk_id, embedding) VALUES (" + std::to_string(a[7]) +
           ", vec_f32('[1,0,0,0]'));"
           "INSERT INTO chunk_embeddings (chunk_id, model_id, vec_table) VALUES (" +
           std::to_string(a[7]) + ", 2, 'vec_chunks_4'), (" + std::to_string(a[8]) +
           ", 2, 'vec_chunks_x1');");
    tavvel_lib::log::Capture log;
    // The tables are taken from the document's own records, not from the active setting, so the
    // vector in vec_chunks_4 goes too. A record with an unusable table name is logged and passed
    // over, and the call still succeeds.
    ASSERT_TRUE(ce::remove_document_embeddings(f.db(), "doc_a"));
    EXPECT_TRUE(log.contains(
        "remove_document_embeddings: skipping invalid vec table name \"vec_chunks_x1\""));
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM vec_chunks_16"), 1);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM vec_chunks_4"), 0);
    // The one record left is doc_b's. The record that named vec_chunks_x1 is gone as well,
    // although there was no table to delete from.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunk_embeddings"), 1);
    EXPECT_FALSE(f.stored_blob("vec_chunks_16", b).empty());
    // Only vectors and their records are removed. The 1200 chunk rows stay, so the document can be
    // embedded again without being chunked again.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks WHERE document_id = 'doc_a'"), 1200);
    EXPECT_TRUE(ce::remove_document_embeddings(f.db(), "doc_empty"));
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM vec_chunks_16"), 1);
}

}  // namespace
}  // namespace tavvel_test::index
