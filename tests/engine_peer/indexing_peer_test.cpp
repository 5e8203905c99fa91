// The semantic index end to end against the real llama-server on the tiny encoder: the index
// is switched to the installed model, a workspace of a few hundred generated documents is
// queued, chunked and embedded by the indexing worker through the embedding engine, and then
// `search_chunks` answers the nearest chunks first, as a brute-force cosine over the vectors
// read back from the vec0 table finds them. The worker's events come in the order of its jobs.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "services/index/chunk_store.hpp"
#include "services/index/provider_factory.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/embedding_mock.hpp"
#include "support/llama_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_index.hpp"

namespace tavvel_test {
namespace {

using namespace tavvel_lib;
using namespace std::chrono_literals;
using database::Connection;
namespace fs = std::filesystem;
namespace ep = services::embedding_providers;
namespace ce = services::chunk_embeddings;

constexpr int kDocuments = 240;

TEST(IndexingPeer, AGeneratedWorkspaceIsIndexedByTheWorkerAndSearchedNearestFirst) {
    TAVVEL_REQUIRE_LLAMA_SERVER();
    const TempDir tmp("tavvel-indexing-peer");
    auto created = TinyIndex::create(tmp.path());
    ASSERT_TRUE(created) << created.error().full_message();
    TinyIndex& index = **created;
    shell::HeadlessApp& app = index.app();
    database::Database* db = &index.db();

    // Sections of about 1,500 bytes: each its own chunk, so an embed request holds several.
    auto queued = index.add_documents(kDocuments, 200);
    ASSERT_TRUE(queued) << queued.error().full_message();
    ASSERT_EQ(*queued, kDocuments);
    auto indexed = index.index_all(300s);
    ASSERT_TRUE(indexed) << indexed.error().full_message();

    auto count = [&](const std::string& sql) {
        auto r = db->with_conn([&](const Connection& c) { return c.query_value<int64_t>(sql); });
        EXPECT_TRUE(r) << r.error().full_message();
        return r ? *r : -1;
    };
    const int64_t chunks = count("SELECT COUNT(*) FROM chunks");
    ASSERT_GE(chunks, kDocuments);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vec_chunks_32"), chunks);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_embeddings WHERE vec_table = 'vec_chunks_32'"),
              chunks);
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index WHERE embed_status = 'embedded'"),
              kDocuments);
    EXPECT_EQ(count("SELECT COUNT(*) FROM indexing_queue WHERE status != 'completed'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM indexing_queue"), 2 * kDocuments);

    // The events: each job's run is contiguous, from "processing" at 0 to "completed" at 1 with
    // its progress never going back, then the counts; a document's chunk job runs before its
    // embed job, and the embed job announces the document embedded.
    const auto events = app.events().events();
    std::map<std::string, std::vector<std::string>> runs_by_document;
    std::set<int64_t> finished;
    int64_t current = 0;
    double last_progress = 0;
    bool stats_due = false;
    std::size_t embedded_events = 0;
    for (const auto& e : events) {
        if (e.name == "indexing:progress") {
            const int64_t job = e.payload.at("jobId").get<int64_t>();
            const std::string status = e.payload.at("status").get<std::string>();
            const double progress = e.payload.at("progress").get<double>();
            if (job != current) {
                ASSERT_FALSE(stats_due)
                    << "job " << job << " began before the counts of " << current;
                ASSERT_EQ(finished.count(job), 0u) << "job " << job << " ran twice";
                ASSERT_EQ(status, "processing");
                ASSERT_EQ(progress, 0);
                current = job;
                last_progress = 0;
                runs_by_document[e.payload.at("documentId").get<std::string>()].push_back(
                    e.payload.at("operation").get<std::string>());
                continue;
            }
            ASSERT_GE(progress, last_progress) << e.payload.dump();
            last_progress = progress;
            if (status == "completed") {
                ASSERT_EQ(progress, 1);
                finished.insert(job);
                stats_due = true;
            } else {
                ASSERT_EQ(status, "processing") << e.payload.dump();
            }
        } else if (e.name == "indexing:stats") {
            stats_due = false;
        } else if (e.name == "indexing:document-embedded") {
            ++embedded_events;
            ASSERT_EQ(runs_by_document[e.payload.get<std::string>()].back(), "embed");
        }
    }
    EXPECT_EQ(finished.size(), static_cast<std::size_t>(2 * kDocuments));
    EXPECT_EQ(embedded_events, static_cast<std::size_t>(kDocuments));
    ASSERT_EQ(runs_by_document.size(), static_cast<std::size_t>(kDocuments));
    for (const auto& [doc, ops] : runs_by_document)
        EXPECT_EQ(ops, (std::vector<std::string>{"chunk", "embed"})) << doc;

    // Every stored vector, read back from the vec0 table.
    struct Stored {
        int64_t id;
        std::vector<float> vector;
        std::string text;  // as it was embedded
    };
    auto stored = db->with_conn([](const Connection& c) {
        return c.query_map(
            "SELECT v.chunk_id, v.embedding, c.content, c.section_path FROM vec_chunks_32 v "
            "JOIN chunks c ON c.id = v.chunk_id ORDER BY v.chunk_id",
            [](const database::Row& row) -> Result<Stored> {
                const auto blob = TRY(row.get<database::Blob>(1));
                return Stored{
                    TRY(row.get<int64_t>(0)), TRY(ce::decode_vector(blob)),
                    ce::prepare_for_embedding(TRY(row.get<std::string>(2)),
                                              TRY(row.get<std::optional<std::string>>(3)))};
            });
    });
    ASSERT_TRUE(stored) << stored.error().full_message();
    ASSERT_EQ(static_cast<int64_t>(stored->size()), chunks);
    for (const auto& s : *stored) ASSERT_EQ(s.vector.size(), kTinyIndexDims);

    auto provider = ep::create_provider(app.app(), "tiny-bge");
    ASSERT_TRUE(provider) << provider.error().full_message();
    for (std::size_t pick : {std::size_t{0}, stored->size() / 3, stored->size() - 1}) {
        const Stored& target = (*stored)[pick];
        SCOPED_TRACE(target.text);
        auto query = (*provider)->embed(target.text);
        ASSERT_TRUE(query) << query.error().full_message();
        std::vector<std::pair<double, int64_t>> brute;
        for (const auto& s : *stored) brute.emplace_back(cosine_distance(*query, s.vector), s.id);
        std::sort(brute.begin(), brute.end());

        auto answer = app.invoke("search_chunks", Json{{"query", target.text}, {"limit", 10}});
        ASSERT_TRUE(answer.ok) << answer.value.dump();
        ASSERT_EQ(answer.value.at("status"), "ok");
        const Json& results = answer.value.at("results");
        ASSERT_FALSE(results.empty());
        EXPECT_EQ(results[0].at("chunkId"), target.id);
        std::size_t expected = 0;
        while (expected < 10 && expected < brute.size() && brute[expected].first <= 0.6) ++expected;
        ASSERT_EQ(results.size(), expected);
        for (std::size_t i = 0; i < expected; ++i) {
            SCOPED_TRACE(i);
            EXPECT_NEAR(results[i].at("score").get<double>(), 1.0 - brute[i].first, 1e-4);
            // The same chunk, unless its distance ties with its neighbour's.
            const bool tie = (i > 0 && brute[i].first - brute[i - 1].first < 1e-5) ||
                             (i + 1 < brute.size() && brute[i + 1].first - brute[i].first < 1e-5);
            if (!tie) {
                EXPECT_EQ(results[i].at("chunkId"), brute[i].second);
            }
        }
    }
}

}  // namespace
}  // namespace tavvel_test
