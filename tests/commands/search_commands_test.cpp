// The semantic search commands through the headless bridge: the application's embedding
// engine (a loopback stand-in), the installed model in the app's models folder, vectors
// stored by the real provider, and the answers and error texts the front end receives.

#include <set>

#include <gtest/gtest.h>

#include "database/database.hpp"
#include "engine/installed.hpp"
#include "lib/command_table.hpp"
#include "services/index/chunk_store.hpp"
#include "services/index/embedding_provider.hpp"
#include "services/index/provider_factory.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/database_support.hpp"
#include "support/document_rows.hpp"
#include "support/embedding_mock.hpp"
#include "support/installed_models.hpp"
#include "support/program.hpp"

namespace {

using namespace tavvel_lib;
using namespace tavvel_lib::database;
using tavvel_test::db::TempDir;
namespace ep = tavvel_lib::services::embedding_providers;

// Stores vectors for three small chunks in two documents, then checks what searching by text and
// by chunk returns. Both the chunks and the query get their vectors from the same mock server,
// reached through the endpoint source held in the app's record, so equal texts meet with a full
// score. SetUp leaves that source unregistered: a test that needs vectors calls manage_engine and
// then embed_all before it searches. Without the source a search still succeeds, but with an empty
// result and a status saying so.
class SearchCommands : public ::testing::Test {
  protected:
    // A failed ASSERT in here makes the framework skip the test body, so the tests can use db_ and
    // app_ without checking them.
    void SetUp() override {
        db_ = tavvel_test::db::open_database(dir_ / "tavvel.db");
        ASSERT_TRUE(db_);
        app_ = std::make_unique<shell::HeadlessApp>(shell::Folders::under(dir_ / "app"),
                                                    tavvel_test::program_dispatch());
        app_->app().manage<Database>(db_);
        auto models = engine::models_dir(app_->app());
        ASSERT_TRUE(models);
        // Installed in the app's own models folder under the same name, bge-m3, that embed_all
        // asks the provider factory for.
        tavvel_test::install_model(
            *models,
            tavvel_test::sample_record("bge-m3", "Q8_0", engine::installed::ModelRole::Embedding),
            "GGUF", 64);
        // The value must be exactly the lower-case word true to switch indexing on. OR REPLACE
        // keeps the statement from failing if the key already has a row.
        exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('indexing_enabled', 'true');");
        // The documents go in before the chunks, whose document_id refers to them.
        tavvel_test::rows::seed_rows(*db_,
                                     {{"doc_a", "/w/a.md", "a.md", "h", "2024-01-01", "Alpha"},
                                      {"doc_b", "/w/b.md", "b.md", "h", "2024-01-01", "Beta"}});
        // Chunks 1 and 3 differ only in letter case and belong to different documents, while chunk
        // 2 has another text. The offsets fit the contents: "Payment Terms" is 13 characters, from
        // 0 to 13, and "Notice period" runs from 14 to 27.
        exec(
            "INSERT INTO chunks (id, document_id, chunk_index, content, content_hash, "
            "section_path, start_offset, end_offset) VALUES "
            "(1, 'doc_a', 0, 'Payment Terms', 'h', NULL, 0, 13),"
            "(2, 'doc_a', 1, 'Notice period', 'h', 'Term', 14, 27),"
            "(3, 'doc_b', 0, 'payment terms', 'h', NULL, 0, 13);");
        engine_ = std::make_shared<tavvel_test::FixedEndpointSource>(server_.endpoint());
    }
    // Kept out of SetUp so that a test can also see the app before it has an engine.
    void manage_engine() { app_->app().manage<ep::EmbeddingEndpointSource>(engine_); }
    // Stores vectors for the three chunks through the real provider. The provider is made from the
    // app's record, so manage_engine is called first.
    void embed_all() {
        auto provider = ep::create_provider(app_->app(), "bge-m3");
        ASSERT_TRUE(provider) << provider.error().full_message();
        auto stored = services::chunk_embeddings::embed_chunks(*db_, {1, 2, 3}, **provider, 1);
        ASSERT_TRUE(stored) << stored.error().full_message();
        ASSERT_EQ(*stored, 3u);
    }
    // The ASSERT leaves only this helper, not its caller; a statement that fails marks the test as
    // failed, but the lines after the call still run.
    void exec(const std::string& sql) {
        auto r = db_->with_conn([&](const Connection& c) { return c.execute_batch(sql); });
        ASSERT_TRUE(r) << r.error().message();
    }

    // Declared first and therefore destroyed last, after the database and the app that keep their
    // files in it.
    TempDir dir_;
    tavvel_test::MockEmbeddingServer server_{1024};
    std::shared_ptr<tavvel_test::FixedEndpointSource> engine_;
    std::shared_ptr<Database> db_;
    std::unique_ptr<shell::HeadlessApp> app_;
};

// Looks the commands up in the program's own table, so a missing entry or a changed mode is caught
// without running them.
TEST_F(SearchCommands, AreInTheCommandTableAsAsynchronousIndexCommands) {
    for (const char* name : {"search_chunks", "find_similar_chunks"}) {
        const auto* entry = tavvel_test::program_table().find(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->subsystem, Subsystem::Index) << name;
        EXPECT_EQ(entry->mode, CommandMode::Async) << name;
    }
}

TEST_F(SearchCommands, SearchAnswersTheNearestChunksWithTheirDocuments) {
    manage_engine();
    embed_all();
    // The query is lower-cased, so it meets both chunks that read "payment terms".
    auto found = app_->invoke("search_chunks", Json{{"query", "PAYMENT Terms"}});
    ASSERT_TRUE(found.ok) << found.value;
    ASSERT_EQ(found.value["status"], "ok");
    const Json& results = found.value["results"];
    ASSERT_EQ(results.size(), 2u) << found.value;
    // The keys are gathered in the order the object holds them, so the comparison fixes their
    // order in the answer as well as their names.
    std::vector<std::string> keys;
    for (auto it = results[0].begin(); it != results[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"chunkId", "documentId", "documentTitle", "filePath",
                                              "content", "sectionPath", "startOffset", "endOffset",
                                              "score", "matchType"}));
    // Both hits have the same score, so neither is bound to come first; the ids are compared as a
    // set.
    std::set<int64_t> ids = {results[0]["chunkId"].get<int64_t>(),
                             results[1]["chunkId"].get<int64_t>()};
    EXPECT_EQ(ids, (std::set<int64_t>{1, 3}));
    for (const Json& r : results) {
        // The texts are equal once lower-cased, so their vectors are the same and the similarity
        // is 1.
        EXPECT_FLOAT_EQ(r["score"].get<float>(), 1.0f);
        EXPECT_EQ(r["matchType"], "vector");
        EXPECT_TRUE(r["sectionPath"].is_null());
    }
    // The last request carried the query, lower-cased, with the key.
    const auto requests = server_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().json["input"], Json::array({"payment terms"}));
    EXPECT_EQ(requests.back().authorization, "Bearer " + server_.key());

    // The path given is that of a document and not of a folder above it. The chunk in that very
    // document is not returned, so the scope does not match a file by its own path.
    auto scoped =
        app_->invoke("search_chunks", Json{{"query", "payment terms"}, {"folder", "/w/a.md"}});
    ASSERT_TRUE(scoped.ok) << scoped.value;
    EXPECT_EQ(scoped.value["results"], Json::array());
    // An empty folder means no scope at all, the same as leaving it out.
    auto unscoped = app_->invoke("search_chunks", Json{{"query", "payment terms"}, {"folder", ""}});
    ASSERT_TRUE(unscoped.ok) << unscoped.value;
    EXPECT_EQ(unscoped.value["results"].size(), 2u);

    // The chunk asked about is not part of its own answer. What remains is chunk 3, the same
    // wording in the other document, marked "semantic" where the text search says "vector".
    auto similar = app_->invoke("find_similar_chunks", Json{{"chunkId", 1}});
    ASSERT_TRUE(similar.ok) << similar.value;
    ASSERT_EQ(similar.value.size(), 1u) << similar.value;
    EXPECT_EQ(similar.value[0]["chunkId"], 3);
    EXPECT_EQ(similar.value[0]["documentTitle"], "Beta");
    EXPECT_EQ(similar.value[0]["matchType"], "semantic");
}

TEST_F(SearchCommands, AnswersTheFrontEndCanShow) {
    struct Case {
        const char* name;
        bool engine;
        std::string command;
        Json args;
        bool ok;
        Json value;
    };
    // The row without an engine has to stay first: the rows share one app, and once the source is
    // registered it remains for the rest. No row embeds anything, which is why the last one finds
    // an empty index and still reports "ok".
    const std::vector<Case> cases = {
        {"no engine yet",
         false,
         "search_chunks",
         {{"query", "x"}},
         true,
         Json{{"results", Json::array()}, {"status", "service_unavailable"}}},
        {"similar without a chunk",
         true,
         "find_similar_chunks",
         {{"chunkId", 99}},
         false,
         "Chunk not found: Query returned no rows"},
        {"no query", true, "search_chunks", Json::object(), false,
         "invalid args `query` for command `search_chunks`: command search_chunks missing "
         "required key query"},
        {"a negative limit",
         true,
         "search_chunks",
         {{"query", "x"}, {"limit", -1}},
         false,
         "invalid args `limit` for command `search_chunks`: invalid value: integer `-1`, "
         "expected u64"},
        {"nothing stored yet",
         true,
         "search_chunks",
         {{"query", "x"}},
         true,
         Json{{"results", Json::array()}, {"status", "ok"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.engine) manage_engine();
        auto got = app_->invoke(c.command, c.args);
        EXPECT_EQ(got.ok, c.ok) << got.value;
        // The whole value is compared, so a successful answer is held to its status as well as its
        // results, and a failure to its exact text.
        EXPECT_EQ(got.value, c.value);
    }
}

}  // namespace
