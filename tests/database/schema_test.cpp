// The schema after the migrations, judged by SQLite's own shell, and the behaviour its
// constraints, cascades, triggers and full-text index promise.

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "database/database.hpp"
#include "database/migrations.hpp"
#include "support/database_support.hpp"
#include "support/document_rows.hpp"

namespace {

using namespace tavvel_lib;
using namespace tavvel_lib::database;
using namespace tavvel_test::db;

// name, declared type, NOT NULL, default (as SQLite shows it, "" for none), primary-key position
struct Column {
    // Both are compared as exact text with what SQLite reports, so the declared type has to be
    // spelled as in the CREATE statement.
    std::string name, type;
    // Kept as a number because SQLite reports 0 or 1 here and the test compares the two directly.
    int notnull;
    // Holds the source text of the default and not its value. A string default therefore keeps its
    // SQL quotes, as in 'pending', while a numeric one is a bare 0 or 5.
    std::string dflt;
    // 0 means the column is outside the primary key; otherwise it is the position in the key,
    // counted from 1. In chunk_embeddings, chunk_id has 1 and model_id has 2.
    int pk;
};

// The default as SQLite reports it: the text of the expression, not a time. That is what makes it
// possible to compare it with a fixed string.
const std::string kNow = "datetime('now')";

// The one list of ordinary tables that the tests for object names, columns and foreign keys all
// work from. A migration that adds a table or column needs an entry here, and the columns must
// stand in table order, because they are compared by position.
const std::map<std::string, std::vector<Column>>& expected_tables() {
    // Built on the first call and then shared by every caller. Many TEXT keys have 0 for NOT NULL
    // although they are primary keys: SQLite does not imply NOT NULL for such a key, so only keys
    // declared that way, like virtual_path, have 1.
    static const std::map<std::string, std::vector<Column>> tables = {
        {"settings",
         {{"key", "TEXT", 0, "", 1},
          {"value", "TEXT", 1, "", 0},
          {"updated_at", "TEXT", 1, kNow, 0}}},
        {"document_index",
         {{"id", "TEXT", 0, "", 1},
          {"file_path", "TEXT", 1, "", 0},
          {"file_name", "TEXT", 1, "", 0},
          {"file_hash", "TEXT", 1, "", 0},
          {"file_size", "INTEGER", 1, "0", 0},
          {"file_modified_at", "TEXT", 1, "", 0},
          {"title", "TEXT", 1, "", 0},
          {"category", "TEXT", 0, "", 0},
          {"tags", "TEXT", 0, "", 0},
          {"summary", "TEXT", 0, "", 0},
          {"word_count", "INTEGER", 0, "0", 0},
          {"index_status", "TEXT", 0, "'pending'", 0},
          {"embed_status", "TEXT", 0, "'pending'", 0},
          {"last_indexed_at", "TEXT", 0, "", 0},
          {"last_embedded_at", "TEXT", 0, "", 0},
          {"index_error", "TEXT", 0, "", 0},
          {"created_at", "TEXT", 1, kNow, 0},
          {"updated_at", "TEXT", 1, kNow, 0},
          {"last_accessed", "TEXT", 0, "", 0}}},
        {"chunks",
         {{"id", "INTEGER", 0, "", 1},
          {"document_id", "TEXT", 1, "", 0},
          {"chunk_index", "INTEGER", 1, "", 0},
          {"content", "TEXT", 1, "", 0},
          {"content_hash", "TEXT", 1, "", 0},
          {"token_count", "INTEGER", 0, "", 0},
          {"start_offset", "INTEGER", 0, "", 0},
          {"end_offset", "INTEGER", 0, "", 0},
          {"section_path", "TEXT", 0, "", 0},
          {"chunk_type", "TEXT", 0, "'text'", 0},
          {"created_at", "TEXT", 0, kNow, 0},
          {"file_path", "TEXT", 0, "", 0}}},
        {"chunk_embeddings",
         {{"chunk_id", "INTEGER", 1, "", 1},
          {"model_id", "INTEGER", 1, "", 2},
          {"vec_table", "TEXT", 1, "", 0},
          {"created_at", "TEXT", 0, kNow, 0}}},
        {"embedding_models",
         {{"id", "INTEGER", 0, "", 1},
          {"name", "TEXT", 1, "", 0},
          {"provider", "TEXT", 1, "", 0},
          {"dimensions", "INTEGER", 1, "", 0},
          {"is_default", "INTEGER", 0, "0", 0},
          {"is_available", "INTEGER", 0, "1", 0},
          {"created_at", "TEXT", 0, kNow, 0}}},
        {"indexing_queue",
         {{"id", "INTEGER", 0, "", 1},
          {"document_id", "TEXT", 1, "", 0},
          {"operation", "TEXT", 1, "", 0},
          {"priority", "INTEGER", 0, "5", 0},
          {"status", "TEXT", 0, "'pending'", 0},
          {"model_id", "INTEGER", 0, "", 0},
          {"error_message", "TEXT", 0, "", 0},
          {"attempts", "INTEGER", 0, "0", 0},
          {"created_at", "TEXT", 0, kNow, 0},
          {"started_at", "TEXT", 0, "", 0},
          {"completed_at", "TEXT", 0, "", 0}}},
        {"indexing_stats",
         {{"key", "TEXT", 0, "", 1},
          {"value", "INTEGER", 0, "0", 0},
          {"updated_at", "TEXT", 0, kNow, 0}}},
        {"chat_messages",
         {{"id", "TEXT", 0, "", 1},
          {"document_id", "TEXT", 1, "", 0},
          {"file_path", "TEXT", 0, "", 0},
          {"role", "TEXT", 1, "'assistant'", 0},
          {"content", "TEXT", 1, "''", 0},
          {"message_type", "TEXT", 1, "'user'", 0},
          {"source", "TEXT", 0, "", 0},
          {"status", "TEXT", 0, "", 0},
          {"is_active", "INTEGER", 0, "0", 0},
          {"input_context", "TEXT", 0, "", 0},
          {"tool_calls", "TEXT", 0, "", 0},
          {"result_data", "TEXT", 0, "", 0},
          {"thinking", "TEXT", 0, "", 0},
          {"annotation_count", "INTEGER", 0, "0", 0},
          {"created_at", "TEXT", 1, kNow, 0},
          {"attachments", "TEXT", 0, "", 0}}},
        {"request_cost_log",
         {{"id", "INTEGER", 0, "", 1},
          {"document_id", "TEXT", 0, "", 0},
          {"provider", "TEXT", 1, "", 0},
          {"model", "TEXT", 1, "", 0},
          {"input_tokens", "INTEGER", 1, "0", 0},
          {"output_tokens", "INTEGER", 1, "0", 0},
          {"cached_tokens", "INTEGER", 0, "0", 0},
          {"estimated_cost_usd", "REAL", 0, "", 0},
          {"compression_ratio", "REAL", 0, "", 0},
          {"cache_hit_ratio", "REAL", 0, "", 0},
          {"zone_a_tokens", "INTEGER", 0, "0", 0},
          {"zone_b_tokens", "INTEGER", 0, "0", 0},
          {"zone_c_tokens", "INTEGER", 0, "0", 0},
          {"zone_d_tokens", "INTEGER", 0, "0", 0},
          {"messages_total", "INTEGER", 0, "0", 0},
          {"created_at", "TEXT", 1, kNow, 0},
          {"routed_tier", "TEXT", 0, "", 0},
          {"routing_reason", "TEXT", 0, "", 0},
          {"user_model_override", "INTEGER", 0, "0", 0}}},
        {"tavvel_batch_journal",
         {{"execution_id", "TEXT", 1, "", 1},
          {"call_key", "TEXT", 1, "", 2},
          {"answer", "TEXT", 1, "", 0},
          {"created_at", "TEXT", 1, kNow, 0}}},
        {"acceptances",
         {{"id", "INTEGER", 0, "", 1},
          {"document_id", "TEXT", 1, "", 0},
          {"document_version", "TEXT", 1, "", 0},
          {"accepted_at", "TEXT", 1, "", 0},
          {"withdrawn_at", "TEXT", 0, "", 0},
          {"locale", "TEXT", 1, "", 0},
          {"app_version", "TEXT", 1, "", 0},
          {"os_platform", "TEXT", 1, "", 0},
          {"device_id_hash", "TEXT", 1, "", 0},
          {"account_id", "TEXT", 0, "", 0},
          {"ip_hash", "TEXT", 0, "", 0},
          {"user_agent_hash", "TEXT", 0, "", 0},
          {"acceptance_method", "TEXT", 1, "", 0},
          {"notes", "TEXT", 0, "", 0}}},
        {"draft_snapshots",
         {{"virtual_path", "TEXT", 1, "", 1},
          {"title", "TEXT", 1, "", 0},
          {"frontmatter", "TEXT", 1, "", 0},
          {"extension", "TEXT", 1, "", 0},
          {"target_folder", "TEXT", 1, "", 0},
          {"document_id", "TEXT", 0, "", 0},
          {"content", "TEXT", 1, "", 0},
          {"updated_at", "TEXT", 1, kNow, 0},
          {"closed_at", "TEXT", 0, "", 0},
          {"import_id", "TEXT", 0, "", 0}}},
        {"tags",
         {{"id", "TEXT", 0, "", 1},
          {"name", "TEXT", 1, "", 0},
          {"color", "TEXT", 0, "", 0},
          {"created_at", "TEXT", 1, kNow, 0}}},
    };
    return tables;
}

// index name -> table, columns (" DESC" marks a descending one), unique, partial
struct Index {
    std::string table;
    // Listed in key order, which matters: an index on status and then priority serves other
    // queries than one on priority and then status.
    std::vector<std::string> columns;
    // Both flags default to false, so an entry names them only when the index differs from a plain
    // one.
    bool unique = false;
    // True for an index with a WHERE clause, which covers only the rows that meet it.
    bool partial = false;
};

// Lists the indexes that have names of their own. Those SQLite makes by itself for UNIQUE
// constraints are not here; IndexesAndUniqueColumns looks at them separately.
// idx_queue_unique_pending is the only entry that is unique and partial.
const std::map<std::string, Index>& expected_indexes() {
    static const std::map<std::string, Index> indexes = {
        {"idx_doc_index_path", {"document_index", {"file_path"}}},
        {"idx_doc_index_category", {"document_index", {"category"}}},
        {"idx_doc_index_status", {"document_index", {"index_status"}}},
        {"idx_doc_index_embed", {"document_index", {"embed_status"}}},
        {"idx_doc_index_modified", {"document_index", {"file_modified_at"}}},
        {"idx_chunks_document", {"chunks", {"document_id"}}},
        {"idx_chunks_hash", {"chunks", {"content_hash"}}},
        {"idx_chunks_doc_hash", {"chunks", {"document_id", "content_hash"}}},
        {"idx_chunks_file_path", {"chunks", {"file_path"}}},
        {"idx_chunk_embeddings_model", {"chunk_embeddings", {"model_id"}}},
        {"idx_queue_status_priority",
         {"indexing_queue", {"status", "priority DESC", "created_at"}}},
        {"idx_queue_document", {"indexing_queue", {"document_id"}}},
        {"idx_queue_unique_pending", {"indexing_queue", {"document_id", "operation"}, true, true}},
        {"idx_chat_messages_document_id", {"chat_messages", {"document_id"}}},
        {"idx_chat_messages_document_created", {"chat_messages", {"document_id", "created_at"}}},
        {"idx_chat_messages_type", {"chat_messages", {"message_type"}}},
        {"idx_chat_messages_file_path", {"chat_messages", {"file_path"}}},
        {"idx_cost_log_document", {"request_cost_log", {"document_id"}}},
        {"idx_cost_log_created", {"request_cost_log", {"created_at"}}},
        {"idx_tavvel_batch_journal_created", {"tavvel_batch_journal", {"created_at"}}},
        {"idx_tavvel_batch_journal_call", {"tavvel_batch_journal", {"call_key"}}},
        {"idx_cost_log_provider", {"request_cost_log", {"provider", "model"}}},
        {"idx_acceptances_doc_version", {"acceptances", {"document_id", "document_version"}}},
        {"idx_acceptances_accepted_at", {"acceptances", {"accepted_at"}}},
        {"idx_draft_snapshots_closed_at", {"draft_snapshots", {"closed_at"}}},
    };
    return indexes;
}

// Maps each trigger to the table it watches. The stats triggers keep the counters in
// indexing_stats in step with chunks and embeddings, and the chat triggers carry message text into
// the full-text index.
const std::map<std::string, std::string> kTriggers = {
    {"stats_chunk_insert", "chunks"},
    {"stats_chunk_delete", "chunks"},
    {"stats_embedding_insert", "chunk_embeddings"},
    {"stats_embedding_delete", "chunk_embeddings"},
    {"chat_fts_insert", "chat_messages"},
    {"chat_fts_update", "chat_messages"},
    {"chat_fts_delete", "chat_messages"},
};

// One database file serves the whole suite, because its tests only read the schema through the
// shell. A test that writes belongs in SchemaBehaviour, where each test has its own file.
class FreshSchema : public ::testing::Test {
  protected:
    // Runs once, before the first test of the suite. The handle is a local variable and is
    // released at the end, so the tests look at what was stored in the file and not at an open
    // connection.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        file_ = (*dir_ / "tavvel.db");
        auto db = open_database(file_);
        ASSERT_TRUE(db);
    }
    static void TearDownTestSuite() { delete dir_; }
    // A pointer, so the directory is made when the suite starts and removed when it ends, not at
    // program start and exit as a static object would be.
    static TempDir* dir_;
    static fs::path file_;
};
TempDir* FreshSchema::dir_ = nullptr;
fs::path FreshSchema::file_;

// Collects each object name from the CREATE statements and compares the whole set, so an object
// that is missing and one that nobody listed both fail the test.
TEST_F(FreshSchema, ObjectsNamedByTheShellSchema) {
    const std::string schema = sqlite_cli(file_, {".schema"});
    std::set<std::string> found;
    // Skips the optional words UNIQUE, VIRTUAL and IF NOT EXISTS and an opening quote, then
    // captures the name. From "CREATE UNIQUE INDEX idx_queue_unique_pending" it takes
    // idx_queue_unique_pending. Views are not matched.
    static const std::regex create(
        R"(CREATE (?:UNIQUE )?(?:VIRTUAL )?(?:TABLE|INDEX|TRIGGER) (?:IF NOT EXISTS )?['"]?(\w+))");
    for (auto it = std::sregex_iterator(schema.begin(), schema.end(), create);
         it != std::sregex_iterator(); ++it) {
        found.insert((*it)[1]);
    }
    // Virtual tables store their data in helper tables of their own. Which ones exist is up to the
    // FTS5 and vec0 modules, so they are set apart and not compared name by name.
    std::set<std::string> shadows;
    // The loop has no increment in its header because erase already returns the next element.
    // Advancing after an erase as well would skip a name, or step past the end.
    for (auto it = found.begin(); it != found.end();) {
        // The underscore at the end of each prefix matters: chat_messages_fts_data is a helper
        // table, while chat_messages_fts itself does not match and stays in the compared set.
        // rfind with position 0 tests only the start of the name.
        if (it->rfind("chat_messages_fts_", 0) == 0 || it->rfind("vec_chunks_1024_", 0) == 0) {
            shadows.insert(*it);
            it = found.erase(it);
        } else {
            ++it;
        }
    }
    // The names that the lists do not hold: the two virtual tables, and sqlite_sequence, which
    // SQLite creates by itself as soon as a table uses AUTOINCREMENT, as acceptances does.
    std::set<std::string> expected = {"chat_messages_fts", "vec_chunks_1024", "sqlite_sequence"};
    for (const auto& [name, _] : expected_tables()) expected.insert(name);
    for (const auto& [name, _] : expected_indexes()) expected.insert(name);
    for (const auto& [name, _] : kTriggers) expected.insert(name);
    EXPECT_EQ(found, expected);
    // One known helper table is checked for each module, which shows that the filter above really
    // caught something for both.
    EXPECT_TRUE(shadows.count("chat_messages_fts_data"));
    EXPECT_TRUE(shadows.count("vec_chunks_1024_rowids"));

    // The two virtual tables with their options.
    EXPECT_NE(schema.find(
                  "CREATE VIRTUAL TABLE chat_messages_fts USING fts5(\n    content,\n    "
                  "content='chat_messages', content_rowid='rowid', tokenize='porter unicode61'\n)"),
              std::string::npos);
    // The text is matched exactly, so a change of the key, the 1024 dimensions or the cosine
    // metric fails, and so does a mere change of spacing.
    EXPECT_NE(
        schema.find("CREATE VIRTUAL TABLE vec_chunks_1024 USING vec0(chunk_id INTEGER PRIMARY KEY, "
                    "embedding FLOAT[1024] distance_metric=cosine)"),
        std::string::npos);
    EXPECT_NE(schema.find("WHERE status = 'pending'"), std::string::npos);
}

TEST_F(FreshSchema, ColumnsOfEveryTable) {
    for (const auto& [table, columns] : expected_tables()) {
        SCOPED_TRACE(table);
        // notnull has to be quoted because NOTNULL is a keyword in SQLite.
        Json rows = sqlite_cli_json(
            file_, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" +
                       table + "')");
        // Must come before the loop and be fatal, since the loop indexes rows with positions taken
        // from the expected list.
        ASSERT_EQ(rows.size(), columns.size());
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const auto& want = columns[i];
            const auto& got = rows[i];
            SCOPED_TRACE(want.name);
            EXPECT_EQ(got["name"], want.name);
            EXPECT_EQ(got["type"], want.type);
            EXPECT_EQ(got["notnull"], want.notnull);
            // No default arrives as null and is turned into "" to match the list. A default of the
            // empty string stays distinct from that, because SQLite reports it with its quotes, as
            // two quote characters; content in chat_messages is such a column.
            EXPECT_EQ(got["dflt_value"].is_null() ? "" : got["dflt_value"].get<std::string>(),
                      want.dflt);
            EXPECT_EQ(got["pk"], want.pk);
        }
    }
}

// Checks two kinds of index: those created by name, with their table, flags and column order, and
// those that stand behind UNIQUE constraints.
TEST_F(FreshSchema, IndexesAndUniqueColumns) {
    for (const auto& [name, want] : expected_indexes()) {
        SCOPED_TRACE(name);
        // Searching the list of the expected table also proves that the index belongs to it: on
        // another table it would give no row and the size check would stop the test.
        Json list = sqlite_cli_json(file_, "SELECT \"unique\", partial FROM pragma_index_list('" +
                                               want.table + "') WHERE name = '" + name + "'");
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0]["unique"], want.unique ? 1 : 0);
        EXPECT_EQ(list[0]["partial"], want.partial ? 1 : 0);
        // index_xinfo is used because, unlike index_info, it reports the sort direction. It also
        // lists columns that SQLite stores along with the key, such as the rowid, and key = 1
        // leaves those out.
        Json cols = sqlite_cli_json(file_, "SELECT name, \"desc\" FROM pragma_index_xinfo('" +
                                               name + "') WHERE key = 1 ORDER BY seqno");
        std::vector<std::string> got;
        // Puts each column in the form of the expected list. For idx_queue_status_priority this
        // gives "status", "priority DESC", "created_at".
        for (const auto& c : cols)
            got.push_back(c["name"].get<std::string>() + (c["desc"] == 1 ? " DESC" : ""));
        EXPECT_EQ(got, want.columns);
    }
    // UNIQUE column constraints.
    const std::pair<std::string, std::string> unique[] = {
        {"document_index", "file_path"}, {"embedding_models", "name"}, {"tags", "name"}};
    for (const auto& [table, column] : unique) {
        // Origin 'u' selects indexes made for a UNIQUE constraint. Without it, the index behind
        // the text primary key of document_index and the ones made by CREATE INDEX would be
        // counted too. Exactly one row means one such constraint on a single column.
        Json rows = sqlite_cli_json(
            file_, "SELECT ii.name FROM pragma_index_list('" + table +
                       "') il JOIN pragma_index_info(il.name) ii WHERE il.origin = 'u'");
        ASSERT_EQ(rows.size(), 1u) << table;
        EXPECT_EQ(rows[0]["name"], column);
    }
}

TEST_F(FreshSchema, ForeignKeys) {
    // table -> "from>parent.to on_delete"
    const std::map<std::string, std::set<std::string>> expected = {
        {"chunks", {"document_id>document_index.id CASCADE"}},
        {"chunk_embeddings",
         {"chunk_id>chunks.id CASCADE", "model_id>embedding_models.id NO ACTION"}},
        {"indexing_queue",
         {"document_id>document_index.id CASCADE", "model_id>embedding_models.id NO ACTION"}},
    };
    // Goes through all the tables and not just those with expected keys, so a foreign key that
    // appears on any other table is noticed.
    for (const auto& [table, _] : expected_tables()) {
        SCOPED_TRACE(table);
        // from, table and to are SQL keywords and need the quotes to be read as column names.
        Json rows = sqlite_cli_json(file_,
                                    "SELECT \"from\", \"table\", \"to\", on_delete FROM "
                                    "pragma_foreign_key_list('" +
                                        table + "')");
        std::set<std::string> got;
        for (const auto& r : rows) {
            got.insert(r["from"].get<std::string>() + ">" + r["table"].get<std::string>() + "." +
                       r["to"].get<std::string>() + " " + r["on_delete"].get<std::string>());
        }
        auto it = expected.find(table);
        // A table without an entry must have no foreign keys at all. The document_id of
        // chat_messages, for one, is a plain column.
        EXPECT_EQ(got, it == expected.end() ? std::set<std::string>{} : it->second);
    }
}

// In sqlite_master, tbl_name is the table a trigger is attached to. Comparing whole maps catches
// missing triggers, extra ones and those on the wrong table.
TEST_F(FreshSchema, TriggersBelongToTheirTables) {
    Json rows =
        sqlite_cli_json(file_, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'trigger'");
    std::map<std::string, std::string> got;
    for (const auto& r : rows) got[r["name"]] = r["tbl_name"];
    EXPECT_EQ(got, kTriggers);
}

// ---- behaviour ---------------------------------------------------------------------------------

class SchemaBehaviour : public ::testing::Test {
  protected:
    // These tests change data, so each gets a new file and none depends on the order in which they
    // run.
    void SetUp() override {
        db_ = open_database(dir_ / "tavvel.db");
        ASSERT_TRUE(db_);
    }
    // Returns the status instead of asserting, because several tests expect the statement to fail
    // and compare the message.
    Status exec(const std::string& sql) {
        return db_->with_conn([&](const Connection& c) { return c.execute_batch(sql); });
    }
    // Reads a single number. If the query fails, the failure is recorded with its SQL and -1 is
    // returned, a value no count here can equal, so the test goes on without reading an empty
    // result.
    int64_t value(const std::string& sql) {
        auto r = db_->with_conn([&](const Connection& c) { return c.query_value<int64_t>(sql); });
        EXPECT_TRUE(r) << sql << ": " << r.error().message();
        return r ? *r : -1;
    }
    // Only the id and path vary: both must be unique in document_index, and the tests do not look
    // at the other values.
    void add_document(const std::string& id, const std::string& path) {
        tavvel_test::rows::seed_row(*db_, {id, path, "f.md", "h", "now", "T"});
    }
    // Comes before db_ so that, with destruction in reverse order, the handle is let go before the
    // directory.
    TempDir dir_;
    std::shared_ptr<Database> db_;
};

// The unique index on document and operation is partial and covers only pending jobs. A finished
// job therefore never blocks a new one, while a second pending job of the same kind is refused.
TEST_F(SchemaBehaviour, OnePendingJobPerDocumentAndOperation) {
    add_document("doc_1", "/w/a.md");
    ASSERT_TRUE(
        exec("INSERT INTO indexing_queue (document_id, operation) VALUES ('doc_1', 'chunk')"));
    // The status is left out, so the default 'pending' applies and this row falls under the index
    // like the first one.
    auto second =
        exec("INSERT INTO indexing_queue (document_id, operation) VALUES ('doc_1', 'chunk')");
    ASSERT_FALSE(second);
    // SQLite names the columns of the index here, not the index itself.
    EXPECT_EQ(second.error().message(),
              "UNIQUE constraint failed: indexing_queue.document_id, indexing_queue.operation");
    // A completed job lies outside the index, even though a pending job for the same document and
    // operation exists. The same insert is repeated below to show that completed jobs do not block
    // each other either.
    EXPECT_TRUE(
        exec("INSERT INTO indexing_queue (document_id, operation, status) "
             "VALUES ('doc_1', 'chunk', 'completed')"));
    EXPECT_TRUE(
        exec("INSERT INTO indexing_queue (document_id, operation, status) "
             "VALUES ('doc_1', 'chunk', 'completed')"));
    // The operation is part of the key, so a pending 'embed' may stand beside a pending 'chunk'.
    EXPECT_TRUE(
        exec("INSERT INTO indexing_queue (document_id, operation) VALUES ('doc_1', 'embed')"));
    // One pending chunk job, two completed ones and one embed job make 4; the refused insert left
    // nothing behind.
    EXPECT_EQ(value("SELECT COUNT(*) FROM indexing_queue"), 4);
}

// Follows a single delete through chunks, embeddings, queue and counters. The second document is
// there to show that its rows stay.
TEST_F(SchemaBehaviour, DeletingADocumentCascadesAndCountsDown) {
    add_document("doc_1", "/w/a.md");
    add_document("doc_2", "/w/b.md");
    ASSERT_TRUE(
        exec("INSERT INTO chunks (id, document_id, chunk_index, content, content_hash) VALUES "
             "(1, 'doc_1', 0, 'a', 'h'), (2, 'doc_1', 0, 'a', 'h'), (3, 'doc_1', 1, 'b', 'h2'), "
             "(4, 'doc_2', 0, 'c', 'h3');"  // two chunks may share position and hash
             "INSERT INTO chunk_embeddings (chunk_id, model_id, vec_table) VALUES "
             "(1, 1, 'vec_chunks_1024'), (3, 1, 'vec_chunks_1024'), (4, 1, 'vec_chunks_1024');"
             "INSERT INTO indexing_queue (document_id, operation) VALUES ('doc_1', 'embed');"));
    // The test never writes the counters itself; the insert triggers do. Four chunks went in, but
    // chunk 2 got no embedding, so embedded_chunks stands at 3.
    EXPECT_EQ(value("SELECT value FROM indexing_stats WHERE key = 'total_chunks'"), 4);
    EXPECT_EQ(value("SELECT value FROM indexing_stats WHERE key = 'embedded_chunks'"), 3);

    // Chunks 1 to 3 go with the document, the embeddings of 1 and 3 go with their chunks, and the
    // queued job goes too. Rows removed by a cascade also fire the delete triggers, so the
    // counters fall from 4 to 1 and from 3 to 1.
    ASSERT_TRUE(exec("DELETE FROM document_index WHERE id = 'doc_1'"));
    EXPECT_EQ(value("SELECT COUNT(*) FROM chunks"), 1);
    EXPECT_EQ(value("SELECT COUNT(*) FROM chunk_embeddings"), 1);
    EXPECT_EQ(value("SELECT COUNT(*) FROM indexing_queue"), 0);
    EXPECT_EQ(value("SELECT value FROM indexing_stats WHERE key = 'total_chunks'"), 1);
    EXPECT_EQ(value("SELECT value FROM indexing_stats WHERE key = 'embedded_chunks'"), 1);

    // The counters never go below zero, even when they were already behind.
    ASSERT_TRUE(exec("UPDATE indexing_stats SET value = 0"));
    // One chunk and one embedding are left at this point, so a plain subtraction would take both
    // counters from 0 to -1.
    ASSERT_TRUE(exec("DELETE FROM document_index"));
    // The smallest value shows that no counter went below zero and the largest that none rose,
    // which covers every row without naming the keys.
    EXPECT_EQ(value("SELECT MIN(value) FROM indexing_stats"), 0);
    EXPECT_EQ(value("SELECT MAX(value) FROM indexing_stats"), 0);
}

// SQLite enforces foreign keys only where the setting is on, and by default it is off for each
// connection. This insert therefore also tests that the opened database enforces them; otherwise
// the orphan would be stored without a word.
TEST_F(SchemaBehaviour, ChunksNeedTheirDocument) {
    auto r = exec(
        "INSERT INTO chunks (document_id, chunk_index, content, content_hash) "
        "VALUES ('doc_missing', 0, 'a', 'h')");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "FOREIGN KEY constraint failed");
}

// The full-text table is declared with chat_messages as its content, so it keeps an index but no
// copy of the text. It learns of changes only through the triggers, which is why insert, update
// and delete are each tried.
TEST_F(SchemaBehaviour, ChatFullTextFollowsEdits) {
    // Counts the messages that match one word. The word goes straight into the SQL text, so it has
    // to be a plain word without quotes or query operators.
    auto hits = [&](const std::string& word) {
        return value("SELECT COUNT(*) FROM chat_messages_fts WHERE chat_messages_fts MATCH '" +
                     word + "'");
    };
    // No document is added first: chat_messages has no foreign key on document_id.
    ASSERT_TRUE(
        exec("INSERT INTO chat_messages (id, document_id, content) "
             "VALUES ('m1', 'doc_1', 'the indemnity clauses are running long')"));
    EXPECT_EQ(hits("indemnity"), 1);
    EXPECT_EQ(hits("run"), 1);  // porter stemming: "running"
    ASSERT_TRUE(exec("UPDATE chat_messages SET content = 'termination notice' WHERE id = 'm1'"));
    EXPECT_EQ(hits("termination"), 1);
    // The old word must be gone as well. An update that only added the new text would leave stale
    // entries, and the message would still be found by words it no longer has.
    EXPECT_EQ(hits("indemnity"), 0);
    ASSERT_TRUE(exec("UPDATE chat_messages SET status = 'done' WHERE id = 'm1'"));  // not content
    // Changing another column must neither drop the message from the index nor enter it twice.
    EXPECT_EQ(hits("termination"), 1);
    ASSERT_TRUE(exec("DELETE FROM chat_messages WHERE id = 'm1'"));
    EXPECT_EQ(hits("termination"), 0);
    EXPECT_EQ(value("SELECT COUNT(*) FROM chat_messages_fts"), 0);
    // This is a command to FTS5 and stores no row: the word is inserted into the column named like
    // the table itself. The statement fails if FTS5 finds its index inconsistent.
    ASSERT_TRUE(
        exec("INSERT INTO chat_messages_fts (chat_messages_fts) VALUES ('integrity-check')"));
}

// SQLite accepts NULL in a text primary key unless the column is also declared NOT NULL, so the
// key alone would not refuse this row. The empty frontmatter and content are no problem, since an
// empty string is not NULL.
TEST_F(SchemaBehaviour, DraftPathIsRequired) {
    auto r = exec(
        "INSERT INTO draft_snapshots (virtual_path, title, frontmatter, extension, "
        "target_folder, content) VALUES (NULL, 't', '', 'md', '/w', '')");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "NOT NULL constraint failed: draft_snapshots.virtual_path");
}

// With a plain integer key, SQLite would give id 1 again once the table is empty. AUTOINCREMENT
// remembers the highest id in sqlite_sequence, so a deleted acceptance never shares its number
// with a later one.
TEST_F(SchemaBehaviour, AcceptancesKeepTheirSequence) {
    ASSERT_TRUE(
        exec("INSERT INTO acceptances (document_id, document_version, accepted_at, locale, "
             "app_version, os_platform, device_id_hash, acceptance_method) VALUES "
             "('terms', '1.0.0', '2026-01-01T00:00:00Z', 'en', '0.1.0', 'linux', 'h', 'click')"));
    ASSERT_TRUE(exec("DELETE FROM acceptances"));
    ASSERT_TRUE(
        exec("INSERT INTO acceptances (document_id, document_version, accepted_at, locale, "
             "app_version, os_platform, device_id_hash, acceptance_method) VALUES "
             "('terms', '1.0.0', '2026-01-01T00:00:00Z', 'en', '0.1.0', 'linux', 'h', 'click')"));
    EXPECT_EQ(value("SELECT id FROM acceptances"), 2);  // AUTOINCREMENT never reuses an id
    // The sequence holds the highest id handed out so far, and deleting rows does not lower it.
    EXPECT_EQ(value("SELECT seq FROM sqlite_sequence WHERE name = 'acceptances'"), 2);
}

// The last migration removes the chunks of playbook files, and only those.
TEST(PlaybookChunkMigration, RemovesOnlyPlaybookChunks) {
    // The flag says whether the chunk must be gone. A path counts when its file name ends in
    // ".playbook.md", in any letter case, with something before that ending; the .bak case shows
    // that the match has to reach the end of the path.
    const std::pair<const char*, bool> cases[] = {
        {"/notes/A.PLAYBOOK.MD", true},
        {"/notes/nda.playbook.md", true},
        {"/notes/deep/x.Playbook.md", true},
        {"/notes/.playbook.md", false},  // no stem: not a playbook
        {"/notes/playbook.md", false},
        {"/notes/a.playbook.md.bak", false},
        {"/notes/plain.md", false},
    };
    TempDir dir;
    const auto file = dir / "tavvel.db";
    // Stops at schema version 26, so that rows can be put in place before the later migration
    // steps run.
    make_file_at_version(file, 26);
    {
        // The connection lives only inside this block and is closed before open_database opens the
        // same file.
        auto conn = raw_connection(file);
        int n = 0;
        for (const auto& [path, _] : cases) {
            // The id comes from the position in the table of cases. The loop after the migration
            // rebuilds it in the same way, so both must go through the cases in the same order.
            std::string id = "doc_" + std::to_string(n++);
            ASSERT_TRUE(tavvel_test::rows::insert_row(conn, {id, path, "f", "h", "m", "t"}));
            ASSERT_TRUE(
                conn.execute("INSERT INTO chunks (document_id, chunk_index, content, content_hash) "
                             "VALUES (?1, 0, 'text', 'h')",
                             id));
            // The new row id is the id of the chunk inserted just before, because chunks.id is the
            // integer primary key. Another insert between the two statements would attach the
            // embedding to the wrong row.
            ASSERT_TRUE(
                conn.execute("INSERT INTO chunk_embeddings (chunk_id, model_id, vec_table) "
                             "VALUES (?1, 1, 'vec_chunks_1024')",
                             conn.last_insert_rowid()));
        }
    }
    // Opening the file brings it from version 26 up to date, and this is the step that removes the
    // playbook chunks.
    auto db = open_database(file);
    ASSERT_TRUE(db);
    int n = 0;
    int64_t kept = 0;
    for (const auto& [path, removed] : cases) {
        std::string id = "doc_" + std::to_string(n++);
        auto chunks = *db->with_conn([&](const Connection& c) {
            return c.query_value<int64_t>("SELECT COUNT(*) FROM chunks WHERE document_id = ?1", id);
        });
        EXPECT_EQ(chunks, removed ? 0 : 1) << path;
        // Adds up the chunks that are left, 4 of the 7 here, for the totals below.
        kept += chunks;
    }
    auto check = [&](const char* sql) {
        return *db->with_conn([&](const Connection& c) { return c.query_value<int64_t>(sql); });
    };
    EXPECT_EQ(check("SELECT COUNT(*) FROM chunk_embeddings"), kept);  // cascade
    EXPECT_EQ(check("SELECT COUNT(*) FROM document_index"), 7);       // documents stay
    // The counter has to follow deletes made by a migration as well: 7 chunks went in and 3 were
    // removed, so it must show 4.
    EXPECT_EQ(check("SELECT value FROM indexing_stats WHERE key = 'total_chunks'"), kept);
}

}  // namespace
