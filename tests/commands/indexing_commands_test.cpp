// The chunking commands end to end through the headless bridge and the program's dispatch,
// with the database checked after each.

#include <gtest/gtest.h>

#include "database/database.hpp"
#include "lib/command_table.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/database_support.hpp"
#include "support/document_rows.hpp"
#include "support/program.hpp"
#include "util/log.hpp"

namespace {

using namespace tavvel_lib;
using namespace tavvel_lib::database;
using tavvel_test::db::TempDir;

// The tests count on a section becoming exactly one chunk, so body_of(3) must give 3 chunks. Each
// section has 70 words with a full stop after words 9, 18 and so on up to 63: seven sentences and
// a tail of seven words. Changing these numbers can break the counts below.
std::string body_of(int sections) {
    std::string s = "---\nid: doc_a\ntitle: A\n---\n";
    for (int i = 0; i < sections; ++i) {
        s += "# Section " + std::to_string(i) + "\n\n";
        for (int w = 0; w < 70; ++w) s += "word" + std::to_string(i) + (w % 9 == 8 ? ". " : " ");
        s += "\n\n";
    }
    return s;
}

// Members are destroyed in reverse order of declaration, so app_ goes first, then the database
// handle, then dir_. Keep dir_ first, because the other two work on files below it.
class IndexingCommands : public ::testing::Test {
  protected:
    // The database must be open before add_document writes its row. A fatal assertion here makes
    // gtest skip the test body, so the tests can use db_ without checking it.
    void SetUp() override {
        db_ = tavvel_test::db::open_database(dir_ / "tavvel.db");
        ASSERT_TRUE(db_);
        app_ = std::make_unique<shell::HeadlessApp>(shell::Folders::under(dir_ / "app"),
                                                    tavvel_test::program_dispatch());
        app_->app().manage<Database>(db_);
        add_document("doc_a", dir_ / "a.md", body_of(3));
    }
    void add_document(const std::string& id, const std::filesystem::path& path,
                      const std::string& text) {
        tavvel_test::write_file(path, text);
        tavvel_test::rows::seed_row(*db_, {id, path.string(), "f", "h", "2024-01-01", "Title"});
    }
    shell::Response call(const std::string& name, const std::string& id) {
        return app_->invoke(name, Json{{"documentId", id}});
    }
    // A failed query is recorded as a test failure and answers -1, which no expected count equals,
    // so the caller's own comparison fails too instead of passing by chance on 0.
    int64_t count(const std::string& sql) {
        auto r = db_->with_conn([&](const Connection& c) { return c.query_value<int64_t>(sql); });
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : -1;
    }
    void exec(const std::string& sql) {
        // ASSERT_TRUE returns from this helper only: after a failed batch the test is marked as
        // failed, but its next lines still run.
        auto r = db_->with_conn([&](const Connection& c) { return c.execute_batch(sql); });
        ASSERT_TRUE(r) << r.error().message();
    }

    TempDir dir_;
    std::shared_ptr<Database> db_;
    std::unique_ptr<shell::HeadlessApp> app_;
};

TEST_F(IndexingCommands, AreInTheCommandTableWithTheirModes) {
    const std::pair<const char*, CommandMode> commands[] = {
        {"chunk_document", CommandMode::Async},
        {"get_document_chunks", CommandMode::Sync},
        {"is_document_chunked", CommandMode::Sync},
        {"clear_document_index", CommandMode::Sync},
    };
    for (const auto& [name, mode] : commands) {
        const auto* entry = tavvel_test::program_table().find(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->subsystem, Subsystem::Index) << name;
        EXPECT_EQ(entry->mode, mode) << name;
    }
}

TEST_F(IndexingCommands, ChunkReadAndClearADocument) {
    // A known document that was never chunked is not an error: the list is empty and the check
    // says false.
    auto none = call("get_document_chunks", "doc_a");
    ASSERT_TRUE(none.ok) << none.value;
    EXPECT_EQ(none.value, Json::array());
    auto chunked = call("is_document_chunked", "doc_a");
    ASSERT_TRUE(chunked.ok);
    EXPECT_EQ(chunked.value, Json(false));

    auto made = call("chunk_document", "doc_a");
    ASSERT_TRUE(made.ok) << made.value;
    ASSERT_EQ(made.value.size(), 3u);
    const Json& first = made.value[0];
    std::vector<std::string> keys;
    // The keys are compared as a list, so their order counts as well as their names. An object
    // that sorted its keys would not begin with "id" and would fail here.
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "id", "documentId", "chunkIndex", "content", "contentHash", "tokenCount",
                        "startOffset", "endOffset", "sectionPath", "chunkType", "createdAt"}));
    EXPECT_EQ(first["sectionPath"], "Section 0");
    EXPECT_EQ(first["chunkType"], "text");
    // The reply to chunking has no creation time, while the same chunk read back below has it as a
    // string. Callers must accept both.
    EXPECT_TRUE(first["createdAt"].is_null());
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE document_id = 'doc_a'"), 3);

    auto read = call("get_document_chunks", "doc_a");
    ASSERT_TRUE(read.ok) << read.value;
    ASSERT_EQ(read.value.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // Reading must answer in chunk order, 0, 1, 2, and with the ids that chunking reported, so
        // an id from either reply names the same row.
        EXPECT_EQ(read.value[i]["chunkIndex"], Json(i));
        EXPECT_EQ(read.value[i]["id"], made.value[i]["id"]);
        EXPECT_EQ(read.value[i]["content"], made.value[i]["content"]);
        EXPECT_TRUE(read.value[i]["createdAt"].is_string());
    }
    EXPECT_EQ(call("is_document_chunked", "doc_a").value, Json(true));

    // A vector for one chunk, to see clearing take it too.
    std::vector<float> v(1024, 0.25f);
    const int64_t chunk_id = made.value[0]["id"].get<int64_t>();
    auto added = db_->with_conn([&](const Connection& c) -> Status {
        TRY(c.execute("INSERT INTO vec_chunks_1024 (chunk_id, embedding) VALUES (?1, ?2)", chunk_id,
                      BlobView(v)));
        TRY(
            c.execute("INSERT INTO chunk_embeddings (chunk_id, model_id, vec_table) VALUES (?1, "
                      "1, 'vec_chunks_1024')",
                      chunk_id));
        return ok();
    });
    ASSERT_TRUE(added) << added.error().message();
    // The status is set to a value so that its reset to NULL can be seen, and the pending job is
    // there to be counted in the stats event after clearing.
    exec(
        "UPDATE document_index SET embed_status = 'embedded' WHERE id = 'doc_a';"
        "INSERT INTO indexing_queue (document_id, operation, status) VALUES ('doc_a', 'embed', "
        "'pending');");
    // Drops the events sent so far, so the check for exactly one stats event below covers the
    // clear command alone.
    app_->events().clear();

    auto cleared = call("clear_document_index", "doc_a");
    ASSERT_TRUE(cleared.ok) << cleared.value;
    EXPECT_TRUE(cleared.value.is_null());
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE document_id = 'doc_a'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vec_chunks_1024"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_embeddings"), 0);
    // Expecting 1 rather than 0 checks two things at once: the document's own row survives
    // clearing, and its status is back to NULL.
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index WHERE id = 'doc_a' AND embed_status IS "
                    "NULL"),
              1);
    EXPECT_EQ(count("SELECT value FROM indexing_stats WHERE key = 'total_chunks'"), 0);
    const auto stats = app_->events().named("indexing:stats");
    ASSERT_EQ(stats.size(), 1u);
    // queuePending is 1 because the embed job inserted above outlives the clearing. The fixture
    // manages no worker, and both flags are then false.
    EXPECT_EQ(stats[0].payload, (Json{{"isRunning", false},
                                      {"isPaused", false},
                                      {"queuePending", 1},
                                      {"queueProcessing", 0},
                                      {"totalIndexed", 0}}));
}

TEST_F(IndexingCommands, ChunkingTwiceGivesFreshRows) {
    auto a = call("chunk_document", "doc_a");
    auto b = call("chunk_document", "doc_a");
    ASSERT_TRUE(a.ok && b.ok);
    ASSERT_EQ(a.value.size(), b.value.size());
    // The second run must replace the rows of the first: with three sections the table holds 3
    // rows, not 6.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), int64_t(b.value.size()));
    EXPECT_EQ(a.value[0]["content"], b.value[0]["content"]);
}

TEST_F(IndexingCommands, FailuresAreMessagesAndLeaveTheChunks) {
    auto missing = call("chunk_document", "doc_none");
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, Json("Document not found in index: Query returned no rows"));

    ASSERT_TRUE(call("chunk_document", "doc_a").ok);
    // The baseline for the rest of the test. It must be above zero, or "the chunks stay" would
    // hold for an empty table as well.
    const int64_t before = count("SELECT COUNT(*) FROM chunks");
    ASSERT_GT(before, 0);

    // A file that went away, a file that is not UTF-8, and a folder where the file was: each
    // is an error, and the stored chunks stay.
    const auto path = dir_ / "a.md";
    // `make` spoils the good file that the loop has just written, and `says` is the part of the
    // error that tells the cases apart.
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* says;
    } cases[] = {
        {"deleted", [&] { std::filesystem::remove(path); }, "could not be read"},
        {"not UTF-8", [&] { tavvel_test::write_file(path, "text \xff\xfe more"); },
         "is not valid UTF-8 text"},
        {"a folder",
         [&] {
             // The file has to go first, since a folder cannot be created under a name that a file
             // already holds.
             std::filesystem::remove(path);
             std::filesystem::create_directory(path);
         },
         "could not be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Puts the good file back before each case, so no case depends on what the one before
        // left. Removing a path that is already gone is no error here.
        std::filesystem::remove_all(path, ec);
        tavvel_test::write_file(path, body_of(3));
        c.make();
        log::Capture capture;
        auto r = call("chunk_document", "doc_a");
        ASSERT_FALSE(r.ok);
        const std::string message = r.value.get<std::string>();
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
        // The message has to name the document as well as the reason.
        EXPECT_NE(message.find("doc_a"), std::string::npos) << message;
        EXPECT_TRUE(capture.contains("Failed to read file")) << c.name;
        EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), before);
    }

    // A blank file answers an empty list and changes nothing.
    std::error_code ec;
    // The last case left a folder at this path, and a file cannot be written over it.
    std::filesystem::remove_all(path, ec);
    tavvel_test::write_file(path, " \n\t\n");
    log::Capture capture;
    auto blank = call("chunk_document", "doc_a");
    ASSERT_TRUE(blank.ok) << blank.value;
    EXPECT_EQ(blank.value, Json::array());
    EXPECT_TRUE(capture.contains("Document doc_a has no content to chunk"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), before);

    // Invoked directly because call() always supplies documentId. The error must name the missing
    // key.
    auto no_key = app_->invoke("get_document_chunks", Json::object());
    ASSERT_FALSE(no_key.ok);
    EXPECT_NE(no_key.value.get<std::string>().find("documentId"), std::string::npos);
}

TEST_F(IndexingCommands, PlaybooksAnswerEmptyAndLoseTheirChunks) {
    // The mixed case in the name is deliberate: the file must still count as a playbook. Its two
    // sections would otherwise be enough text for chunks.
    add_document("doc_p", dir_ / "terms.PlayBook.md", body_of(2));
    exec(
        "INSERT INTO chunks (document_id, chunk_index, content, content_hash) VALUES ('doc_p', "
        "0, 'old', 'h')");
    auto r = call("chunk_document", "doc_p");
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, Json::array());
    // The old chunk is removed although the reply is an empty list. A blank file gives the same
    // reply but keeps its chunks, so the reply alone does not tell what happened to the rows.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE document_id = 'doc_p'"), 0);
}

TEST_F(IndexingCommands, ClearingADocumentWithoutChunksStillSendsStats) {
    auto r = call("clear_document_index", "doc_a");
    ASSERT_TRUE(r.ok) << r.value;
    // No id is needed in the query, as doc_a is the only document in this test.
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index WHERE embed_status IS NULL"), 1);
    EXPECT_EQ(app_->events().named("indexing:stats").size(), 1u);
}

}  // namespace
