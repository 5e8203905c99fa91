// Embed-on-open of an unsaved editor buffer: the index row and chunks written from the
// buffer, the vectors from the application's embedding engine (a loopback stand-in), and the
// rollback of everything on each way it can fail: no chunks, no model, an engine that fails
// or does not answer within the limit, a discard while the engine works. A buffer never
// replaces the index of a document that has a file.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "engine/installed.hpp"
#include "services/index/embed_on_open.hpp"
#include "services/index/embedding_provider.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/database_support.hpp"
#include "support/document_rows.hpp"
#include "support/embedding_mock.hpp"
#include "support/installed_models.hpp"
#include "support/temp_dir.hpp"
#include "util/file_read.hpp"
#include "util/hash.hpp"
#include "util/log.hpp"

namespace tavvel_test {
namespace {

using namespace tavvel_lib;
using namespace std::chrono_literals;
using database::Connection;
namespace eoo = services::embed_on_open;
namespace ep = services::embedding_providers;
namespace fs = std::filesystem;

// The same id stands in the front matter of kBuffer, and count() binds it in each query, so the
// three must change together.
const std::string kId = "doc_draft1";
const std::string kPath = "virtual://untitled-1";
const std::string kBuffer =
    "---\nid: doc_draft1\ntitle: Draft\n---\n# Terms\n\nPayment is due in thirty days.\n\n"
    "## Notice\n\nEither party may end the contract with notice in writing.\n";

// Sets up a headless app with its own database, one installed embedding model and a loopback
// server in place of the engine. The tests call the index functions directly and judge the outcome
// by the rows left, the log lines, the events sent and the requests the server received.
class EmbedOnOpen : public ::testing::Test {
  protected:
    // A fresh home per run, so a test may set the fixture up again.
    void SetUp() override {
        const fs::path home = dir / ("run" + std::to_string(++runs));
        fs::create_directories(home);
        // The server lives as long as the fixture, not one run, so a handler set by an earlier
        // case has to be cleared here.
        server.set_handler({});
        app = std::make_unique<shell::HeadlessApp>(shell::Folders::under(home / "app"));
        db = db::open_database(home / "tavvel.db");
        ASSERT_TRUE(db);
        app->app().manage(db);
        // Points embedding requests at the loopback server, so no real engine is needed.
        app->app().manage<ep::EmbeddingEndpointSource>(
            std::make_shared<FixedEndpointSource>(server.endpoint()));
        models = engine::models_dir(app->app()).value();
        install_model(models,
                      sample_record("bge-m3", "Q8_0", engine::installed::ModelRole::Embedding),
                      "GGUF", 64);
    }
    // Lets go of a server that a test has put on hold. The failure test also calls this by hand
    // between its cases.
    void TearDown() override { server.release(); }

    // Binds the document id as ?1 in each query, so the SQL must mention ?1 even where the table
    // has no document column; hence the "?1 IS NOT NULL" conditions. A failed query gives -1,
    // which no expected count equals.
    int64_t count(const std::string& sql) {
        auto r =
            db->with_conn([&](const Connection& c) { return c.query_value<int64_t>(sql, kId); });
        EXPECT_TRUE(r) << r.error().full_message();
        return r ? *r : -1;
    }
    // The ASSERT leaves only this helper, not the calling test, though the failure is still
    // recorded.
    void exec(const std::string& sql) {
        auto r = db->with_conn([&](const Connection& c) { return c.execute_batch(sql); });
        ASSERT_TRUE(r) << r.error().full_message();
    }
    // Rows of the document in each table the index keeps.
    std::vector<int64_t> rows() {
        // The order is index row, chunks, embedding links, vectors, and the tests read the result
        // by position. The last count covers the whole vector table, so it also sees vectors whose
        // chunk is already gone, which the join in the third cannot.
        return {count("SELECT COUNT(*) FROM document_index WHERE id = ?1"),
                count("SELECT COUNT(*) FROM chunks WHERE document_id = ?1"),
                count("SELECT COUNT(*) FROM chunk_embeddings ce JOIN chunks c ON c.id = "
                      "ce.chunk_id WHERE c.document_id = ?1"),
                count("SELECT COUNT(*) FROM vec_chunks_1024 WHERE ?1 IS NOT NULL")};
    }
    // Nothing is returned to check, so success and failure have to be read from the log, the rows
    // and the events.
    void run(const std::string& buffer = kBuffer, eoo::EmbedOnOpenOptions options = {}) {
        eoo::index_and_embed(app->app(), *db, kId, kPath, buffer, "Draft", options);
    }

    // Members are destroyed in reverse order, so the database and the app go before the server
    // they talk to, and the directory holding their files goes last.
    TempDir dir{"tavvel-embed-open"};
    int runs = 0;
    // The vector size must match the table counted in rows(), vec_chunks_1024.
    MockEmbeddingServer server{1024};
    std::unique_ptr<shell::HeadlessApp> app;
    std::shared_ptr<database::Database> db;
    fs::path models;
};

TEST_F(EmbedOnOpen, ABufferIsIndexedAndEmbeddedAsAnEphemeralDocument) {
    log::Capture log;
    run();
    const auto r = rows();
    // Without this, the equalities below would also hold for a document with no chunks at all.
    ASSERT_GT(r[1], 0);
    EXPECT_EQ(r[0], 1);
    EXPECT_EQ(r[2], r[1]);  // every chunk has its vector
    EXPECT_EQ(r[3], r[1]);
    auto row = db->with_conn([&](const Connection& c) -> Result<std::vector<std::string>> {
        // Numbers and the null test are cast to text so that all eight columns can be read and
        // compared as strings.
        auto stmt = TRY(c.prepare(
            "SELECT file_path, file_name, file_hash, CAST(file_size AS TEXT), "
            "CAST(word_count AS TEXT), index_status, embed_status, "
            "CAST(last_embedded_at IS NOT NULL AS TEXT) FROM document_index WHERE id = ?1"));
        TRY(stmt.bind_all(kId));
        if (!TRY(stmt.step())) return fail("no row");
        std::vector<std::string> out;
        for (int i = 0; i < 8; ++i) out.push_back(TRY(stmt.row().get<std::string>(i)));
        return out;
    });
    ASSERT_TRUE(row) << row.error().full_message();
    // Hash, size and word count cover the whole buffer, front matter included: 6 words between and
    // with the two "---" lines, plus 20 in the headings and sentences, make 26.
    EXPECT_EQ(*row, (std::vector<std::string>{kPath, "Draft", util::sha256_hex(kBuffer),
                                              std::to_string(kBuffer.size()), "26", "indexed",
                                              "embedded", "1"}));
    // The stored vectors are the engine's vectors of the chunks' own texts.
    ASSERT_EQ(server.inputs().size(), 1u);
    // One request carried all the chunks, so its number of inputs equals the number of chunk rows.
    EXPECT_EQ(static_cast<int64_t>(server.inputs()[0].size()), r[1]);
    EXPECT_EQ(count("SELECT value FROM indexing_stats WHERE key = 'embedded_documents' AND ?1 "
                    "IS NOT NULL"),
              1);
    const auto events = app->events().named("indexing:document-embedded");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, Json(kId));
    EXPECT_TRUE(log.contains("[EmbedOnOpen] indexed ephemeral doc doc_draft1 from buffer: " +
                             std::to_string(r[1]) + " chunks embedded in "));
}

TEST_F(EmbedOnOpen, EveryFailureRollsTheWholeDocumentBack) {
    struct Case {
        std::string label;
        std::function<void()> arrange;
        std::string buffer;
        std::string logged;
        eoo::EmbedOnOpenOptions options;
    };
    // Shared start of the messages for failures that undo a written index. The timeout, the
    // oversized buffer and the discard are logged in their own words and spell out the full line.
    const std::string failed =
        "[EmbedOnOpen] failed for doc_draft1 \xE2\x80\x94 rolling back "
        "(semantic recall degrades to unindexed): ";
    // Each case breaks one stage, from chunking through model lookup to the engine's answer. The
    // oversized buffer is one byte past the limit: the logged 67108865 is 64 * 1024 * 1024 + 1.
    const std::vector<Case> cases = {
        {"blank body",
         [] {},
         "---\nid: doc_draft1\n---\n  \n",
         failed + "buffer produced no chunks",
         {}},
        {"no default model",
         [&] { exec("UPDATE embedding_models SET is_default = 0"); },
         kBuffer,
         failed + "No default embedding model: Query returned no rows",
         {}},
        {"model not installed",
         [&] { fs::remove_all(models / "bge-m3"); },
         kBuffer,
         failed + "embedding model 'bge-m3' is not downloaded",
         {}},
        {"engine fails",
         [&] { server.set_handler([](const Json&) {
                   return MockReply{500, "{}"};
               }); },
         kBuffer,
         failed + "Failed to generate embeddings",
         {}},
        {"engine too slow",
         [&] { server.hold(); },
         kBuffer,
         "[EmbedOnOpen] timed out after 1s for doc_draft1 \xE2\x80\x94 rolling back (will retry "
         "next turn)",
         {1s}},
        {"buffer too large",
         [] {},
         std::string(util::kMaxDocumentBytes + 1, 'a'),
         "[EmbedOnOpen] failed for doc_draft1 \xE2\x80\x94 not indexed: The buffer of 67108865 "
         "bytes is larger than a document may be.",
         {}},
        {"discarded meanwhile",
         [&] {
             // The document is removed while the request is being answered, and the reply itself
             // is good. The failure must therefore come from noticing that the document has gone,
             // not from the engine.
             server.set_handler([&](const Json& request) {
                 eoo::rollback_ephemeral_index(*db, kId);
                 return server.vectors_reply(request);
             });
         },
         kBuffer,
         "[EmbedOnOpen] doc_draft1 was discarded mid-embed \xE2\x80\x94 rolling back",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The test framework has already run SetUp once, so the first case works in "run2". Each
        // case needs a fresh home because some of them change the default model or delete the
        // model's files.
        TearDown();
        SetUp();
        // Has to follow SetUp, which would otherwise replace the database, the model files and the
        // handler that the case has just changed.
        c.arrange();
        log::Capture log;
        run(c.buffer, c.options);
        // Frees the held request of the slow case before the rows are checked; in the other cases
        // nothing is on hold.
        server.release();
        EXPECT_TRUE(log.contains(c.logged)) << ::testing::PrintToString(log.lines());
        EXPECT_EQ(rows(), (std::vector<int64_t>{0, 0, 0, 0}));
        EXPECT_TRUE(app->events().named("indexing:document-embedded").empty());
    }
}

// The second run inserts no new chunks, and an empty list of inserted chunks counts as a failure.
// The rollback then removes the rows of the first run as well, so repeating an unchanged buffer
// leaves the document unindexed.
TEST_F(EmbedOnOpen, ABufferThatMatchesItsChunksAlreadyIsRolledBack) {
    run();
    ASSERT_EQ(rows()[0], 1);
    log::Capture log;
    run();
    EXPECT_TRUE(log.contains("buffer produced no chunks"));
    EXPECT_EQ(rows(), (std::vector<int64_t>{0, 0, 0, 0}));
}

TEST_F(EmbedOnOpen, TheIndexOfADocumentWithAFileIsNeverReplacedNorRemoved) {
    // Seeds a row and a chunk with recognisable values ("h", "Real", "kept"), so that any
    // overwrite or removal shows up in the counts below.
    tavvel_test::rows::seed_row(*db,
                                {"doc_draft1", "/w/real.md", "real.md", "h", "2024-01-01", "Real"});
    exec(
        "INSERT INTO chunks (document_id, chunk_index, content, content_hash) VALUES "
        "('doc_draft1', 0, 'kept', 'h');");
    // Both a virtual path and the file's own path are refused, so passing the path that is already
    // stored does not let a buffer through.
    for (const std::string& path : {kPath, std::string("/w/real.md")}) {
        SCOPED_TRACE(path);
        log::Capture log;
        eoo::index_and_embed(app->app(), *db, kId, path, kBuffer, "Draft");
        EXPECT_TRUE(log.contains("[EmbedOnOpen] failed for doc_draft1 \xE2\x80\x94 not indexed"));
        EXPECT_EQ(count("SELECT COUNT(*) FROM document_index WHERE id = ?1 AND file_path = "
                        "'/w/real.md' AND file_hash = 'h' AND title = 'Real'"),
                  1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE document_id = ?1 AND content = 'kept'"),
                  1);
        // The lower-level call refuses by itself, so the protection does not depend on
        // index_and_embed.
        auto direct = eoo::index_ephemeral_from_buffer(*db, kId, path, kBuffer, "Draft");
        EXPECT_FALSE(direct);
    }
    // The refusal comes before any embedding work: the server saw no request in either round.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(EmbedOnOpen, IndexingFromTheBufferGivesOnlyTheChunksItInserted) {
    auto first = eoo::index_ephemeral_from_buffer(*db, kId, kPath, kBuffer, "Draft");
    ASSERT_TRUE(first) << first.error().full_message();
    ASSERT_FALSE(first->empty());
    // Same text under another path and title: the call succeeds with an empty list, which here
    // means nothing new to embed, not an error.
    auto same = eoo::index_ephemeral_from_buffer(*db, kId, "virtual://other", kBuffer, "Renamed");
    ASSERT_TRUE(same) << same.error().full_message();
    EXPECT_TRUE(same->empty());
    const std::string changed = kBuffer + "\n## Added\n\nA new clause on late fees.\n";
    auto more = eoo::index_ephemeral_from_buffer(*db, kId, kPath, changed, "Renamed");
    ASSERT_TRUE(more) << more.error().full_message();
    // Only the added section is new; the chunks of the unchanged sections are kept and not
    // reported again.
    EXPECT_EQ(more->size(), 1u);
    // Checks by id that the reported chunk is a new row and not one from the first call.
    for (int64_t id : *first) EXPECT_EQ(std::count(more->begin(), more->end(), id), 0);
    // The path and file name of the first write stay; the title follows the buffer.
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index WHERE id = ?1 AND file_path = "
                    "'virtual://untitled-1' AND file_name = 'Draft' AND title = 'Renamed'"),
              1);
}

}  // namespace
}  // namespace tavvel_test
