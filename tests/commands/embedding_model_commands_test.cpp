// The embedding model commands and the clearing of the index through the headless bridge:
// the model list and the default, the per-document statistics, the switch of the whole
// index to another model (its effect on the vectors, the vector tables and the queue, its
// failures leaving everything as it was) and the clear (counts, tables, queue, worker,
// `indexing:stats`).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/database.hpp"
#include "engine/installed.hpp"
#include "filesystem/config.hpp"
#include "lib/command_table.hpp"
#include "runtime/runtime.hpp"
#include "services/index/chunk_store.hpp"
#include "services/index/clear_index.hpp"
#include "services/index/embedding_provider.hpp"
#include "services/index/indexing_worker.hpp"
#include "services/index/model_switch.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/database_support.hpp"
#include "support/document_rows.hpp"
#include "support/embedding_mock.hpp"
#include "support/installed_models.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace tavvel_test {
namespace {

using namespace tavvel_lib;
using namespace std::chrono_literals;
using database::Connection;
using services::indexing_worker::IndexingWorker;
using services::indexing_worker::WaitKind;
using services::indexing_worker::WorkerHooks;
namespace ep = services::embedding_providers;
namespace fs = std::filesystem;

// In these tests this model has row id 2 and 768 dimensions, while the default, bge-m3, has id 1
// and 1024. A switch to it therefore has to change the vector table as well as the default flag.
constexpr const char* kNomic = "nomic-embed-text-v1.5";

// The fixture joins a real database, a worker, a settings file, installed model files and a mock
// embedding server inside one headless app. SetUp leaves a small index that is partly embedded,
// and the tests derive their expected counts from it. The worker's loop does not run until a test
// starts it.
class ModelCommands : public ::testing::Test {
  protected:
    // A fresh home per run, so a test may set the fixture up again.
    void SetUp() override {
        // Some tests call TearDown and SetUp in a loop. The running number gives each round its
        // own directory, so no database, settings or model files carry over from the round before.
        home = dir / ("run" + std::to_string(++runs));
        fs::create_directories(home);
        app = std::make_unique<shell::HeadlessApp>(shell::Folders::under(home / "app"),
                                                   program_dispatch());
        db = db::open_database(home / "tavvel.db");
        ASSERT_TRUE(db);
        app->app().manage(db);
        WorkerHooks hooks;
        // The hook reports an empty queue before it waits, which lets a test block on idle until
        // the loop has used up its jobs. It must still wait afterwards, or the loop would go round
        // without pause.
        hooks.wait = [this](IndexingWorker& w, WaitKind kind, runtime::Duration d) {
            if (kind == WaitKind::EmptyQueue) idle.notify();
            w.wait_interruptibly(d);
        };
        worker = std::make_shared<IndexingWorker>(hooks);
        app->app().manage(worker);
        config = std::make_shared<filesystem::TavvelConfig>(home / "data");
        ASSERT_TRUE(config->ensure_app_data());
        app->app().manage(config);
        // Each model answers with vectors of its own size.
        server.set_handler([this](const Json& request) {
            const std::string model = request.value("model", "");
            // A switch probes the new model and compares the size of the answer with the recorded
            // dimensions, so the mock has to give 768 values for this model and 1024 for the other
            // two.
            const std::size_t dims = model == kNomic ? 768 : 1024;
            Json data = Json::array();
            std::size_t i = 0;
            for (const auto& text : request.at("input")) {
                data.push_back(
                    {{"embedding", text_vector(text.get<std::string>(), dims)}, {"index", i++}});
            }
            return MockReply{200, Json{{"data", data}}.dump()};
        });
        engine = std::make_shared<FixedEndpointSource>(server.endpoint());
        app->app().manage<ep::EmbeddingEndpointSource>(engine);
        auto models = engine::models_dir(app->app());
        ASSERT_TRUE(models);
        // A model needs both a row and an installed file to be offered. The rows for the first two
        // are already in the opened database; the row for other-1024 is inserted below.
        for (const char* name : {"bge-m3", kNomic, "other-1024"}) {
            install_model(*models,
                          sample_record(name, "Q8_0", engine::installed::ModelRole::Embedding),
                          "GGUF", 64);
        }

        // The roots and the document paths are built from the same resolved directory, so they
        // share their leading text even if the temporary directory is reached through a link.
        indexed = fs::canonical(make_dir("indexed"));
        unindexed = fs::canonical(make_dir("unindexed"));
        save_roots({{indexed.string(), true}, {unindexed.string(), false}});
        // Two documents with chunks under the indexed root, one under the other root, one
        // without chunks; two chunks carry vectors of the default model.
        exec(
            "INSERT INTO embedding_models (name, provider, dimensions, is_default, "
            "is_available) VALUES ('other-1024', 'llamacpp', 1024, 0, 1);");
        add_document("doc_a", indexed / "a.md");
        add_document("doc_b", indexed / "sub" / "b.md");
        add_document("doc_c", unindexed / "c.md");
        add_document("doc_d", indexed / "d.md");
        a1 = add_chunk("doc_a", 0, "alpha one");
        // This chunk is left without a vector on purpose, so doc_a has two chunks of which one is
        // embedded, and the two numbers can be told apart in the statistics.
        a2 = add_chunk("doc_a", 1, "alpha two");
        b1 = add_chunk("doc_b", 0, "beta one");
        c1 = add_chunk("doc_c", 0, "gamma one");
        add_vector(a1);
        add_vector(b1);
        // The four jobs mix both operations with three states. A switch drops the two embed jobs
        // and keeps the two chunk jobs, whereas a clear goes by state: it drops the failed and the
        // completed job and keeps the two pending ones.
        exec(
            "UPDATE document_index SET embed_status = 'embedded' WHERE id IN ('doc_a', "
            "'doc_b');"
            "INSERT INTO indexing_queue (document_id, operation, priority, status) VALUES "
            "('doc_a', 'embed', 5, 'pending'), ('doc_c', 'embed', 5, 'failed'), "
            "('doc_d', 'chunk', 5, 'pending'), ('doc_b', 'chunk', 5, 'completed');");
    }
    void TearDown() override {
        // The worker is stopped before the app is released, so that a loop started by a test does
        // not go on working while the app is taken down.
        worker->stop();
        app.reset();
    }

    fs::path make_dir(const std::string& name) {
        fs::create_directories(home / name);
        return home / name;
    }
    void save_roots(const std::vector<std::pair<std::string, bool>>& roots) {
        // A new config is filled and saved each time, so the given list replaces the earlier
        // roots. The flag in each pair says whether documents under that root are to be indexed.
        filesystem::UserConfig user;
        for (const auto& [path, on] : roots) user.workspaces.roots.push_back({path, on});
        auto st = config->save_user_config(user);
        ASSERT_TRUE(st) << st.error().full_message();
    }
    void exec(const std::string& sql) {
        auto r = db->with_conn([&](const Connection& c) { return c.execute_batch(sql); });
        ASSERT_TRUE(r) << r.error().full_message() << "\n" << sql;
    }
    int64_t count(const std::string& sql) {
        auto r = db->with_conn([&](const Connection& c) { return c.query_value<int64_t>(sql); });
        EXPECT_TRUE(r) << r.error().full_message() << "\n" << sql;
        // No COUNT gives -1, so a failed query cannot pass for a real result. The helper also
        // serves for other single integers, such as the values in indexing_stats.
        return r ? *r : -1;
    }
    std::string text(const std::string& sql) {
        auto r = db->with_conn(
            [&](const Connection& c) { return c.query_optional<std::optional<std::string>>(sql); });
        EXPECT_TRUE(r) << r.error().full_message() << "\n" << sql;
        // Three layers are unwrapped: whether the query worked, whether there was a row, and
        // whether its column was NULL. group_concat over no rows gives one row holding NULL, so
        // "no default model" also reads as "(none)".
        return r && *r && **r ? ***r : "(none)";
    }
    void add_document(const std::string& id, const fs::path& path) {
        tavvel_test::rows::seed_row(
            *db, {id, path.string(), path.filename().string(), "h", "2024-01-01", id});
    }
    int64_t add_chunk(const std::string& doc, int64_t index, const std::string& content) {
        auto r = db->with_conn([&](const Connection& c) -> Result<int64_t> {
            TRY(c.execute(
                "INSERT INTO chunks (document_id, chunk_index, content, content_hash) VALUES "
                "(?1, ?2, ?3, 'h')",
                doc, index, content));
            // The id is read inside the same with_conn call as the insert, on the same connection,
            // because SQLite keeps the last row id per connection.
            return c.last_insert_rowid();
        });
        EXPECT_TRUE(r) << r.error().full_message();
        return r ? *r : 0;
    }
    // A vector in `table` and, unless `recorded` is false, its chunk_embeddings row.
    void add_vector(int64_t chunk_id, const std::string& table = "vec_chunks_1024",
                    std::size_t dims = 1024, bool recorded = true) {
        auto r = db->with_conn([&](const Connection& c) -> Status {
            // The vector is made from the chunk id, so different chunks get different input text.
            // dims has to agree with the size the table was declared with.
            const auto blob = services::chunk_embeddings::encode_vector(
                text_vector(std::to_string(chunk_id), dims));
            // The table name is joined into the statement because SQL parameters can stand for
            // values but not for table names.
            TRY(c.execute("INSERT INTO " + table + " (chunk_id, embedding) VALUES (?1, ?2)",
                          chunk_id, database::BlobView(blob)));
            // Without this row the vector exists in its table while chunk_embeddings knows nothing
            // of it, the state a clear must also cope with. The recorded model is fixed as id 1,
            // bge-m3.
            if (recorded)
                TRY(
                    c.execute("INSERT INTO chunk_embeddings (chunk_id, model_id, vec_table) "
                              "VALUES (?1, 1, ?2)",
                              chunk_id, table));
            return ok();
        });
        ASSERT_TRUE(r) << r.error().full_message();
    }
    shell::Response call(const std::string& name, const Json& args = Json::object()) {
        return app->invoke(name, args);
    }
    // On failure the error value is returned after the failed check, so the caller's comparison
    // fails as well and shows the message.
    Json ok_call(const std::string& name, const Json& args = Json::object()) {
        auto r = call(name, args);
        EXPECT_TRUE(r.ok) << name << ": " << r.value.dump();
        return r.value;
    }
    // What a failed switch or clear must leave as it found it.
    struct Snapshot {
        int64_t recorded, vectors, chunks, embedded_docs, embed_jobs, jobs;
        std::string default_model, active_table;
        // The defaulted comparison covers the six counts and both names, so a field added later is
        // compared without further work.
        bool operator==(const Snapshot&) const = default;
    };
    // For the untouched fixture this gives 2 recorded, 2 vectors, 4 chunks, 2 embedded documents,
    // 2 embed jobs, 4 jobs, bge-m3 and vec_chunks_1024. Two defaults at once would show up as both
    // names joined by a comma.
    Snapshot snapshot() {
        return {count("SELECT COUNT(*) FROM chunk_embeddings"),
                count("SELECT COUNT(*) FROM vec_chunks_1024"),
                count("SELECT COUNT(*) FROM chunks"),
                count("SELECT COUNT(*) FROM document_index WHERE embed_status = 'embedded'"),
                count("SELECT COUNT(*) FROM indexing_queue WHERE operation = 'embed'"),
                count("SELECT COUNT(*) FROM indexing_queue"),
                text("SELECT group_concat(name) FROM embedding_models WHERE is_default = 1"),
                text("SELECT value FROM settings WHERE key = 'active_vec_table'")};
    }
    void set_switch(bool on) {
        exec(std::string("INSERT OR REPLACE INTO settings (key, value) VALUES "
                         "('indexing_enabled', '") +
             (on ? "true" : "false") + "')");
    }
    // Holds the worker's run lock, as a job in progress does, until `release` fires.
    std::thread busy_worker(runtime::Notifier& entered, runtime::Notifier& release) {
        // The thread keeps references to both notifiers, so they have to outlive it: the caller
        // must fire release and join before they leave scope.
        return std::thread([this, &entered, &release] {
            auto held = worker->run_locked([&] {
                entered.notify();
                // The limit lets the thread end by itself if release is never fired.
                release.wait_for(30s);
            });
            EXPECT_TRUE(held);
        });
    }

    // Declared first and so destroyed last, after the objects that hold files open inside it.
    TempDir dir{"tavvel-model-cmds"};
    int runs = 0;
    fs::path home;
    std::unique_ptr<shell::HeadlessApp> app;
    std::shared_ptr<database::Database> db;
    std::shared_ptr<IndexingWorker> worker;
    std::shared_ptr<filesystem::TavvelConfig> config;
    // 1024 is the size used by the server's own vectors_reply. SetUp installs a handler that goes
    // by model instead, and one test puts the fixed size back to provoke a mismatch.
    MockEmbeddingServer server{1024};
    std::shared_ptr<FixedEndpointSource> engine;
    runtime::Notifier idle;
    fs::path indexed, unindexed;
    int64_t a1 = 0, a2 = 0, b1 = 0, c1 = 0;
};

TEST_F(ModelCommands, AreIndexCommandsWithTheirModes) {
    // The four commands that read or set a few rows are synchronous. The switch and the clear may
    // have to wait for the worker's current job, and they are the two asynchronous ones.
    const std::vector<std::pair<std::string, CommandMode>> cases = {
        {"get_embedding_models", CommandMode::Sync},
        {"get_default_embedding_model", CommandMode::Sync},
        {"set_default_embedding_model", CommandMode::Sync},
        {"get_document_embedding_stats", CommandMode::Sync},
        {"switch_embedding_model", CommandMode::Async},
        {"clear_all_embeddings", CommandMode::Async}};
    for (const auto& [name, mode] : cases) {
        const auto* entry = program_table().find(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->subsystem, Subsystem::Index) << name;
        EXPECT_EQ(entry->mode, mode) << name;
    }
}

TEST_F(ModelCommands, TheListHoldsTheAvailableModelsDefaultFirstThenByName) {
    auto models = engine::models_dir(app->app());
    ASSERT_TRUE(models);
    // Both models are installed, so the missing "hidden" can be explained by its is_available flag
    // alone.
    for (const char* name : {"alpha-embed", "hidden"}) {
        install_model(*models, sample_record(name, "Q8_0", engine::installed::ModelRole::Embedding),
                      "GGUF", 64);
    }
    // The comparison yields 1 for the named row and 0 for the rest, so one statement moves the
    // flag. By name alone the list would start with alpha-embed; with nomic as the default, the
    // first place shows that the default outranks the name.
    exec(
        "UPDATE embedding_models SET is_default = (name = 'nomic-embed-text-v1.5');"
        "INSERT INTO embedding_models (name, provider, dimensions, is_default, is_available) "
        "VALUES ('alpha-embed', 'llamacpp', 384, 0, 1), ('hidden', 'llamacpp', 384, 0, 0);");
    const Json list = ok_call("get_embedding_models");
    std::vector<std::string> names;
    for (const auto& m : list) names.push_back(m.at("name").get<std::string>());
    EXPECT_EQ(names, (std::vector<std::string>{kNomic, "alpha-embed", "bge-m3", "other-1024"}));
    // Comparing the dumped text pins the key names, their order and the booleans, which the table
    // stores as 0 and 1.
    EXPECT_EQ(list[0].dump(),
              R"({"id":2,"name":"nomic-embed-text-v1.5","provider":"llamacpp","dimensions":768,)"
              R"("isDefault":true,"isAvailable":true})");
}

// Only what could embed is offered: a row whose model is not downloaded (the seeded default
// before its download, one deleted since) or is installed as a chat model is left out.
TEST_F(ModelCommands, TheListOffersOnlyModelsInstalledForEmbedding) {
    auto models = engine::models_dir(app->app());
    ASSERT_TRUE(models);
    // This model is on disk and its row is marked available, so its role as a chat model is the
    // one reason left to omit it.
    install_model(*models, sample_record("chatty", "Q8_0", engine::installed::ModelRole::Chat),
                  "GGUF", 64);
    exec(
        "INSERT INTO embedding_models (name, provider, dimensions, is_default, is_available) "
        "VALUES ('never-downloaded', 'llamacpp', 384, 0, 1), ('chatty', 'llamacpp', 384, 0, 1);");
    // bge-m3 is still the default row, which shows that being the default does not keep a model in
    // the list once its files are gone.
    fs::remove_all(*models / "bge-m3");
    const Json list = ok_call("get_embedding_models");
    std::vector<std::string> names;
    for (const auto& m : list) names.push_back(m.at("name").get<std::string>());
    EXPECT_EQ(names, (std::vector<std::string>{kNomic, "other-1024"}));
}

TEST_F(ModelCommands, TheDefaultModelOrTheNoRowMessage) {
    EXPECT_EQ(ok_call("get_default_embedding_model").at("name"), "bge-m3");
    // With no default left the command fails with the database's own message rather than answering
    // null.
    exec("UPDATE embedding_models SET is_default = 0");
    auto r = call("get_default_embedding_model");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Query returned no rows");
}

TEST_F(ModelCommands, SettingTheDefaultChecksTheNameAndLeavesOneDefault) {
    struct Case {
        std::string name;
        std::optional<std::string> error;
        std::string defaults_after;
    };
    // The cases run in order on one database, so a refused name has to leave the default set by
    // the case before it. The last one shows that names are matched with regard to case.
    const std::vector<Case> cases = {
        {kNomic, std::nullopt, kNomic},
        {"no-such-model", "Model not found: no-such-model", kNomic},
        {"bge-m3", std::nullopt, "bge-m3"},
        {"BGE-M3", "Model not found: BGE-M3", "bge-m3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call("set_default_embedding_model", {{"modelName", c.name}});
        EXPECT_EQ(r.ok, !c.error) << r.value.dump();
        if (c.error) {
            EXPECT_EQ(r.value, *c.error);
        }
        // All the default names are joined, so an old flag left standing beside the new one would
        // give two names and fail.
        EXPECT_EQ(text("SELECT group_concat(name) FROM embedding_models WHERE is_default = 1"),
                  c.defaults_after);
    }
    // Nothing but the flag changed.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_embeddings"), 2);
    EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'active_vec_table'"), "vec_chunks_1024");
    auto missing = call("set_default_embedding_model");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value,
              "invalid args `modelName` for command `set_default_embedding_model`: command "
              "set_default_embedding_model missing required key modelName");
}

TEST_F(ModelCommands, DocumentStatisticsCountChunksAndVectors) {
    // doc_a has the chunks a1 and a2, and a1 alone has a vector: two in total, one embedded, by
    // one model.
    EXPECT_EQ(ok_call("get_document_embedding_stats", {{"documentId", "doc_a"}}).dump(),
              R"({"documentId":"doc_a","totalChunks":2,"embeddedChunks":1,)"
              R"("modelsUsed":["bge-m3"]})");
    // An unknown document is no error; it gets zeros and an empty list.
    EXPECT_EQ(ok_call("get_document_embedding_stats", {{"documentId", "doc_none"}}).dump(),
              R"({"documentId":"doc_none","totalChunks":0,"embeddedChunks":0,"modelsUsed":[]})");
}

TEST_F(ModelCommands, ASwitchEmptiesTheVectorsMakesTheNewTableActiveAndQueuesTheIndexedRoots) {
    worker->pause();  // paused by the user before: running again after
    // Two documents are scheduled out of four: doc_a and doc_b have chunks under the indexed root,
    // doc_c lies under the root that is switched off, and doc_d has no chunks to embed.
    const Json result = ok_call("switch_embedding_model", {{"modelName", kNomic}});
    EXPECT_EQ(result.dump(),
              R"({"oldModel":"bge-m3","newModel":"nomic-embed-text-v1.5","documentsScheduled":2})");
    EXPECT_FALSE(worker->is_paused());
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_embeddings"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vec_chunks_1024"), 0);
    // The zero also proves that the new table was created, because a query on a missing table
    // would fail and give -1.
    EXPECT_EQ(count("SELECT COUNT(*) FROM vec_chunks_768"), 0);
    EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'active_vec_table'"), "vec_chunks_768");
    EXPECT_EQ(text("SELECT group_concat(name) FROM embedding_models WHERE is_default = 1"), kNomic);
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index WHERE embed_status IS NOT NULL"), 0);
    // The text chunks do not depend on the model, so they stay and the new jobs can embed them
    // without splitting the documents again.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 4);
    // The old embed jobs are gone; one new embed job per chunked document of the indexed
    // root; the chunk jobs stay.
    EXPECT_EQ(text("SELECT group_concat(document_id || ':' || status || ':' || priority || ':' "
                   "|| model_id, ' ') FROM (SELECT * FROM indexing_queue WHERE operation = "
                   "'embed' ORDER BY document_id)"),
              "doc_a:pending:0:2 doc_b:pending:0:2");
    EXPECT_EQ(count("SELECT COUNT(*) FROM indexing_queue WHERE operation = 'chunk'"), 2);
    EXPECT_EQ(count("SELECT value FROM indexing_stats WHERE key = 'embedded_chunks'"), 0);
    EXPECT_EQ(count("SELECT value FROM indexing_stats WHERE key = 'total_chunks'"), 4);
    // The probe went to the new model.
    ASSERT_FALSE(server.requests().empty());
    // The test never starts the worker's loop, and both new jobs were still pending above, so this
    // request came from the switch itself.
    EXPECT_EQ(server.requests().back().json.value("model", ""), kNomic);
}

TEST_F(ModelCommands, ASwitchBetweenModelsOfOneSizeKeepsTheTableEmptied) {
    // Not listed, but found by name: the probe decides.
    exec("UPDATE embedding_models SET is_available = 0 WHERE name = 'other-1024'");
    // Vector tables are named after their dimensions, so going from one model of 1024 to another
    // keeps the name. The old vectors still have to go, since vectors from different models cannot
    // be compared.
    const Json result = ok_call("switch_embedding_model", {{"modelName", "other-1024"}});
    EXPECT_EQ(result.at("documentsScheduled"), 2);
    EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'active_vec_table'"), "vec_chunks_1024");
    EXPECT_EQ(count("SELECT COUNT(*) FROM vec_chunks_1024"), 0);
    // The 768 table is not made in advance; it appears with the first switch to a model of that
    // size.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'vec_chunks_768'"), 0);
}

TEST_F(ModelCommands, ASwitchWithoutIndexedRootsQueuesNothing) {
    save_roots({{indexed.string(), false}, {unindexed.string(), false}});
    const Json result = ok_call("switch_embedding_model", {{"modelName", kNomic}});
    EXPECT_EQ(result.at("documentsScheduled"), 0);
    // The two old embed jobs are gone as well, since they are dropped whether or not new ones take
    // their place.
    EXPECT_EQ(count("SELECT COUNT(*) FROM indexing_queue WHERE operation = 'embed'"), 0);
}

TEST_F(ModelCommands, AnInvalidActiveTableIsLeftAloneAndTheSwitchGoesOn) {
    // A valid name ends in digits alone. The first value has nothing after the prefix and the
    // second has a letter after its digits.
    for (const std::string& stored : {std::string("vec_chunks_"), std::string("vec_chunks_12a")}) {
        SCOPED_TRACE(stored);
        // The first round leaves nomic as the default, so bge-m3 has to be restored; otherwise the
        // second round would stop at "Already using this model".
        exec(
            "UPDATE embedding_models SET is_default = (name = 'bge-m3');"
            "INSERT OR REPLACE INTO settings (key, value) VALUES ('active_vec_table', '" +
            stored + "')");
        log::Capture log;
        auto r = call("switch_embedding_model", {{"modelName", kNomic}});
        EXPECT_TRUE(r.ok) << r.value.dump();
        EXPECT_TRUE(log.contains("switch_embedding_model: invalid active_vec_table \"" + stored +
                                 "\" \xE2\x80\x94 skipping clear"));
        // The bad name is skipped for clearing but then replaced, so the setting is valid again
        // after the switch.
        EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'active_vec_table'"),
                  "vec_chunks_768");
    }
}

TEST_F(ModelCommands, ASwitchThatCannotStartChangesNothing) {
    struct Case {
        std::string label;
        std::string model;
        // Run after SetUp has rebuilt the fixture. The lambdas reach the fixture's members when
        // called, so they act on the new database, server and settings and not on those present
        // when the list was built.
        std::function<void()> arrange;
        std::string error;
        // The first three cases fail while the models are being looked up, and the user's pause
        // survives. The four later failures leave the worker running, even though it was paused
        // before the call.
        bool paused_after;  // the user's pause, set before each case
    };
    // The cases go from the earliest failure to the latest: the rows, the installed files, the
    // probe's answer, the size of its vectors (1024 against the recorded 768), and last the
    // settings needed to choose which documents to schedule.
    const std::vector<Case> cases = {
        {"current default", "bge-m3", [] {}, "Already using this model", true},
        {"unknown name", "no-such-model", [] {}, "Model not found: Query returned no rows", true},
        {"no default", kNomic, [&] { exec("UPDATE embedding_models SET is_default = 0"); },
         "No default embedding model: Query returned no rows", true},
        {"not downloaded", kNomic,
         [&] { fs::remove_all(engine::models_dir(app->app()).value() / kNomic); },
         "embedding model 'nomic-embed-text-v1.5' is not downloaded \xE2\x80\x94 open Settings "
         "\xE2\x86\x92 Models",
         false},
        {"engine refuses", kNomic,
         [&] { server.set_handler([](const Json&) {
                   return MockReply{500, "{}"};
               }); },
         "Model 'nomic-embed-text-v1.5' is not available. Download it in Settings \xE2\x86\x92 "
         "Models first.",
         false},
        {"wrong vector size", kNomic,
         [&] { server.set_handler([&](const Json& r) { return server.vectors_reply(r); }); },
         "Model 'nomic-embed-text-v1.5' gives vectors of 1024 dimensions, but it is recorded "
         "with 768; the index was not switched.",
         false},
        {"unreadable settings", kNomic,
         [&] { std::ofstream(config->config_path(), std::ios::trunc) << "workspaces: [unclosed"; },
         "The settings file could not be read, so the documents could not be scheduled for "
         "re-embedding; the embedding model was not switched.",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh copy of the fixture's models and handler each time.
        TearDown();
        SetUp();
        c.arrange();
        // Taken after arrange, because that step may itself change the state: in the "no default"
        // case the default already reads "(none)" before the call.
        const Snapshot before = snapshot();
        worker->pause();
        auto r = call("switch_embedding_model", {{"modelName", c.model}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, c.error);
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(worker->is_paused(), c.paused_after);
    }
}

// A statement failing anywhere in the replacement leaves the old model, its table and its
// vectors, and the old jobs, as they were.
TEST_F(ModelCommands, ASwitchFailingMidWayRollsTheWholeReplacementBack) {
    // Each trigger stops one step of the replacement, with the earlier ones already done. The WHEN
    // clauses narrow two of them: clearing the old default flag still passes and setting the new
    // one fails, and other settings can still be written.
    const std::vector<std::pair<std::string, std::string>> failures = {
        {"vector rows", "BEFORE DELETE ON chunk_embeddings"},
        {"status", "BEFORE UPDATE ON document_index"},
        {"old jobs", "BEFORE DELETE ON indexing_queue"},
        {"default flag", "BEFORE UPDATE OF is_default ON embedding_models WHEN NEW.is_default = 1"},
        {"active table", "BEFORE INSERT ON settings WHEN NEW.key = 'active_vec_table'"},
        {"scheduling", "BEFORE INSERT ON indexing_queue"},
    };
    for (const auto& [label, when] : failures) {
        SCOPED_TRACE(label);
        // ABORT undoes the failing statement but leaves an open transaction and its earlier
        // changes in place. An unchanged snapshot therefore shows that the switch rolled the rest
        // back itself.
        exec("CREATE TRIGGER refuse " + when + " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
        const Snapshot before = snapshot();
        auto r = call("switch_embedding_model", {{"modelName", kNomic}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, "refused");
        EXPECT_EQ(snapshot(), before);
        // Creating a table is part of a SQLite transaction too, so the new vector table must
        // disappear with the rollback.
        EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'vec_chunks_768'"), 0);
        EXPECT_FALSE(worker->is_paused());
        // The next round creates a trigger of the same name, which would fail while this one
        // exists.
        exec("DROP TRIGGER refuse");
    }
    // And with the triggers gone the same switch goes through.
    EXPECT_TRUE(call("switch_embedding_model", {{"modelName", kNomic}}).ok);
}

TEST_F(ModelCommands, ABusyWorkerBoundsTheWaitOfSwitchAndClear) {
    // A limit of 50 ms makes both commands give up quickly, well within the 30 seconds for which
    // the job holds the lock.
    app->app().manage(std::make_shared<services::model_switch::SwitchOptions>(
        services::model_switch::SwitchOptions{50ms}));
    app->app().manage(std::make_shared<services::clear_index::ClearOptions>(
        services::clear_index::ClearOptions{50ms}));
    runtime::Notifier entered, release;
    std::thread job = busy_worker(entered, release);
    // Without this wait the switch could take the lock before the other thread does, and would
    // then succeed.
    ASSERT_TRUE(entered.wait_for(30s));
    const Snapshot before = snapshot();

    auto switched = call("switch_embedding_model", {{"modelName", kNomic}});
    EXPECT_FALSE(switched.ok);
    EXPECT_EQ(switched.value,
              "The indexing worker did not finish its current job in time; the embedding model "
              "was not switched.");
    // The switch had to give up, and it must not leave the worker paused behind it.
    EXPECT_FALSE(worker->is_paused());
    auto cleared = call("clear_all_embeddings");
    EXPECT_FALSE(cleared.ok);
    EXPECT_EQ(cleared.value,
              "The indexing worker did not finish its current job in time; nothing was cleared.");
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(app->events().named("indexing:stats").empty());

    release.notify();
    job.join();
    // The same call with the same short limit succeeds once the lock is free, so the refusal came
    // from the busy worker alone.
    EXPECT_TRUE(call("clear_all_embeddings").ok);
}

TEST_F(ModelCommands, AClearEmptiesEveryVectorTableAndKeepsThePendingJobs) {
    // A vector in the active table that no chunk_embeddings row names, and a row naming a
    // table whose name is no vector table's.
    add_vector(a2, "vec_chunks_1024", 1024, false);
    // vec_chunks_8 is a proper vector table that is not the active one. vec_chunks_8x merely
    // resembles one by name, and its single row is there to show that the clear does not touch it.
    exec(
        "CREATE VIRTUAL TABLE vec_chunks_8 USING vec0(chunk_id INTEGER PRIMARY KEY, "
        "embedding FLOAT[8] distance_metric=cosine);"
        "CREATE TABLE vec_chunks_8x (chunk_id INTEGER);"
        "INSERT INTO vec_chunks_8x VALUES (1);");
    add_vector(c1, "vec_chunks_8", 8);
    // The active table, which no row names.
    exec(
        "CREATE VIRTUAL TABLE vec_chunks_4 USING vec0(chunk_id INTEGER PRIMARY KEY, "
        "embedding FLOAT[4] distance_metric=cosine);"
        "UPDATE settings SET value = 'vec_chunks_4' WHERE key = 'active_vec_table';");
    // This vector can be found through the active_vec_table setting alone, since no
    // chunk_embeddings row leads to its table.
    add_vector(b1, "vec_chunks_4", 4, false);
    exec("INSERT INTO chunk_embeddings (chunk_id, model_id, vec_table) VALUES (" +
         std::to_string(a2) + ", 1, 'vec_chunks_8x')");
    // With indexing off the clear does not queue the documents again, so the jobs found afterwards
    // are the ones it kept.
    set_switch(false);
    exec("UPDATE document_index SET index_status = 'indexed' WHERE id != 'doc_d'");
    log::Capture log;
    const Json result = ok_call("clear_all_embeddings");
    // The second number counts chunk_embeddings rows: a1, b1, c1 and a2 make 4. The three vector
    // tables together hold five vectors, because two were stored without such a row.
    EXPECT_EQ(result.dump(), R"({"chunksCleared":4,"embeddingsCleared":4})");
    for (const char* table :
         {"chunks", "chunk_embeddings", "vec_chunks_1024", "vec_chunks_8", "vec_chunks_4"})
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    EXPECT_EQ(count("SELECT COUNT(*) FROM vec_chunks_8x"), 1);
    EXPECT_TRUE(
        log.contains("clear_all_embeddings: skipping invalid vec table name \"vec_chunks_8x\""));
    EXPECT_TRUE(log.contains("Cleared all embeddings: 4 chunks, 4 embeddings"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index WHERE embed_status IS NOT NULL"), 0);
    // The index status is left as it was, three documents indexed and doc_d pending, while the
    // embed status was reset for all of them.
    EXPECT_EQ(text("SELECT group_concat(id || ':' || index_status, ' ') FROM (SELECT * FROM "
                   "document_index ORDER BY id)"),
              "doc_a:indexed doc_b:indexed doc_c:indexed doc_d:pending");
    // The pending jobs stay, both doc_a's embed and doc_d's chunk. The failed job of doc_c and the
    // completed one of doc_b are removed.
    EXPECT_EQ(text("SELECT group_concat(document_id || ':' || status, ' ') FROM (SELECT * FROM "
                   "indexing_queue ORDER BY document_id)"),
              "doc_a:pending doc_d:pending");
    EXPECT_EQ(count("SELECT value FROM indexing_stats WHERE key = 'total_chunks'"), 0);
}

TEST_F(ModelCommands, AClearFollowsTheIndexingSwitchForTheWorkerAndTheEvent) {
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "switch on" : "switch off");
        TearDown();
        SetUp();
        // The loop is started with indexing on in both rounds, and the switch is set to the
        // round's value only after the queue has run empty. The off round therefore also begins
        // with a running worker.
        set_switch(true);
        ASSERT_TRUE(call("start_indexing_worker").ok);
        ASSERT_TRUE(idle.wait_for(30s));
        set_switch(on);
        // Claimed by the first loop: completed, so it is cleared.
        exec("DELETE FROM indexing_queue WHERE status = 'pending'");
        // The first loop has sent events of its own, so the counts taken here mark where those of
        // the clear begin.
        const std::size_t stats_before = app->events().named("indexing:stats").size();
        const std::size_t progress_before = app->events().named("indexing:progress").size();
        ASSERT_TRUE(call("clear_all_embeddings").ok);
        const auto stats = app->events().named("indexing:stats");
        ASSERT_GT(stats.size(), stats_before);
        // The clear's own event: after the stopped loop's final one, the state once the
        // documents went back on the queue (the worker stopped, its restart still to come),
        // so the page never reads a cleared index as up to date while they wait.
        bool found = false;
        for (std::size_t i = stats_before; i < stats.size(); ++i) {
            // The three pending documents are doc_a, doc_b and doc_d, which have no chunks after
            // the clear; doc_c is under the root that is not indexed. The other stats events of
            // this stretch may differ, so one match is enough.
            found |= stats[i].payload.dump() == Json({{"isRunning", false},
                                                      {"isPaused", false},
                                                      {"queuePending", on ? 3 : 0},
                                                      {"queueProcessing", 0},
                                                      {"totalIndexed", 0}})
                                                    .dump();
        }
        EXPECT_TRUE(found);
        if (on) {
            // Every unchunked document of the indexed root is queued and a new loop runs
            // the jobs: "processing" and "completed" for each.
            EXPECT_EQ(text("SELECT group_concat(document_id, ' ') FROM (SELECT document_id FROM "
                           "indexing_queue WHERE operation = 'chunk' ORDER BY document_id)"),
                      "doc_a doc_b doc_d");
            // Three documents with two events each make six. Waiting for them lets the new loop
            // finish before its completed jobs are counted.
            ASSERT_TRUE(
                app->events().wait_for_count("indexing:progress", progress_before + 6, 30000ms));
            EXPECT_EQ(count("SELECT COUNT(*) FROM indexing_queue WHERE status = 'completed'"), 3);
            EXPECT_TRUE(worker->is_running());
        } else {
            // The pending jobs were deleted before the call and the clear removed the finished
            // ones, so with nothing queued again the table is empty.
            EXPECT_EQ(count("SELECT COUNT(*) FROM indexing_queue"), 0);
            EXPECT_FALSE(worker->is_running());
        }
    }
}

TEST_F(ModelCommands, AClearOfAnEmptyIndexAnswersZeroAndStillReports) {
    exec("DELETE FROM chunk_embeddings; DELETE FROM vec_chunks_1024; DELETE FROM chunks;");
    set_switch(false);
    EXPECT_EQ(ok_call("clear_all_embeddings").dump(),
              R"({"chunksCleared":0,"embeddingsCleared":0})");
    // No loop runs in this test, so the single event is the clear's own, sent although there was
    // nothing to delete.
    EXPECT_EQ(app->events().named("indexing:stats").size(), 1u);
}

TEST_F(ModelCommands, AClearFailingMidWayDeletesNothing) {
    // These triggers fire per row, so each depends on the fixture giving the clear a row to touch
    // in that table.
    for (const char* when :
         {"BEFORE DELETE ON chunks", "BEFORE DELETE ON indexing_queue",
          "BEFORE UPDATE ON document_index", "BEFORE UPDATE ON indexing_stats"}) {
        SCOPED_TRACE(when);
        exec(std::string("CREATE TRIGGER refuse ") + when +
             " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
        const Snapshot before = snapshot();
        auto r = call("clear_all_embeddings");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, "refused");
        // After a refusal in a later statement the chunks and vectors must still be there, so the
        // deletions before it have to share its transaction.
        EXPECT_EQ(snapshot(), before);
        exec("DROP TRIGGER refuse");
    }
    // None of the four failed clears reported new statistics, so the event is sent only for a
    // clear that succeeded.
    EXPECT_TRUE(app->events().named("indexing:stats").empty());
}

}  // namespace
}  // namespace tavvel_test
