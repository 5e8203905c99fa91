// Vector search against a brute-force cosine over the same stored vectors: a few thousand
// clustered random vectors, scopes by document and by folder (with a sibling whose name
// differs only in case and one that merely starts with the same letters), playbook files,
// the distance and score cuts, and every failure with the answer it must give.

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_provider.hpp"
#include "index_fixture.hpp"
#include "services/index/chunk_store.hpp"
#include "services/index/vector_search.hpp"

namespace tavvel_test::index {
namespace {

namespace ce = tavvel_lib::services::chunk_embeddings;
namespace search = tavvel_lib::services::search;
using tavvel_lib::Result;
using tavvel_lib::database::Connection;
using tavvel_lib::database::models::EmbeddingModel;
using tavvel_lib::database::models::SearchResult;
using Vector = FakeProvider::Vector;

// Shared by the vector table, the stored vectors and the fixture's fake providers. The failure
// test spells the table name vec_chunks_16 out in SQL, so a change here has to reach that text
// too.
constexpr int kDims = 16;

// The expected side of every comparison: what was put in the database, kept in memory with its
// vector so that brute_force and the scope predicates never have to query the code under test.
struct StoredChunk {
    int64_t id = 0;
    std::string document_id;
    std::string path;
    std::string content;
    std::string section;
    Vector vector;
};

// The test's own playbook rule. Lowercasing makes NDA.PLAYBOOK.MD count, while a file named just
// .playbook.md has nothing before the suffix and stays an ordinary document.
bool is_playbook(const std::string& path) {
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    return lower.ends_with(".playbook.md") && !lower.ends_with("/.playbook.md");
}

class VectorSearch : public ::testing::Test {
  protected:
    // Runs before each fixture test and builds the same corpus in two steps: first the chunks in
    // memory with their planned vectors, then the rows, whose ids are needed before embed_chunks
    // can store those vectors.
    void SetUp() override {
        f.use_vec_table(kDims);
        f.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('indexing_enabled', 'true')");
        const std::vector<std::pair<std::string, std::string>> docs = {
            {"doc_a", "/w/docs/a.md"},
            {"doc_b", "/w/docs/sub/b.md"},
            {"doc_c", "/w/Docs/c.md"},
            {"doc_d", "/w/docs2/d.md"},
            {"doc_e", "/w/other/e.md"},
            {"doc_p", "/w/docs/nda.playbook.md"},
            {"doc_q", "/w/docs/NDA.PLAYBOOK.MD"},
            {"doc_r", "/w/docs/.playbook.md"},
        };
        // The fixed seed gives the same vectors on every run with one standard library. The
        // distributions may produce other numbers under another library, so no test should rely on
        // particular values.
        std::mt19937 rng(20261215);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        // Noise scale drawn per chunk. Against centres of deviation 1, 0.05 leaves a chunk almost
        // on its centre and 0.9 takes it far away, so distances fall on both sides of the cut.
        std::uniform_real_distribution<float> spread(0.05f, 0.9f);
        auto random_vector = [&](float scale) {
            Vector v(kDims);
            for (float& x : v) x = normal(rng) * scale;
            return v;
        };
        for (int c = 0; c < 6; ++c) centres.push_back(random_vector(1.0f));

        std::map<std::string, Vector> planned;
        std::vector<int64_t> ids;
        // Documents take turns, so each of the eight gets 375 chunks.
        for (int i = 0; i < 3000; ++i) {
            const auto& [doc, path] = docs[i % docs.size()];
            StoredChunk chunk;
            chunk.document_id = doc;
            chunk.path = path;
            chunk.content = "Chunk " + std::to_string(i) + " of " + doc;
            chunk.section = "Part " + std::to_string(i % 5);
            // Seven chunks in a row share a centre: 0 to 6 use centre 0, 7 to 13 use centre 1, and
            // 42 is back at centre 0. Since documents change every chunk, each document gets
            // chunks around every centre, and a scoped search has near and far ones to rank.
            const Vector& centre = centres[(i / 7) % centres.size()];
            const Vector noise = random_vector(spread(rng));
            chunk.vector = centre;
            for (int d = 0; d < kDims; ++d) chunk.vector[d] += noise[d];
            chunks.push_back(chunk);
        }
        for (const auto& [doc, path] : docs) f.add_document(doc, path, "Title of " + doc);
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            StoredChunk& c = chunks[i];
            c.id = f.add_chunk(c.document_id, int64_t(i), c.content, c.section);
            // Keyed by the prepared text because that is what embed_chunks hands to the provider.
            // The running number in the content keeps the chunks' texts apart, so each one finds
            // its own vector.
            planned[ce::prepare_for_embedding(c.content, c.section)] = c.vector;
            // Hits carry database ids, while the expected data sits in a plain vector; this map
            // leads from the one to the other.
            by_id[c.id] = i;
            ids.push_back(c.id);
        }
        FakeProvider store(kDims);
        // Answers each batch in the order of its texts. A text that was not planned makes at()
        // throw instead of storing a wrong vector.
        store.on_batch = [&](std::size_t, const std::vector<std::string>& texts) {
            std::vector<Vector> out;
            for (const auto& t : texts) out.push_back(planned.at(t));
            return Result<std::vector<Vector>>(out);
        };
        auto stored = ce::embed_chunks(f.db(), ids, store, 1);
        ASSERT_TRUE(stored) << stored.error().full_message();
        // A chunk left without a vector would still be in the brute force's list, so every later
        // comparison rests on this count.
        ASSERT_EQ(*stored, chunks.size());
    }

    // The k nearest of the chunks that `in_scope` admits, then the distance cut.
    template <class Scope>
    std::vector<std::pair<int64_t, double>> brute_force(const Vector& query, std::size_t k,
                                                        Scope in_scope) {
        // Remembered for expect_same, which recomputes distances from it. Call brute_force with
        // the same query before each expect_same; when nested as its argument, it runs first
        // anyway.
        last_query = query;
        std::vector<std::pair<int64_t, double>> all;
        for (const StoredChunk& c : chunks) {
            // Scope is applied before the cut to k, so a scoped search is expected to return the k
            // nearest inside the scope, not whatever part of the overall k nearest happens to lie
            // there.
            if (in_scope(c)) all.emplace_back(c.id, cosine_distance(query, c.vector));
        }
        std::sort(all.begin(), all.end(),
                  [](const auto& a, const auto& b) { return a.second < b.second; });
        if (all.size() > k) all.resize(k);
        std::vector<std::pair<int64_t, double>> kept;
        for (const auto& hit : all) {
            // Inclusive: a chunk at exactly 0.6 stays. Fewer than k hits, or none, is a normal
            // answer.
            if (hit.second <= 0.6) kept.push_back(hit);
        }
        return kept;
    }

    // The hits must be the brute force's, in its order, at its distances; two chunks at
    // the same distance (within float rounding) may come in either order.
    void expect_same(const std::vector<search::Hit>& hits,
                     const std::vector<std::pair<int64_t, double>>& expected) {
        // The loop indexes both lists by the same rank, so a difference in size has to stop here.
        // The ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(hits.size(), expected.size());
        std::set<int64_t> got_ids, expected_ids;
        for (std::size_t i = 0; i < hits.size(); ++i) {
            EXPECT_NEAR(hits[i].distance, expected[i].second, 1e-5) << "rank " << i;
            const StoredChunk& c = chunks[by_id.at(hits[i].chunk_id)];
            const Vector& q = last_query;
            // Recomputes the distance from the vector stored for the returned id, which catches a
            // hit that reports the right distance for the wrong chunk.
            EXPECT_NEAR(cosine_distance(q, c.vector), expected[i].second, 1e-5) << "rank " << i;
            if (i) {
                EXPECT_LE(hits[i - 1].distance, hits[i].distance);
            }
            got_ids.insert(hits[i].chunk_id);
            expected_ids.insert(expected[i].first);
        }
        // Ids are compared as sets because ties may swap ranks. The ranks themselves were already
        // checked through the distances.
        EXPECT_EQ(got_ids, expected_ids);
    }

    // The returned factory holds a reference to the provider, which must outlive it. Each call
    // notes the requested model's name, so a test can tell whether a model was asked for at all.
    search::ProviderFactory factory_of(FakeProvider& provider) {
        return
            [&provider](const EmbeddingModel& model)
                -> Result<
                    std::unique_ptr<tavvel_lib::services::embedding_providers::EmbeddingProvider>> {
                factory_models.push_back(model.name);
                // A factory has to hand over ownership, but the tests read provider.queries after
                // the search. This wrapper is what gets owned and destroyed, while the
                // FakeProvider behind it stays with the test.
                struct Borrowed : tavvel_lib::services::embedding_providers::EmbeddingProvider {
                    explicit Borrowed(FakeProvider& p) : p(p) {}
                    Result<std::vector<Vector>> embed_batch(std::vector<std::string> t) override {
                        return p.embed_batch(std::move(t));
                    }
                    Result<Vector> embed(std::string_view t) override { return p.embed(t); }
                    FakeProvider& p;
                };
                return std::make_unique<Borrowed>(provider);
            };
    }

    // A query near a centre, answered by the provider for any text.
    FakeProvider query_provider(const Vector& query) {
        FakeProvider p(kDims);
        // Captures the vector by value, since the provider is returned and outlives the reference
        // passed in.
        p.on_query = [query](std::string_view) { return Result<Vector>(query); };
        return p;
    }

    IndexFixture f;
    std::vector<Vector> centres;
    std::vector<StoredChunk> chunks;
    std::map<int64_t, std::size_t> by_id;
    Vector last_query;
    // Static, so the factory's lambda can reach it without capturing the fixture. It is therefore
    // shared by all tests in the process and must be cleared before its content is checked.
    static inline std::vector<std::string> factory_models;
};

TEST_F(VectorSearch, FindsTheNearestChunksFirstAsABruteForceDoes) {
    for (std::size_t c = 0; c < centres.size(); ++c) {
        for (std::size_t limit : {1u, 10u, 50u, 400u}) {
            SCOPED_TRACE("centre " + std::to_string(c) + ", limit " + std::to_string(limit));
            FakeProvider provider = query_provider(centres[c]);
            auto hits = search::vector_chunk_search(f.db(), "Query", provider, limit);
            ASSERT_TRUE(hits) << hits.error().full_message();
            // Playbook chunks are expected here: vector_chunk_search ranks every chunk, and only
            // the callers that build results drop them.
            const auto expected =
                brute_force(centres[c], limit, [](const StoredChunk&) { return true; });
            expect_same(*hits, expected);
            // The larger limits reach beyond the cut: nothing farther than 0.6 comes back.
            for (const auto& hit : *hits) EXPECT_LE(hit.distance, search::kDistanceCut);
        }
    }
}

TEST_F(VectorSearch, SearchChunksAnswersRecordsByScoreWithoutPlaybooks) {
    FakeProvider provider = query_provider(centres[2]);
    auto response = search::search_chunks(f.db(), factory_of(provider), "Payment TERMS", 200);
    ASSERT_TRUE(response) << response.error().full_message();
    EXPECT_EQ(response->status, "ok");
    // One query, in lower case: the text is normalised before embedding, and the provider is asked
    // exactly once.
    EXPECT_EQ(provider.queries, std::vector<std::string>{"payment terms"});

    auto expected = brute_force(centres[2], 200, [](const StoredChunk&) { return true; });
    // Playbooks are removed after the cut to 200, so they use up places and the answer may hold
    // fewer than 200 results. Removing them earlier would let farther chunks move up and break the
    // size check.
    std::erase_if(expected,
                  [&](const auto& hit) { return is_playbook(chunks[by_id[hit.first]].path); });
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(response->results.size(), expected.size());
    bool saw_plain_playbook_name = false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const SearchResult& r = response->results[i];
        const StoredChunk& c = chunks[by_id[expected[i].first]];
        SCOPED_TRACE(i);
        // Ids are compared rank by rank here, stricter than expect_same, which accepts ties in
        // either order.
        EXPECT_EQ(r.chunk_id, c.id);
        EXPECT_EQ(r.document_id, c.document_id);
        EXPECT_EQ(r.document_title, "Title of " + c.document_id);
        EXPECT_EQ(r.file_path, c.path);
        EXPECT_EQ(r.content, c.content);
        EXPECT_EQ(r.section_path, c.section);
        EXPECT_EQ(r.match_type, "vector");
        // The score is the distance turned round: a chunk at distance 0.25 scores 0.75, so the
        // nearest comes first with the highest score.
        EXPECT_NEAR(r.score, 1.0 - expected[i].second, 1e-5);
        if (i) {
            EXPECT_GE(response->results[i - 1].score, r.score);
        }
        EXPECT_FALSE(is_playbook(*r.file_path));
        // Shows that a file named only .playbook.md really turned up, so the playbook filter does
        // not take too much.
        saw_plain_playbook_name |= *r.file_path == "/w/docs/.playbook.md";
    }
    EXPECT_TRUE(saw_plain_playbook_name);
}

TEST_F(VectorSearch, AFolderScopeComparesWholePathComponents) {
    struct Case {
        std::string folder;
        std::vector<std::string> prefixes;  // the paths it holds start with one of these
    };
    // Trailing slashes make no difference, but case does. "/w/doc" holds nothing although
    // "/w/docs" begins with it. In the last two, % and _ are LIKE wildcards that must be taken
    // literally: as a pattern, "/w/docs_" would match "/w/docs2". An empty prefix list admits no
    // chunk, so no hits are expected.
    const std::vector<Case> cases = {
        {"/w/docs", {"/w/docs/"}},
        {"/w/docs/", {"/w/docs/"}},
        {"/w/docs//", {"/w/docs/"}},
        {"/w/Docs", {"/w/Docs/"}},
        {"/w/docs/sub", {"/w/docs/sub/"}},
        {"/w/doc", {}},
        {"/w", {"/w/"}},
        {"/", {"/"}},
        {"/w/docs%", {}},
        {"/w/docs_", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const auto in_scope = [&](const StoredChunk& chunk) {
            return std::any_of(c.prefixes.begin(), c.prefixes.end(),
                               [&](const std::string& p) { return chunk.path.starts_with(p); });
        };
        for (std::size_t centre : {0u, 3u}) {
            FakeProvider provider = query_provider(centres[centre]);
            search::SearchScope scope;
            scope.folder = c.folder;
            auto hits = search::vector_chunk_search(f.db(), "q", provider, 60, scope);
            ASSERT_TRUE(hits) << hits.error().full_message();
            expect_same(*hits, brute_force(centres[centre], 60, in_scope));
        }
    }
}

TEST_F(VectorSearch, ADocumentScopeSearchesOnlyItsChunks) {
    // An unknown document is not an error: the search succeeds with no hits, and
    // document_has_embeddings says false.
    for (const std::string doc : {"doc_a", "doc_e", "doc_none"}) {
        SCOPED_TRACE(doc);
        FakeProvider provider = query_provider(centres[1]);
        search::SearchScope scope;
        scope.document_id = doc;
        auto hits = search::vector_chunk_search(f.db(), "q", provider, 25, scope);
        ASSERT_TRUE(hits) << hits.error().full_message();
        expect_same(*hits, brute_force(centres[1], 25,
                                       [&](const StoredChunk& c) { return c.document_id == doc; }));
        EXPECT_EQ(search::document_has_embeddings(f.db(), doc), doc != "doc_none");
    }
}

TEST_F(VectorSearch, SimilarChunksAreOfOtherDocumentsNearestFirst) {
    // The picks fall in different kinds of document: 5 % 8 is doc_p, itself a playbook, 123 % 8 is
    // doc_d, and 2999, the last chunk, is in doc_r.
    for (std::size_t pick : {5u, 123u, 2999u}) {
        const StoredChunk& chunk = chunks[pick];
        SCOPED_TRACE(chunk.content);
        FakeProvider provider(kDims);
        provider.on_query = [&](std::string_view text) {
            // The source chunk is embedded again from its content alone, without the section that
            // was part of its text when stored. Returning its stored vector puts the chunk itself
            // at about distance 0.
            EXPECT_EQ(text, tavvel_lib::services::chunk_embeddings::prepare_for_embedding(
                                chunk.content, std::nullopt));
            return Result<Vector>(chunk.vector);
        };
        auto similar = search::find_similar_chunks(f.db(), factory_of(provider), chunk.id, 40);
        ASSERT_TRUE(similar) << similar.error().full_message();
        auto expected = brute_force(chunk.vector, 40, [](const StoredChunk&) { return true; });
        std::erase_if(expected, [&](const auto& hit) {
            const StoredChunk& c = chunks[by_id[hit.first]];
            return c.id == chunk.id || c.document_id == chunk.document_id || is_playbook(c.path);
        });
        ASSERT_EQ(similar->size(), expected.size());
        // The chunk itself takes one of the 40 places and is then dropped, so the list is always
        // shorter than asked; nothing is fetched to fill the gap.
        ASSERT_LT(similar->size(), 40u);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ((*similar)[i].chunk_id, expected[i].first) << i;
            EXPECT_NEAR((*similar)[i].score, 1.0 - expected[i].second, 1e-5);
            EXPECT_EQ((*similar)[i].match_type, "semantic");
            EXPECT_GE((*similar)[i].score, search::kScoreCut);
        }
    }
    FakeProvider provider(kDims);
    auto missing = search::find_similar_chunks(f.db(), factory_of(provider), 987654321, 10);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Chunk not found: Query returned no rows");
    // An unknown id is refused before anything is embedded.
    EXPECT_TRUE(provider.queries.empty());
}

TEST_F(VectorSearch, FailuresAreNeverAnsweredAsOk) {
    struct Case {
        const char* name;
        std::string setup, undo;  // SQL run before and after
        // Changes the provider's answer for one case; null keeps the one from query_provider.
        std::function<void(FakeProvider&)> script;
        bool factory_fails = false;
        std::size_t limit = 20;
        std::string status;  // "" when the search itself is an error
    };
    // Two statements because cases damage the switch in two ways: the UPDATE repairs a changed
    // value, the INSERT brings back a deleted row and is ignored when the row exists.
    const std::string on =
        "UPDATE settings SET value = 'true' WHERE key = 'indexing_enabled';"
        "INSERT OR IGNORE INTO settings (key, value) VALUES ('indexing_enabled', 'true')";
    const std::string active =
        "UPDATE settings SET value = 'vec_chunks_16' WHERE key = 'active_vec_table'";
    // Two groups: nothing to search (indexing off, no table yet, an empty table) is "ok" with no
    // results, while a search that cannot be carried out is "service_unavailable". Only the exact
    // value 'true' switches indexing on, so 'TRUE' counts as off. By default vec0 refuses a k
    // above 4096, so the limit of 5000 is an error, not a short list.
    const std::vector<Case> cases = {
        {"indexing switched off",
         "UPDATE settings SET value = 'false' WHERE key = 'indexing_enabled'", on, nullptr, false,
         20, "ok"},
        {"indexing switch in capitals",
         "UPDATE settings SET value = 'TRUE' WHERE key = 'indexing_enabled'", on, nullptr, false,
         20, "ok"},
        {"no indexing switch", "DELETE FROM settings WHERE key = 'indexing_enabled'", on, nullptr,
         false, 20, "ok"},
        {"no default model", "UPDATE embedding_models SET is_default = 0",
         "UPDATE embedding_models SET is_default = (name = 'bge-m3')", nullptr, false, 20,
         "service_unavailable"},
        {"no provider", "", "", nullptr, true, 20, "service_unavailable"},
        {"the query cannot be embedded", "", "",
         [](FakeProvider& p) {
             p.on_query = [](std::string_view) -> Result<Vector> {
                 return tavvel_lib::fail("embedding sidecar error (503 Service Unavailable): ");
             };
         },
         false, 20, "service_unavailable"},
        {"a query vector of another dimension", "", "",
         [](FakeProvider& p) {
             // Eight values against a table of sixteen.
             p.on_query = [](std::string_view) { return Result<Vector>(Vector(8, 0.5f)); };
         },
         false, 20, "service_unavailable"},
        {"more neighbours than the table answers", "", "", nullptr, false, 5000,
         "service_unavailable"},
        {"a table that is no vector table",
         "CREATE TABLE vec_chunks_7 (x); INSERT INTO vec_chunks_7 VALUES (1);"
         "UPDATE settings SET value = 'vec_chunks_7' WHERE key = 'active_vec_table'",
         "DROP TABLE vec_chunks_7;" + active, nullptr, false, 20, "service_unavailable"},
        {"no vector table yet",
         "UPDATE settings SET value = 'vec_chunks_32' WHERE key = 'active_vec_table'", active,
         nullptr, false, 20, "ok"},
        {"an empty vector table",
         "CREATE VIRTUAL TABLE vec_chunks_17 USING vec0(chunk_id INTEGER PRIMARY KEY, "
         "embedding FLOAT[17] distance_metric=cosine);"
         "UPDATE settings SET value = 'vec_chunks_17' WHERE key = 'active_vec_table'",
         "DROP TABLE vec_chunks_17;" + active, nullptr, false, 20, "ok"},
        {"the hits cannot be read", "", "ALTER TABLE document_index_gone RENAME TO document_index",
         [this](FakeProvider& p) {
             // The rename happens while the query is being embedded, so the search is already
             // under way when it meets the missing table. The case's undo restores the name.
             p.on_query = [this](std::string_view) {
                 // Between the neighbour query and the reading of the hits.
                 f.exec("ALTER TABLE document_index RENAME TO document_index_gone");
                 return Result<Vector>(centres[0]);
             };
         },
         false, 20, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.setup.empty()) f.exec(c.setup);
        FakeProvider provider = query_provider(centres[0]);
        if (c.script) c.script(provider);
        search::ProviderFactory factory = factory_of(provider);
        if (c.factory_fails) {
            factory = [](const EmbeddingModel& m)
                -> Result<
                    std::unique_ptr<tavvel_lib::services::embedding_providers::EmbeddingProvider>> {
                return tavvel_lib::fail("embedding model '" + m.name + "' is not downloaded");
            };
        }
        auto response = search::search_chunks(f.db(), factory, "q", c.limit);
        if (c.status.empty()) {
            // EXPECT rather than ASSERT, so that the undo below still runs when this fails.
            EXPECT_FALSE(response) << "answered " << response->status;
        } else {
            ASSERT_TRUE(response) << response.error().full_message();
            EXPECT_EQ(response->status, c.status);
            EXPECT_TRUE(response->results.empty());
        }
        if (!c.undo.empty()) f.exec(c.undo);
        // Back to a search that finds something.
        FakeProvider plain = query_provider(centres[0]);
        // Proves that the undo worked and that the failure left nothing behind, so the next case
        // starts from a working search.
        auto again = search::search_chunks(f.db(), factory_of(plain), "q", 20);
        ASSERT_TRUE(again) << again.error().full_message();
        ASSERT_EQ(again->status, "ok");
        ASSERT_FALSE(again->results.empty());
    }
    // Indexing off needs no model at all: the factory was never asked.
    f.exec("UPDATE settings SET value = 'false' WHERE key = 'indexing_enabled'");
    // The cases above have already recorded model names in this shared list.
    factory_models.clear();
    FakeProvider provider = query_provider(centres[0]);
    ASSERT_TRUE(search::search_chunks(f.db(), factory_of(provider), "q", 20));
    EXPECT_TRUE(factory_models.empty());
    EXPECT_TRUE(provider.queries.empty());
}

TEST_F(VectorSearch, EnrichmentLeavesOutChunksThatAreGone) {
    FakeProvider provider = query_provider(centres[4]);
    auto hits = search::vector_chunk_search(f.db(), "q", provider, 10);
    ASSERT_TRUE(hits);
    ASSERT_GE(hits->size(), 3u);
    std::vector<int64_t> ids;
    for (const auto& h : *hits) ids.push_back(h.chunk_id);
    // Deletes the second hit after the search has returned it, as when a document changes between
    // the two steps. Enrichment must succeed with the remaining chunks.
    f.exec("DELETE FROM chunks WHERE id = " + std::to_string(ids[1]));
    auto results = search::enrich_chunk_results(f.db(), ids, *hits);
    ASSERT_TRUE(results) << results.error().full_message();
    EXPECT_TRUE(std::none_of(results->begin(), results->end(),
                             [&](const SearchResult& r) { return r.chunk_id == ids[1]; }));
    auto none = search::enrich_chunk_results(f.db(), {}, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// Uses its own four-dimensional table instead of the fixture's corpus, because the vectors must be
// chosen by hand for the distance to land on the cut without rounding error.
TEST(VectorSearchCut, AHitAtExactlyTheCutSurvivesAndOneBeyondIsDropped) {
    // In 4 dimensions (2,4,2,1) has length 5, so its cosine with (1,0,0,0) is 2/5 and its
    // distance 1 - 0.4f, which rounds to 0.6f exactly.
    IndexFixture f;
    f.use_vec_table(4);
    f.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('indexing_enabled', 'true')");
    f.add_document("doc_a", "/w/a.md");
    f.add_document("doc_b", "/w/b.md");
    const int64_t source = f.add_chunk("doc_a", 0, "source");
    const int64_t at_cut = f.add_chunk("doc_b", 0, "at the cut");
    const int64_t beyond = f.add_chunk("doc_b", 1, "beyond the cut");
    // The third vector is only just farther: its length is about 4.996, so the cosine is 1.99 /
    // 4.996, about 0.3983, and the distance about 0.6017.
    const std::map<std::string, Vector> planned = {{"source", {1, 0, 0, 0}},
                                                   {"at the cut", {2, 4, 2, 1}},
                                                   {"beyond the cut", {1.99f, 4, 2, 1}}};
    FakeProvider provider(4);
    provider.on_batch = [&](std::size_t, const std::vector<std::string>& texts) {
        std::vector<Vector> out;
        for (const auto& t : texts) out.push_back(planned.at(t));
        return Result<std::vector<Vector>>(out);
    };
    provider.on_query = [&](std::string_view t) {
        return Result<Vector>(planned.at(std::string(t)));
    };
    ASSERT_TRUE(ce::embed_chunks(f.db(), {source, at_cut, beyond}, provider, 1));

    auto hits = search::vector_chunk_search(f.db(), "source", provider, 10);
    ASSERT_TRUE(hits) << hits.error().full_message();
    // The source chunk finds itself at distance 0; the plain search does not leave it out, unlike
    // find_similar_chunks below.
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_EQ((*hits)[0], (search::Hit{source, 0.0f}));
    EXPECT_EQ((*hits)[1].chunk_id, at_cut);
    // Exact float equality on purpose: a tolerance would hide a distance that fell slightly to one
    // side of the cut.
    EXPECT_EQ((*hits)[1].distance, 0.6f);

    auto similar = search::find_similar_chunks(
        f.db(),
        [&](const EmbeddingModel&)
            -> Result<
                std::unique_ptr<tavvel_lib::services::embedding_providers::EmbeddingProvider>> {
            // Every call builds a new provider that the search owns. The copied on_query still
            // refers to planned, which lives until the test ends.
            auto p = std::make_unique<FakeProvider>(4);
            p->on_query = provider.on_query;
            return std::unique_ptr<tavvel_lib::services::embedding_providers::EmbeddingProvider>(
                std::move(p));
        },
        source, 10);
    ASSERT_TRUE(similar) << similar.error().full_message();
    ASSERT_EQ(similar->size(), 1u);
    EXPECT_EQ((*similar)[0].chunk_id, at_cut);
    // Written as a float subtraction because 1.0f - 0.6f is not the same float as 0.4f. The hit
    // being here also shows that the score cut admits a chunk lying exactly on the distance cut.
    EXPECT_EQ((*similar)[0].score, 1.0f - 0.6f);
}

}  // namespace
}  // namespace tavvel_test::index
