// The per-document index commands through the headless bridge: embedding one document's
// chunks, whether a model is ready, indexing and re-indexing with the embedded event, the
// save notice, scheduling with its priority levels, the counters and the embedded check.
// The engine is a loopback stand-in that answers each text with a vector of its own.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "engine/installed.hpp"
#include "filesystem/config.hpp"
#include "filesystem/user_config.hpp"
#include "lib/command_table.hpp"
#include "services/index/chunk_store.hpp"
#include "services/index/embedding_provider.hpp"
#include "services/index/indexing_worker.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/database_support.hpp"
#include "support/document_rows.hpp"
#include "support/embedding_mock.hpp"
#include "support/installed_models.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib;
using namespace tavvel_lib::database;
namespace ep = tavvel_lib::services::embedding_providers;
namespace ce = tavvel_lib::services::chunk_embeddings;

// A larger count only appends: paragraphs(3) starts with the exact text of paragraphs(2). The save
// notice test relies on this to get one new chunk and leave the earlier ones unchanged.
std::string paragraphs(int count) {
    std::string text = "# Notes\n\n";
    for (int i = 0; i < count; ++i) {
        text += "## Part " + std::to_string(i) + "\n\n";
        // Long enough that every section becomes a chunk of its own.
        for (int w = 0; w < 90; ++w) text += "word" + std::to_string(i) + " ";
        text += "\n\n";
    }
    return text;
}

// The commands run against a real database and config on disk, while embedding requests go to the
// mock server through engine_. Members are destroyed in reverse order, so app_ goes before the
// config, database, engine source and server it was given; keep it declared last.
class IndexDocumentCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        log::set_quiet(true);
        // Resolved first, so that a link on the way to the temporary folder cannot make root_ and
        // the stored file paths differ from the resolved path of the same file.
        base_ = fs::canonical(dir_.path());
        root_ = base_ / "root";
        fs::create_directories(root_);
        db_ = tavvel_test::db::open_database(base_ / "tavvel.db");
        ASSERT_TRUE(db_);
        // The config and the app must share these folders, so that settings saved through config_
        // belong to the app under test.
        folders_ = shell::Folders::under(base_ / "app");
        config_ = std::make_shared<filesystem::TavvelConfig>(folders_.app_data);
        ASSERT_TRUE(config_->ensure_app_data());
        app_ = std::make_unique<shell::HeadlessApp>(folders_, tavvel_test::program_dispatch());
        app_->app().manage<Database>(db_);
        app_->app().manage<filesystem::TavvelConfig>(config_);
        engine_ = std::make_shared<tavvel_test::FixedEndpointSource>(server_.endpoint());
        app_->app().manage<ep::EmbeddingEndpointSource>(engine_);
        // The models folder is looked up through the app, so models can be installed only after
        // app_ exists.
        auto models = engine::models_dir(app_->app());
        ASSERT_TRUE(models);
        tavvel_test::install_model(
            *models,
            tavvel_test::sample_record("bge-m3", "Q8_0", engine::installed::ModelRole::Embedding),
            "GGUF", 64);
        // Installed without naming the embedding role, unlike bge-m3 above. It serves as the model
        // that is present but not usable for embedding.
        tavvel_test::install_model(*models, tavvel_test::sample_record("chatty", "Q4_K_M"), "GGUF",
                                   64);
    }

    void exec(const std::string& sql) {
        auto r = db_->with_conn([&](const Connection& c) { return c.execute_batch(sql); });
        ASSERT_TRUE(r) << r.error().message();
    }
    // A failed query is reported together with its SQL and answers -1, a value that no caller
    // expects.
    int64_t count(const std::string& sql) {
        auto r = db_->with_conn([&](const Connection& c) { return c.query_value<int64_t>(sql); });
        EXPECT_TRUE(r) << sql << ": " << r.error().message();
        return r ? *r : -1;
    }
    // The outer optional is empty when there is no row and the inner one when the column is NULL.
    // Both come out as nullopt, and so does a failed query, so comparing with a text fails in all
    // three cases.
    std::optional<std::string> text(const std::string& sql) {
        auto r = db_->with_conn(
            [&](const Connection& c) { return c.query_optional<std::optional<std::string>>(sql); });
        EXPECT_TRUE(r) << sql << ": " << r.error().message();
        return r && *r ? **r : std::nullopt;
    }
    // A document row for a file below the root (the file itself only when `body` is given).
    fs::path add_document(const std::string& id, const std::string& name,
                          const std::optional<std::string>& body) {
        const fs::path file = root_ / name;
        if (body) tavvel_test::write_file(file, *body);
        // New rows are expected to start with embed_status 'pending'. Several tests read that
        // value afterwards as proof that a command left the status alone.
        auto st = db_->with_conn([&](const Connection& c) {
            return tavvel_test::rows::insert_row(
                c, {id, file.string(), name, "h", "2024-01-01", "Title"});
        });
        EXPECT_TRUE(st) << st.error().message();
        return file;
    }
    // Saves a whole new user config with root_ as its single root, so each call replaces the
    // indexing flag of the call before. The indexing_enabled switch is separate and lives in the
    // settings table.
    void configure(bool indexing) {
        filesystem::UserConfig user;
        user.workspaces.roots = {{root_.string(), indexing}};
        ASSERT_TRUE(config_->save_user_config(user));
    }
    shell::Response call(const std::string& name, const Json& args = Json::object()) {
        return app_->invoke(name, args);
    }
    // Turns an unexpected success into a text holding the reply, so a comparison with an error
    // message fails readably instead of throwing on a value that is not a string.
    static std::string error_of(const shell::Response& r) {
        return r.ok ? "(no error: " + r.value.dump() + ")" : r.value.get<std::string>();
    }
    // Every stored vector must be the one of its own chunk's text.
    void expect_vectors_match_their_chunks(const std::string& document_id) {
        auto rows = db_->with_conn([&](const Connection& c) {
            // The join leaves out chunks that have no vector, so this checks only the vectors that
            // exist. Tests that need one per chunk also count the rows.
            return c.query_map(
                "SELECT c.content, c.section_path, v.embedding FROM chunks c "
                "JOIN vec_chunks_1024 v ON v.chunk_id = c.id WHERE c.document_id = ?1",
                [](const Row& row) -> Result<std::pair<std::string, std::vector<float>>> {
                    auto content = TRY(row.get<std::string>(0));
                    auto path = TRY(row.get<std::optional<std::string>>(1));
                    auto blob = TRY(row.get<Blob>(2));
                    // Rebuilds the embedding input from the stored content and section path. The
                    // mock's vector depends on its input text, so a vector stored under the wrong
                    // chunk shows up as a distance.
                    return std::pair{ce::prepare_for_embedding(content, path),
                                     TRY(ce::decode_vector(blob))};
                },
                document_id);
        });
        ASSERT_TRUE(rows) << rows.error().message();
        // Without this, a document with no vectors at all would pass, because the loop would have
        // nothing to compare.
        ASSERT_FALSE(rows->empty());
        for (const auto& [input, vector] : *rows) {
            // Cosine distance compares direction and not length, so scaling a vector does not
            // matter. The small tolerance leaves room for float rounding.
            EXPECT_LT(tavvel_test::cosine_distance(vector, tavvel_test::text_vector(input, 1024)),
                      1e-6)
                << input;
        }
    }

    tavvel_test::TempDir dir_{"tavvel-index-doc-cmd"};
    fs::path base_, root_;
    shell::Folders folders_;
    // The size must agree with the vec_chunks_1024 table that the queries read and with the 1024
    // given to text_vector.
    tavvel_test::MockEmbeddingServer server_{1024};
    std::shared_ptr<tavvel_test::FixedEndpointSource> engine_;
    std::shared_ptr<Database> db_;
    std::shared_ptr<filesystem::TavvelConfig> config_;
    std::unique_ptr<shell::HeadlessApp> app_;
};

TEST_F(IndexDocumentCommands, AreInTheCommandTableWithTheirModes) {
    const std::vector<std::pair<const char*, CommandMode>> expected = {
        {"embed_document_chunks", CommandMode::Async},
        {"is_embedding_model_ready", CommandMode::Async},
        {"index_document", CommandMode::Async},
        {"reindex_document", CommandMode::Async},
        {"notify_document_saved", CommandMode::Sync},
        {"schedule_document_indexing", CommandMode::Sync},
        {"get_indexing_stats", CommandMode::Sync},
        {"is_document_embedded", CommandMode::Sync},
    };
    for (const auto& [name, mode] : expected) {
        const auto* entry = tavvel_test::program_table().find(name);
        // Fatal, because the next lines read through the pointer. The name tells which command is
        // absent from the table.
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->subsystem, Subsystem::Index) << name;
        EXPECT_EQ(entry->mode, mode) << name;
    }
}

TEST_F(IndexDocumentCommands, EmbedDocumentChunksStoresOneRightVectorPerChunk) {
    // No file is written: this command works from the chunk rows alone and never needs the
    // document's text.
    add_document("doc_a", "a.md", std::nullopt);
    // 40 chunks: two requests of at most 32 texts.
    std::string sql =
        "INSERT INTO chunks (document_id, chunk_index, content, content_hash, section_path, "
        "start_offset, end_offset) VALUES ";
    // Odd rows get a section path and even rows NULL, 20 of each, so both forms of embedding input
    // are covered. The 40 texts split into requests of 32 and 8.
    for (int i = 0; i < 40; ++i) {
        if (i) sql += ",";
        sql += "('doc_a', " + std::to_string(i) + ", 'Text number " + std::to_string(i) +
               "', 'h', " + (i % 2 ? "'Sec " + std::to_string(i) + "'" : "NULL") + ", 0, 1)";
    }
    exec(sql);
    // The second run embeds chunks that already have vectors. The counts must stay at 40 instead
    // of growing to 80, and the counters must not add up either.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        auto r = call("embed_document_chunks", Json{{"documentId", "doc_a"}});
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_EQ(r.value, Json(40));
        EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_embeddings"), 40);
        EXPECT_EQ(count("SELECT COUNT(*) FROM vec_chunks_1024"), 40);
        EXPECT_EQ(count("SELECT value FROM indexing_stats WHERE key = 'embedded_chunks'"), 40);
        EXPECT_EQ(count("SELECT value FROM indexing_stats WHERE key = 'embedded_documents'"), 1);
        expect_vectors_match_their_chunks("doc_a");
    }
    // The command leaves the document's status alone.
    EXPECT_EQ(text("SELECT embed_status FROM document_index WHERE id = 'doc_a'"), "pending");
    EXPECT_EQ(app_->events().named("indexing:document-embedded").size(), 0u);
}

TEST_F(IndexDocumentCommands, EmbedDocumentChunksAnswersTheFailuresAsTheirMessages) {
    add_document("doc_a", "a.md", std::nullopt);
    add_document("doc_empty", "e.md", std::nullopt);
    exec(
        "INSERT INTO chunks (document_id, chunk_index, content, content_hash, start_offset, "
        "end_offset) VALUES ('doc_a', 0, 'x', 'h', 0, 1)");
    struct Case {
        const char* name;
        Json args;
        bool ok;
        Json value;
    };
    // The third case uses the document without chunks on purpose. It still fails, while the first
    // case answers 0 for the same document, so the model is checked before the command finds that
    // there is nothing to embed.
    const std::vector<Case> cases = {
        {"no chunks, no request", {{"documentId", "doc_empty"}}, true, Json(0)},
        {"unknown model",
         {{"documentId", "doc_a"}, {"modelName", "nope"}},
         false,
         "Model not found: Query returned no rows"},
        {"a known model not downloaded",
         {{"documentId", "doc_empty"}, {"modelName", "nomic-embed-text-v1.5"}},
         false,
         "embedding model 'nomic-embed-text-v1.5' is not downloaded — open Settings → Models"},
        {"missing id", Json::object(), false,
         "invalid args `documentId` for command `embed_document_chunks`: command "
         "embed_document_chunks missing required key documentId"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call("embed_document_chunks", c.args);
        EXPECT_EQ(r.ok, c.ok) << r.value;
        EXPECT_EQ(r.value, c.value);
    }
    // Holds for all the cases together: neither the empty document nor any of the errors may reach
    // the engine.
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(count("SELECT value FROM indexing_stats WHERE key = 'embedded_chunks'"), 0);
}

TEST_F(IndexDocumentCommands, ModelReadinessIsTheInstalledRoleOnly) {
    struct Case {
        const char* model;
        bool ready;
    };
    for (const auto& c :
         std::vector<Case>{{"bge-m3", true}, {"chatty", false}, {"absent", false}}) {
        SCOPED_TRACE(c.model);
        auto r = call("is_embedding_model_ready", Json{{"modelName", c.model}});
        // A model that is unusable or unknown is a normal answer of false, not an error.
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_EQ(r.value, Json(c.ready));
    }
    // Nothing was loaded to answer.
    EXPECT_EQ(engine_->loads(), 0);
}

TEST_F(IndexDocumentCommands, IndexDocumentEmbedsMarksAndAnnouncesOnlyWhenItEmbedded) {
    add_document("doc_full", "full.md", paragraphs(3));
    // Only whitespace, so there is nothing to embed: the reply is 0, the status stays 'pending',
    // and the single event expected further down proves that this document sent none.
    add_document("doc_blank", "blank.md", "  \n\n  ");
    auto blank = call("index_document", Json{{"documentId", "doc_blank"}});
    ASSERT_TRUE(blank.ok) << blank.value;
    EXPECT_EQ(blank.value, Json(0));
    EXPECT_EQ(text("SELECT embed_status FROM document_index WHERE id = 'doc_blank'"), "pending");

    auto full = call("index_document", Json{{"documentId", "doc_full"}});
    ASSERT_TRUE(full.ok) << full.value;
    const int64_t chunks = count("SELECT COUNT(*) FROM chunks WHERE document_id = 'doc_full'");
    // A lower bound, because the three parts give at least three chunks but the title may be split
    // off too. The exact number is taken from the table and used for the later comparisons.
    ASSERT_GE(chunks, 3);
    EXPECT_EQ(full.value, Json(chunks));
    EXPECT_EQ(text("SELECT embed_status FROM document_index WHERE id = 'doc_full'"), "embedded");
    expect_vectors_match_their_chunks("doc_full");
    auto events = app_->events().named("indexing:document-embedded");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, Json("doc_full"));

    // Re-indexing drops the old vectors and stores one per chunk again.
    auto again = call("reindex_document", Json{{"documentId", "doc_full"}});
    ASSERT_TRUE(again.ok) << again.value;
    EXPECT_EQ(again.value, Json(chunks));
    // The totals cover all documents, and doc_blank has no chunks, so they must equal the chunks
    // of doc_full. Left-over vectors from the first run would raise them.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_embeddings"), chunks);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vec_chunks_1024"), chunks);
    expect_vectors_match_their_chunks("doc_full");
    // The events were not cleared in between: one from indexing and one from re-indexing.
    EXPECT_EQ(app_->events().named("indexing:document-embedded").size(), 2u);
}

TEST_F(IndexDocumentCommands, IndexDocumentFailuresSendNoEventAndMarkNothing) {
    add_document("doc_a", "a.md", paragraphs(1));
    struct Case {
        const char* name;
        std::string id;
        std::optional<std::string> engine_failure;
        bool short_answer;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no row", "doc_none", std::nullopt, false,
         "Document not found in index: Query returned no rows"},
        // One vector fewer than texts: none may be stored under a guessed chunk.
        {"short answer", "doc_a", std::nullopt, true, "Failed to generate embeddings"},
        {"engine down", "doc_a", "the engine is down", false, "Failed to generate embeddings"},
    };
    // The loop undoes neither the engine failure nor the handler, so the order of the cases
    // matters. The case with the failing engine comes last; placed earlier, it could hide what the
    // short answer does.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.engine_failure) engine_->fail_with(*c.engine_failure);
        if (c.short_answer) {
            // Answers a request of n texts with n - 1 vectors by dropping the last text from a
            // copy: three texts get two vectors. The input must not be empty, since its size minus
            // one would wrap around.
            server_.set_handler([this](const Json& request) {
                Json shorter = request;
                shorter["input"].erase(shorter["input"].size() - 1);
                return server_.vectors_reply(shorter);
            });
        }
        for (const char* command : {"index_document", "reindex_document"}) {
            auto r = call(command, Json{{"documentId", c.id}});
            EXPECT_FALSE(r.ok) << command;
            // Only a part of the message is looked for, so the underlying cause may be added to
            // it.
            EXPECT_NE(error_of(r).find(c.message), std::string::npos)
                << command << ": " << error_of(r);
        }
    }
    // Checked after all cases and both commands, so a vector or status that any failed run left
    // behind is caught here.
    EXPECT_EQ(text("SELECT embed_status FROM document_index WHERE id = 'doc_a'"), "pending");
    EXPECT_EQ(app_->events().named("indexing:document-embedded").size(), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_embeddings"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vec_chunks_1024"), 0);
}

TEST_F(IndexDocumentCommands, ScheduleSnapsThePriorityDownToItsLevel) {
    struct Case {
        std::optional<int> given;
        int64_t stored;
    };
    // The levels seen here are 0, 5, 10, 15 and 20. A value between two goes to the lower one, 19
    // to 15 and not 20; below the range it becomes 0 and above it 20. With no priority given, 15
    // is stored.
    const std::vector<Case> cases = {{7, 5},   {12, 10}, {-3, 0},  {99, 20},          {15, 15},
                                     {25, 20}, {0, 0},   {19, 15}, {std::nullopt, 15}};
    int n = 0;
    for (const auto& c : cases) {
        // Each case needs its own document. Jobs for the same one would merge and keep the higher
        // priority, hiding the value under test.
        const std::string id = "doc_" + std::to_string(n++);
        SCOPED_TRACE(id);
        add_document(id, id + ".md", std::nullopt);
        Json args{{"documentId", id}};
        // The key is left out entirely for nullopt, which is how the default gets tested.
        if (c.given) args["priority"] = *c.given;
        auto r = call("schedule_document_indexing", args);
        ASSERT_TRUE(r.ok) << r.value;
        auto row = db_->with_conn([&](const Connection& conn)
                                      -> Result<std::pair<int64_t, std::string>> {
            // Looking up by the replied id and the document together proves that the reply is the
            // id of this document's job.
            auto stmt =
                TRY(conn.prepare("SELECT priority, operation FROM indexing_queue WHERE id = ?1 AND "
                                 "document_id = ?2"));
            TRY(stmt.bind_all(r.value.get<int64_t>(), id));
            // Without a row there is nothing to read, so this turns a wrong id into a clear
            // failure.
            if (!TRY(stmt.step())) return fail("no job");
            return std::pair{TRY(stmt.row().get<int64_t>(0)), TRY(stmt.row().get<std::string>(1))};
        });
        ASSERT_TRUE(row) << row.error().message();
        EXPECT_EQ(row->first, c.stored);
        EXPECT_EQ(row->second, "chunk");
    }
    // A second request merges into the pending job with the higher priority.
    auto first =
        call("schedule_document_indexing", Json{{"documentId", "doc_0"}, {"priority", 12}});
    ASSERT_TRUE(first.ok) << first.value;
    // The first case left doc_0 with 7 stored as 5. The new 12 becomes 10, which is higher, so the
    // one pending job is raised to 10.
    EXPECT_EQ(count("SELECT COUNT(*) FROM indexing_queue WHERE document_id = 'doc_0'"), 1);
    EXPECT_EQ(count("SELECT priority FROM indexing_queue WHERE document_id = 'doc_0'"), 10);

    auto bad = call("schedule_document_indexing", Json{{"documentId", "doc_0"}, {"priority", "x"}});
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(error_of(bad).find("invalid args `priority`"), std::string::npos) << error_of(bad);
}

TEST_F(IndexDocumentCommands, TheSaveNoticeRechunksAndQueuesOnlyNewChunks) {
    // Both are needed before a notice has any effect: the root must be marked for indexing and the
    // switch row must hold 'true'.
    configure(true);
    exec("INSERT INTO settings (key, value) VALUES ('indexing_enabled', 'true')");
    const fs::path file = add_document("doc_a", "a.md", paragraphs(2));
    auto notice = [&] { return call("notify_document_saved", Json{{"filePath", file.string()}}); };
    // Counts pending jobs only, so a job set to 'completed' drops out and the next notice is
    // judged by what it adds itself.
    auto embed_jobs = [&] {
        return count(
            "SELECT COUNT(*) FROM indexing_queue WHERE operation = 'embed' AND priority = 10 "
            "AND status = 'pending' AND document_id = 'doc_a'");
    };
    auto first = notice();
    ASSERT_TRUE(first.ok) << first.value;
    EXPECT_EQ(first.value, Json(nullptr));
    const int64_t chunks = count("SELECT COUNT(*) FROM chunks WHERE document_id = 'doc_a'");
    ASSERT_GE(chunks, 2);
    EXPECT_EQ(embed_jobs(), 1);

    // The job ran: the same text again needs nothing.
    exec("UPDATE indexing_queue SET status = 'completed'");
    ASSERT_TRUE(notice().ok);
    EXPECT_EQ(embed_jobs(), 0);
    // One paragraph more: one new chunk, one embed job.
    tavvel_test::write_file(file, paragraphs(3));
    ASSERT_TRUE(notice().ok);
    // The first two parts are unchanged, so only the third adds a chunk. That single new chunk is
    // enough to queue an embed job again.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE document_id = 'doc_a'"), chunks + 1);
    EXPECT_EQ(embed_jobs(), 1);
    // A blank save leaves the chunks as they were.
    tavvel_test::write_file(file, " \n\t\n");
    ASSERT_TRUE(notice().ok);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE document_id = 'doc_a'"), chunks + 1);
}

TEST_F(IndexDocumentCommands, TheSaveNoticeDoesNothingOutsideIndexedDocuments) {
    const fs::path indexed = add_document("doc_a", "a.md", paragraphs(1));
    const fs::path hidden = root_ / "sub" / ".config" / "x.md";
    fs::create_directories(hidden.parent_path());
    tavvel_test::write_file(hidden, paragraphs(1));
    // The row is there so that the folder is the only reason to ignore this file. Without it, the
    // case would not show whether the .config rule or the missing row decided.
    tavvel_test::rows::seed_row(*db_, {"doc_cfg", hidden.string(), "x.md"});
    const fs::path unknown = root_ / "unknown.md";
    tavvel_test::write_file(unknown, paragraphs(1));
    // This file has no row, yet its case expects a null reply and not the error that unknown.md
    // gets. So the root is checked before the row is looked up.
    const fs::path outside = base_ / "outside.md";
    tavvel_test::write_file(outside, paragraphs(1));
    // A link inside the root to a file outside it is outside.
    const fs::path link = root_ / "link.md";
    // The row carries the link's own path, which lies below the root. Only resolving the link
    // reveals that the target is outside.
    fs::create_symlink(outside, link);
    tavvel_test::rows::seed_row(*db_, {"doc_link", link.string(), "link.md"});

    struct Case {
        const char* name;
        std::optional<std::string> switch_value;
        bool root_indexing;
        fs::path file;
        std::string error;  // "" for a null reply
    };
    // The first four cases share a file that has a row and sits in the root, so only the switch or
    // the root's flag can stop them. 'TRUE' and '1' do not count as on.
    const std::vector<Case> cases = {
        {"no switch row", std::nullopt, true, indexed, ""},
        {"switch in capitals", "TRUE", true, indexed, ""},
        {"switch as 1", "1", true, indexed, ""},
        {"root not indexed", "true", false, indexed, ""},
        {"inside a .config folder", "true", true, hidden, ""},
        {"a link out of the root", "true", true, link, ""},
        {"outside every root", "true", true, outside, ""},
        {"indexed root, no row", "true", true, unknown,
         "Document not indexed: Query returned no rows"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.root_indexing);
        // Removes the value of the case before, so that a case with nullopt really runs without a
        // switch row.
        exec("DELETE FROM settings WHERE key = 'indexing_enabled'");
        if (c.switch_value)
            exec("INSERT INTO settings (key, value) VALUES ('indexing_enabled', '" +
                 *c.switch_value + "')");
        auto r = call("notify_document_saved", Json{{"filePath", c.file.string()}});
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok) << r.value;
            EXPECT_EQ(r.value, Json(nullptr));
        } else {
            EXPECT_EQ(error_of(r), c.error);
        }
        // Counted over all documents, so chunks or jobs stored under an unexpected id would be
        // noticed too.
        EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM indexing_queue"), 0);
    }

    // A FIFO with an index row is refused, not waited on.
    const fs::path fifo = root_ / "pipe.md";
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // A command that simply opened the path would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    tavvel_test::rows::seed_row(*db_, {"doc_fifo", fifo.string(), "pipe.md"});
    // The switch row is still 'true' from the last case of the loop. If the cases are reordered,
    // set it here, or the notice may be ignored before it looks at the file.
    configure(true);
    auto r = call("notify_document_saved", Json{{"filePath", fifo.string()}});
    EXPECT_FALSE(r.ok) << r.value;
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);
}

TEST_F(IndexDocumentCommands, CountersAndTheEmbeddedCheck) {
    add_document("doc_a", "a.md", std::nullopt);
    add_document("doc_b", "b.md", std::nullopt);
    // doc_a has a vector only under the model that is not the active one.
    exec(
        "INSERT INTO chunks (id, document_id, chunk_index, content, content_hash, start_offset, "
        "end_offset) VALUES (1, 'doc_a', 0, 'x', 'h', 0, 1), (2, 'doc_b', 0, 'y', 'h', 0, 1);"
        "INSERT INTO chunk_embeddings (chunk_id, model_id, vec_table) SELECT 1, id, "
        "'vec_chunks_768' FROM embedding_models WHERE name = 'nomic-embed-text-v1.5';"
        "INSERT INTO indexing_queue (document_id, operation, status) VALUES "
        "('doc_a', 'chunk', 'pending'), ('doc_b', 'chunk', 'processing'), "
        "('doc_b', 'embed', 'pending');"
        "UPDATE indexing_stats SET value = 7 WHERE key = 'total_documents';"
        "UPDATE indexing_stats SET value = 5 WHERE key = 'total_chunks';"
        "DELETE FROM indexing_stats WHERE key = 'chunked_documents';");
    // doc_b has a chunk without an embedding record, and doc_x does not exist at all. Both answer
    // false, so an unknown id is not an error for this command.
    for (const auto& [id, embedded] : std::vector<std::pair<std::string, bool>>{
             {"doc_a", true}, {"doc_b", false}, {"doc_x", false}}) {
        auto r = call("is_document_embedded", Json{{"documentId", id}});
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_EQ(r.value, Json(embedded)) << id;
    }
    // Nothing above sets the two embedded counters directly, so the expected values are read from
    // the table instead of being assumed.
    const int64_t embedded_docs =
        count("SELECT value FROM indexing_stats WHERE key = 'embedded_documents'");
    const int64_t embedded_chunks =
        count("SELECT value FROM indexing_stats WHERE key = 'embedded_chunks'");
    auto stats = call("get_indexing_stats");
    ASSERT_TRUE(stats.ok) << stats.value;
    // The deleted chunked_documents row must be reported as 0 and the key must stay in the reply.
    // The queue numbers come from the rows themselves: two pending and one processing, whatever
    // the operation.
    EXPECT_EQ(stats.value.dump(), Json({{"totalDocuments", 7},
                                        {"chunkedDocuments", 0},
                                        {"embeddedDocuments", embedded_docs},
                                        {"totalChunks", 5},
                                        {"embeddedChunks", embedded_chunks},
                                        {"queuePending", 2},
                                        {"queueProcessing", 1}})
                                      .dump());
    std::vector<std::string> keys;
    for (auto it = stats.value.begin(); it != stats.value.end(); ++it) keys.push_back(it.key());
    // Pins the order of the keys. A sorted object would put "chunkedDocuments" first and fail.
    EXPECT_EQ(keys, (std::vector<std::string>{"totalDocuments", "chunkedDocuments",
                                              "embeddedDocuments", "totalChunks", "embeddedChunks",
                                              "queuePending", "queueProcessing"}));
}

TEST_F(IndexDocumentCommands, ClearingOneDocumentReportsTheWorkerFlags) {
    add_document("doc_a", "a.md", std::nullopt);
    auto worker = std::make_shared<services::indexing_worker::IndexingWorker>();
    // The app shares this worker with the test, so the pause below is visible to the command. It
    // has to be managed before the call for its flags to be reported.
    app_->app().manage(worker);
    worker->pause();
    auto r = call("clear_document_index", Json{{"documentId", "doc_a"}});
    ASSERT_TRUE(r.ok) << r.value;
    const auto events = app_->events().named("indexing:stats");
    ASSERT_EQ(events.size(), 1u);
    // The worker was paused but never started, hence isRunning false next to isPaused true.
    // Comparing the text also fixes the order of the keys.
    EXPECT_EQ(events[0].payload.dump(),
              R"({"isRunning":false,"isPaused":true,"queuePending":0,"queueProcessing":0,)"
              R"("totalIndexed":0})");
}

}  // namespace
