// The chat history commands through tavvel-invoke on a fresh data folder, with the rows read
// back by the sqlite3 shell: records as stored and answered, refusals that write nothing,
// listing filters and limits, ranked search, re-keying, deletes, and the full-text index
// staying in step with every change (FTS5's own integrity check as the judge).

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "filesystem/config.hpp"
#include "shell/folders.hpp"
#include "support/database_support.hpp"
#include "support/document_rows.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using tavvel_lib::Json;
using tavvel_test::ProcessResult;
using tavvel_test::TempDir;

// The columns in the table's own order, for rows read through sqlite3.
constexpr const char* kRowColumns =
    "SELECT id, document_id, file_path, role, content, message_type, source, status, is_active, "
    "input_context, tool_calls, result_data, thinking, annotation_count, created_at, attachments "
    "FROM chat_messages";

// Builds a record with the five keys most tests vary; callers add optional keys such as filePath
// to the object it returns. The time is plain text that is ordered as text, so tests may pass "1"
// or "t0" as well as a date.
Json message(const std::string& id, const std::string& document_id, const std::string& type,
             const std::string& created_at, const std::string& content) {
    return {{"id", id},
            {"documentId", document_id},
            {"messageType", type},
            {"createdAt", created_at},
            {"content", content}};
}

// Every command runs in a process of its own, so the database file is what carries state from one
// command to the next. GoogleTest makes a new fixture object for each test, so a test starts with
// its own folder and an empty chat table.
class ChatHistoryCommands : public ::testing::Test {
  protected:
    // The order matters: the program must have created and migrated the database before the test
    // opens it to seed a row.
    void SetUp() override {
        data_ = dir_.path() / "inv";
        // The first run makes the data folder and migrates the database.
        ASSERT_EQ(ok("clear_all_chat_messages"), Json(nullptr));
        // The path comes from the library's own config class, given the folder expected under
        // --data-dir. If the program put its file elsewhere, the existence check below would stop
        // the test before a second database could be opened by mistake.
        db_file_ =
            tavvel_lib::filesystem::TavvelConfig(data_ / "data" / tavvel_lib::shell::kAppIdentifier)
                .db_path();
        ASSERT_TRUE(fs::exists(db_file_));
        auto db = tavvel_test::db::open_database(db_file_);
        ASSERT_TRUE(db);
        // Gives doc_indexed a known path, so a message saved for that document without a filePath
        // can be seen to take /ws/indexed.md. The handle is local to SetUp and is not used by the
        // tests themselves.
        tavvel_test::rows::seed_row(*db, {"doc_indexed", "/ws/indexed.md", "indexed.md"});
    }

    ProcessResult run(const std::string& name, const Json& args) {
        // The arguments travel as one JSON text on the command line. dump(1) indents it, so the
        // program also has to accept line breaks inside it.
        return tavvel_test::run_process(tavvel_test::bin_path("tavvel-invoke"),
                                        {"--data-dir", data_.string(), name, args.dump(1)});
    }
    // Runs a command that should succeed and gives back its standard output parsed as JSON. A
    // command without a result prints null, which is why callers compare with Json(nullptr).
    Json ok(const std::string& name, const Json& args = Json::object()) {
        auto r = run(name, args);
        // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros need a function that
        // returns void.
        EXPECT_EQ(r.exit_code, 0) << name << " " << args.dump() << ": " << r.err;
        // A placeholder value keeps a failed run from reaching the parser with output that may not
        // be JSON. The failure is already recorded, and the caller's own comparison then fails as
        // well.
        if (r.exit_code != 0) return Json("failed");
        return Json::parse(r.out);
    }
    // The error text of a refused command, without its line end.
    std::string refused(const std::string& name, const Json& args) {
        // The exit code must be exactly 1, so a crash or another code does not count as a refusal.
        // One line end is removed and the rest of the error text is compared in full, so extra
        // output on stderr fails the caller's check.
        auto r = run(name, args);
        EXPECT_EQ(r.exit_code, 1) << name << " " << args.dump() << " answered " << r.out;
        if (!r.err.empty() && r.err.back() == '\n') r.err.pop_back();
        return r.err;
    }
    // Reads through the sqlite3 shell and not through the commands under test, so an error in how
    // the program reads rows cannot hide an error in how it wrote them.
    Json rows(const std::string& sql) { return tavvel_test::db::sqlite_cli_json(db_file_, sql); }
    Json row_of(const std::string& id) {
        Json r = rows(std::string(kRowColumns) + " WHERE id = '" + id + "'");
        // With exactly one match the row itself is returned. Otherwise the whole array is, so a
        // comparison with an expected row fails and prints what was found: [] for no row, or all
        // the duplicates.
        return r.size() == 1 ? r[0] : r;
    }
    // The chat tables, their full-text shadow tables and triggers, as sqlite3 dumps them (each
    // start of the program stamps a setting, so the whole file's dump moves on every run).
    std::string dump() { return tavvel_test::db::sqlite_cli(db_file_, {".dump chat%"}); }
    // FTS5's check of its index against the content table; empty when it passes.
    std::string index_check() {
        // FTS5 takes commands as inserts into the column named after the table. The non-zero rank
        // is what extends the check to the content table; without it an external-content index is
        // only checked for being consistent within itself.
        auto r = tavvel_test::run_process(tavvel_test::db::sqlite3_program(),
                                          {db_file_.string(),
                                           "INSERT INTO chat_messages_fts(chat_messages_fts, rank) "
                                           "VALUES('integrity-check', 1)"});
        // On success stderr is still returned, so a message from the shell fails the callers'
        // comparison with "" even when the exit code is 0.
        return r.exit_code == 0 ? r.err : "exit " + std::to_string(r.exit_code) + ": " + r.err;
    }
    // Entries of the index itself for a word, whatever row they point at.
    int64_t indexed(const std::string& word) {
        Json r =
            rows("SELECT count(*) AS n FROM chat_messages_fts WHERE chat_messages_fts MATCH '" +
                 word + "'");
        // count(*) gives one row even when nothing matches, so at(0) holds for a word that is gone
        // and the answer is then 0.
        return r.at(0).at("n").get<int64_t>();
    }
    // Takes both answer shapes: listings hold records with the id at the top, while search hits
    // wrap the record under "message" beside its rank. The order is kept, so callers check sorting
    // and content in one comparison.
    std::vector<std::string> ids(const Json& records) {
        std::vector<std::string> out;
        for (const auto& r : records)
            out.push_back(
                (r.contains("message") ? r["message"]["id"] : r["id"]).get<std::string>());
        return out;
    }

    TempDir dir_;
    // The folder handed to the program as --data-dir.
    fs::path data_;
    // Set in SetUp once the first run has created the file; the sqlite3 helpers above depend on
    // it.
    fs::path db_file_;
};

// Each case is checked twice after its save: as the raw row, which shows how values are stored,
// and as the listed record, which shows how they are read back. An error made the same way in both
// directions would pass the second check alone.
TEST_F(ChatHistoryCommands, SavedRecordsAnswerAndRestAsStored) {
    struct Case {
        const char* what;
        Json input;
        Json answer;  // the record get_chat_messages gives back
        Json row;     // the row as sqlite3 reads it
    };
    // Every optional field gets a value other than its default, so one that is dropped on the way
    // shows up. The count is negative to show that its sign survives, and ignoredKey stands for a
    // key the record does not know.
    const Json full_input = {
        {"id", "m_full"},
        {"documentId", "doc_full"},
        {"messageType", "user"},
        {"source", {{"kind", "panel"}, {"ids", {1, 2}}}},
        {"createdAt", "2024-05-01T10:00:00Z"},
        {"content", "Hello there"},
        {"thinking", "hm"},
        {"resultData", {{"ok", true}}},
        {"toolCalls", Json::array({{{"name", "read"}, {"args", {{"q", "a b"}}}}})},
        {"attachments", Json::array({{{"id", "a1"}, {"mime", "image/png"}, {"byteSize", 3}}})},
        {"inputContext", {{"selection", "x y"}}},
        {"status", "done"},
        {"isActive", true},
        {"annotationCount", -7},
        {"filePath", "/given/path.md"},
        {"ignoredKey", 1}};
    Json full_answer = full_input;
    // An unknown key does not refuse the save, but it is not kept either, so it is taken out of
    // the expected answer.
    full_answer.erase("ignoredKey");
    // Structured values rest in the table as compact JSON text with their key order kept, and the
    // flag as 1. The role has no counterpart in the input: it is worked out from messageType.
    const Json full_row = {{"id", "m_full"},
                           {"document_id", "doc_full"},
                           {"file_path", "/given/path.md"},
                           {"role", "user"},
                           {"content", "Hello there"},
                           {"message_type", "user"},
                           {"source", R"({"kind":"panel","ids":[1,2]})"},
                           {"status", "done"},
                           {"is_active", 1},
                           {"input_context", R"({"selection":"x y"})"},
                           {"tool_calls", R"([{"name":"read","args":{"q":"a b"}}])"},
                           {"result_data", R"({"ok":true})"},
                           {"thinking", "hm"},
                           {"annotation_count", -7},
                           {"created_at", "2024-05-01T10:00:00Z"},
                           {"attachments", R"([{"id":"a1","mime":"image/png","byteSize":3}])"}};

    // Unlike message(), this leaves content out as well, so the defaults of every field that may
    // be absent come into play. The time "t" is no date and must still come back unchanged.
    auto bare = [](const std::string& id, const std::string& doc, const std::string& type) {
        return Json{{"id", id}, {"documentId", doc}, {"messageType", type}, {"createdAt", "t"}};
    };
    // A record saved with only its required keys is answered with all keys present: content
    // becomes "", isActive false and annotationCount 0, while the others are null. The keys stand
    // in the order the answer is expected to have.
    auto bare_answer = [](const std::string& id, const std::string& doc, const std::string& type,
                          const Json& file_path) {
        return Json{{"id", id},
                    {"documentId", doc},
                    {"messageType", type},
                    {"source", nullptr},
                    {"createdAt", "t"},
                    {"content", ""},
                    {"thinking", nullptr},
                    {"resultData", nullptr},
                    {"toolCalls", nullptr},
                    {"attachments", nullptr},
                    {"inputContext", nullptr},
                    {"status", nullptr},
                    {"isActive", false},
                    {"annotationCount", 0},
                    {"filePath", file_path}};
    };
    // The stored side of the same record. Role is a parameter of its own because it can differ
    // from the type: "text_result" is stored with role "assistant". The answer has no role key, so
    // only this check sees it.
    auto bare_row = [](const std::string& id, const std::string& doc, const std::string& type,
                       const std::string& role, const Json& file_path) {
        return Json{{"id", id},
                    {"document_id", doc},
                    {"file_path", file_path},
                    {"role", role},
                    {"content", ""},
                    {"message_type", type},
                    {"source", nullptr},
                    {"status", nullptr},
                    {"is_active", 0},
                    {"input_context", nullptr},
                    {"tool_calls", nullptr},
                    {"result_data", nullptr},
                    {"thinking", nullptr},
                    {"annotation_count", 0},
                    {"created_at", "t"},
                    {"attachments", nullptr}};
    };
    // annotationCount is left out of the loop on purpose: null is refused for it, as the refusal
    // test shows, although leaving the key out gives 0. For the keys listed here, null and absent
    // mean the same.
    Json nulls = bare("m_nulls", "doc_nulls", "assistant");
    for (const char* key : {"source", "content", "thinking", "resultData", "toolCalls",
                            "attachments", "inputContext", "status", "isActive", "filePath"})
        nulls[key] = nullptr;
    // An empty string counts as a given path, so it must stop the lookup that would otherwise fill
    // in /ws/indexed.md.
    Json empty_path = bare("m_empty_path", "doc_indexed", "user");
    empty_path["filePath"] = "";
    Json given_path = bare("m_given_path", "doc_indexed", "user");
    given_path["filePath"] = "/elsewhere.md";

    // The cases share one database and the last three share doc_indexed, so ids have to be unique.
    // "User" differs from "user" only in its capital letter and gets role "assistant", which shows
    // that the type is matched by exact case.
    const std::vector<Case> cases = {
        {"every field", full_input, full_answer, full_row},
        {"assistant, nothing optional", bare("m_asst", "doc_asst", "assistant"),
         bare_answer("m_asst", "doc_asst", "assistant", nullptr),
         bare_row("m_asst", "doc_asst", "assistant", "assistant", nullptr)},
        {"a result type is the assistant's", bare("m_result", "doc_result", "text_result"),
         bare_answer("m_result", "doc_result", "text_result", nullptr),
         bare_row("m_result", "doc_result", "text_result", "assistant", nullptr)},
        {"an unknown type is the assistant's", bare("m_odd", "doc_odd", "User"),
         bare_answer("m_odd", "doc_odd", "User", nullptr),
         bare_row("m_odd", "doc_odd", "User", "assistant", nullptr)},
        {"null means absent", nulls, bare_answer("m_nulls", "doc_nulls", "assistant", nullptr),
         bare_row("m_nulls", "doc_nulls", "assistant", "assistant", nullptr)},
        {"path from the index", bare("m_indexed", "doc_indexed", "user"),
         bare_answer("m_indexed", "doc_indexed", "user", "/ws/indexed.md"),
         bare_row("m_indexed", "doc_indexed", "user", "user", "/ws/indexed.md")},
        {"an empty path is kept", empty_path,
         bare_answer("m_empty_path", "doc_indexed", "user", ""),
         bare_row("m_empty_path", "doc_indexed", "user", "user", "")},
        {"a given path wins", given_path,
         bare_answer("m_given_path", "doc_indexed", "user", "/elsewhere.md"),
         bare_row("m_given_path", "doc_indexed", "user", "user", "/elsewhere.md")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = c.input["id"];
        EXPECT_EQ(ok("save_chat_message", {{"message", c.input}}), Json(nullptr));
        EXPECT_EQ(row_of(id), c.row);
        const Json listed = ok("get_chat_messages", {{"documentId", c.input["documentId"]}});
        // The listing may also hold rows of earlier cases for the same document: by the last case
        // doc_indexed has three. Only the record with this case's id is picked out.
        Json mine = Json::array();
        for (const auto& r : listed)
            if (r["id"] == id) mine.push_back(r);
        // This has to stop the test, since the next check reads mine[0].
        ASSERT_EQ(mine.size(), 1u) << listed;
        // Compared as text: key order is part of the answer.
        EXPECT_EQ(mine[0].dump(), c.answer.dump());
    }
}

// Saving an id that already exists must behave as a full replacement and not as a merge of the
// keys that were given.
TEST_F(ChatHistoryCommands, ASecondSaveReplacesTheWholeRow) {
    Json first = message("m1", "doc_a", "user", "2024-01-02", "first words");
    // These three fields are absent from the second save. They must fall back to null, 0 and 0
    // rather than keep "pending", 1 and 3.
    first["status"] = "pending";
    first["isActive"] = true;
    first["annotationCount"] = 3;
    ok("save_chat_message", {{"message", first}});
    // The second record moves to another document and carries an earlier time, so the later save
    // wins whatever created_at says.
    const Json second = message("m1", "doc_b", "assistant", "2023-12-31", "second words");
    ok("save_chat_message", {{"message", second}});
    // There is no WHERE clause, so the comparison also proves that m1 is the table's only row.
    EXPECT_EQ(rows("SELECT id, document_id, role, content, status, is_active, annotation_count, "
                   "created_at FROM chat_messages"),
              Json::parse(R"([{"id":"m1","document_id":"doc_b","role":"assistant",
                  "content":"second words","status":null,"is_active":0,"annotation_count":0,
                  "created_at":"2023-12-31"}])"));
}

// Each refusal is checked for its exact text and for leaving the chat tables unchanged, including
// the full-text tables and triggers that the dump covers.
TEST_F(ChatHistoryCommands, RefusalsLeaveTheDatabaseAsItWas) {
    // A stored row gives the before-and-after comparison something to lose, should a refused
    // command delete or alter data.
    ok("save_chat_message", {{"message", message("kept", "doc_a", "user", "1", "kept words")}});
    Json null_count = message("m_null", "doc_a", "user", "2", "x");
    null_count["annotationCount"] = nullptr;
    Json no_created = message("m_nc", "doc_a", "user", "2", "x");
    no_created.erase("createdAt");
    // The third of four records is the bad one. b1 and b2 are valid and come before it, so an
    // unchanged dump means the batch is all or nothing, not saved up to the first error.
    const Json batch = Json::array({message("b1", "doc_b", "user", "1", "one"),
                                    message("b2", "doc_b", "assistant", "2", "two"),
                                    message("b3", "", "user", "3", "three"),
                                    message("b4", "doc_b", "assistant", "4", "four")});
    struct Case {
        const char* command;
        Json args;
        std::string message;
    };
    // Two kinds of refusal appear: arguments that cannot be decoded, whose text names the argument
    // and the command, and well-formed arguments that the command itself turns down. A limit alone
    // does not select a conversation, so it is refused like empty arguments.
    const std::vector<Case> cases = {
        {"save_chat_message",
         {{"message", message("m_empty", "", "user", "2", "x")}},
         "Cannot save chat message m_empty: document_id is empty"},
        {"save_chat_message",
         {{"message", null_count}},
         "invalid args `message` for command `save_chat_message`: invalid type: null, expected "
         "i32"},
        {"save_chat_message",
         {{"message", no_created}},
         "invalid args `message` for command `save_chat_message`: missing field `createdAt`"},
        {"save_chat_messages_batch",
         {{"messages", batch}},
         "Cannot save chat message b3: document_id is empty"},
        {"get_chat_messages", Json::object(), "Either document_id or file_path must be provided"},
        {"get_chat_messages", {{"limit", 2}}, "Either document_id or file_path must be provided"},
        {"clear_chat_messages", Json::object(), "Either document_id or file_path must be provided"},
    };
    const std::string before = dump();
    // Guards the comparison below: if the dump pattern matched no table, two empty dumps would be
    // equal and each case would pass without testing anything.
    ASSERT_NE(before.find("kept words"), std::string::npos);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + std::string(" ") + c.args.dump());
        EXPECT_EQ(refused(c.command, c.args), c.message);
        // The dump is compared after each case and not once at the end, so a write is blamed on
        // the command that made it.
        EXPECT_EQ(dump(), before);
    }
}

TEST_F(ChatHistoryCommands, ABatchSavesEveryRecordInOrder) {
    // b1 appears twice in one batch. The later record must win, so three inputs leave two rows and
    // b1 reads "one again" with time "3".
    Json batch = Json::array({message("b1", "doc_b", "user", "1", "one"),
                              message("b2", "doc_b", "assistant", "2", "two"),
                              message("b1", "doc_b", "user", "3", "one again")});
    EXPECT_EQ(ok("save_chat_messages_batch", {{"messages", batch}}), Json(nullptr));
    EXPECT_EQ(rows("SELECT id, content, created_at FROM chat_messages ORDER BY id"),
              Json::parse(R"([{"id":"b1","content":"one again","created_at":"3"},
                              {"id":"b2","content":"two","created_at":"2"}])"));
    // An empty batch is a success that changes nothing: the two rows from before are still
    // counted.
    EXPECT_EQ(ok("save_chat_messages_batch", {{"messages", Json::array()}}), Json(nullptr));
    EXPECT_EQ(rows("SELECT count(*) AS n FROM chat_messages"), Json::parse(R"([{"n":2}])"));
}

TEST_F(ChatHistoryCommands, ListingFiltersOrdersAndLimits) {
    // Saved out of order: the listing orders by created_at as text.
    Json batch = Json::array();
    // Each id contains its time, so the expected order can be read from the ids. Year, month and
    // day have fixed widths, so text order and date order agree.
    for (const char* t : {"2024-01-03", "2024-01-01", "2024-01-05", "2024-01-02", "2024-01-04"})
        batch.push_back(message(std::string("a") + t, "doc_a", "user", t, "words"));
    // Has the same time as the earliest doc_a message and differs in document and path, so it
    // would show up if a filter let it through.
    Json in_b = message("b_only", "doc_b", "user", "2024-01-01", "words");
    in_b["filePath"] = "/ws/b.md";
    batch.push_back(in_b);
    ok("save_chat_messages_batch", {{"messages", batch}});

    const std::vector<std::string> all_a = {"a2024-01-01", "a2024-01-02", "a2024-01-03",
                                            "a2024-01-04", "a2024-01-05"};
    struct Case {
        Json args;
        std::vector<std::string> ids;
    };
    // A document id takes precedence over a path given with it: doc_a beside /ws/b.md still lists
    // doc_a. The limit is applied after sorting, so 2 gives the two oldest messages; 0 gives none,
    // and -1 gives all five, as a negative LIMIT does in SQLite.
    const std::vector<Case> cases = {
        {{{"documentId", "doc_a"}}, all_a},
        {{{"documentId", "doc_a"}, {"filePath", "/ws/b.md"}}, all_a},
        {{{"filePath", "/ws/b.md"}}, {"b_only"}},
        {{{"documentId", "doc_a"}, {"limit", 2}}, {"a2024-01-01", "a2024-01-02"}},
        {{{"documentId", "doc_a"}, {"limit", 0}}, {}},
        {{{"documentId", "doc_a"}, {"limit", -1}}, all_a},
        {{{"documentId", "doc_none"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(ids(ok("get_chat_messages", c.args)), c.ids);
    }
}

// One damaged row must not make a whole conversation unreadable. Fields of the wrong kind cost the
// row, while bad text in a JSON column costs only that column.
TEST_F(ChatHistoryCommands, UnreadableRowsAreLeftOutAndBadJsonReadsAsNull) {
    ok("save_chat_message", {{"message", message("good", "doc_a", "user", "1", "words")}});
    // Rows no save would write: a blob type, a count past 32 bits, text that is not JSON.
    auto r = tavvel_test::run_process(
        tavvel_test::db::sqlite3_program(),
        {db_file_.string(),
         "INSERT INTO chat_messages (id, document_id, message_type, created_at, content) "
         "VALUES ('blob_type', 'doc_a', X'75736572', '2', 'words');"
         "INSERT INTO chat_messages (id, document_id, created_at, annotation_count, content) "
         "VALUES ('big_count', 'doc_a', '3', 4294967296, 'words');"
         "INSERT INTO chat_messages (id, document_id, created_at, source, tool_calls, content) "
         "VALUES ('bad_json', 'doc_a', '4', '{not json', '[1,2] x', 'words');"});
    // The inserts must be known to have worked, otherwise rows that are absent from the listing
    // would prove nothing.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Json listed = ok("get_chat_messages", {{"documentId", "doc_a"}});
    EXPECT_EQ(ids(listed), (std::vector<std::string>{"good", "bad_json"}));
    ASSERT_EQ(listed.size(), 2u);
    // Each unreadable column reads as null on its own. '[1,2] x' begins with a valid array, but
    // the text after it makes the whole value invalid, so the array is not salvaged.
    EXPECT_EQ(listed[1]["source"], nullptr);
    EXPECT_EQ(listed[1]["toolCalls"], nullptr);
    // All four rows contain "words", yet search returns two, leaving out the same rows as the
    // listing. It finds bad_json although the shell inserted that row, so indexing does not depend
    // on the program's save path.
    EXPECT_EQ(ids(ok("search_chat_messages", {{"query", "words"}})).size(), 2u);
}

TEST_F(ChatHistoryCommands, SearchGivesRankedHitsWithinItsLimit) {
    Json batch = Json::array();
    // One message says the word most densely: bm25 ranks it first.
    batch.push_back(message("best", "doc_a", "user", "a", "alpha alpha alpha"));
    // These 24, with "best" and "b1", make 26 messages containing "alpha": more than the default
    // limit of 20, so the cut can be seen.
    for (int i = 0; i < 24; ++i)
        batch.push_back(message(
            "a" + std::to_string(i), "doc_a", "assistant", "t" + std::to_string(i),
            "alpha and a long tail of other words number " + std::to_string(i) + " to dilute it"));
    batch.push_back(message("b1", "doc_b", "user", "1", "alpha in another document"));
    batch.push_back(message("empty", "doc_b", "user", "2", ""));
    ok("save_chat_messages_batch", {{"messages", batch}});

    const Json hits = ok("search_chat_messages", {{"query", "alpha"}});
    // No limit is given, so 20 of the 26 matches come back.
    ASSERT_EQ(hits.size(), 20u);
    EXPECT_EQ(hits[0]["message"]["id"], "best");
    // FTS5 gives better matches a smaller, more negative bm25 value, so best first means that the
    // ranks never fall from one hit to the next.
    for (std::size_t i = 1; i < hits.size(); ++i)
        EXPECT_LE(hits[i - 1]["rank"].get<double>(), hits[i]["rank"].get<double>()) << i;
    // The rank is the engine's own relevance value.
    const Json bm25 = rows(
        "SELECT bm25(chat_messages_fts) AS r FROM chat_messages_fts WHERE chat_messages_fts "
        "MATCH 'alpha' AND rowid = (SELECT rowid FROM chat_messages WHERE id = 'best')");
    // The shell prints 15 significant digits.
    const double rank = hits[0]["rank"].get<double>();
    // The tolerance scales with the rank itself, because the shell's printed digits limit relative
    // precision, not absolute precision.
    EXPECT_NEAR(rank, bm25.at(0).at("r").get<double>(), std::abs(rank) * 1e-12);
    // Fixes the sign: the raw bm25 value is passed on, not negated or turned into a positive
    // score.
    EXPECT_LT(rank, 0);
    // A hit is the record exactly as the listing gives it, followed by its rank. Index 0 of the
    // doc_a listing is "best" because its time "a" sorts before "t0", "t1" and the rest.
    EXPECT_EQ(hits[0].dump(),
              Json({{"message", ok("get_chat_messages", {{"documentId", "doc_a"}})[0]},
                    {"rank", hits[0]["rank"]}})
                  .dump());

    struct Case {
        Json args;
        std::vector<std::string> ids;  // empty: only the count is checked
        std::size_t count;
    };
    // The query is FTS5 syntax, so phrases, prefixes and NOT work. With limit 100 all 26 matches
    // return (1 + 24 + 1). "alpha NOT tail" drops the 24 long messages and leaves "best" ahead of
    // "b1". The document filter applies before the limit, and a word that occurs nowhere gives an
    // empty list, not an error.
    const std::vector<Case> cases = {
        {{{"query", "alpha"}, {"limit", 3}}, {}, 3},
        {{{"query", "alpha"}, {"limit", 100}}, {}, 26},
        {{{"query", "alpha"}, {"documentId", "doc_b"}}, {"b1"}, 1},
        {{{"query", "alpha"}, {"documentId", "doc_a"}, {"limit", 1}}, {"best"}, 1},
        {{{"query", "\"another document\""}}, {"b1"}, 1},
        {{{"query", "alph*"}, {"documentId", "doc_b"}}, {"b1"}, 1},
        {{{"query", "alpha NOT tail"}}, {"best", "b1"}, 2},
        {{{"query", "nothing"}}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const auto got = ids(ok("search_chat_messages", c.args));
        EXPECT_EQ(got.size(), c.count);
        if (!c.ids.empty()) {
            EXPECT_EQ(got, c.ids);
        }
    }
    // A malformed query is refused with FTS5's own message. The empty quotes mean that the parser
    // reached the end of the text while it still expected something: an operand here, a closing
    // parenthesis in the next query.
    EXPECT_EQ(refused("search_chat_messages", {{"query", "alpha AND"}}),
              "fts5: syntax error near \"\"");
    EXPECT_EQ(refused("search_chat_messages", {{"query", "(alpha"}}),
              "fts5: syntax error near \"\"");
}

TEST_F(ChatHistoryCommands, RekeyMovesAConversationAndKeepsItsPaths) {
    Json batch = Json::array();
    for (int i = 0; i < 3; ++i) {
        Json m = message("f" + std::to_string(i), "doc_from", "user", std::to_string(i), "w");
        m["filePath"] = "/old/path.md";
        batch.push_back(m);
    }
    // This message is already in the target conversation and has no path, so the test can show
    // that moved messages join it and that a null path stays null.
    batch.push_back(message("other", "doc_to", "user", "9", "w"));
    ok("save_chat_messages_batch", {{"messages", batch}});
    struct Case {
        const char* from;
        const char* to;
        uint64_t moved;
    };
    // The cases build on each other. Moving onto the same id counts 0 even though three rows
    // match. The real move counts 3, repeating it finds nothing left, and the last one carries
    // those 3 plus "other", so 4.
    const std::vector<Case> cases = {
        {"doc_from", "doc_from", 0}, {"doc_missing", "doc_to", 0}, {"doc_from", "doc_to", 3},
        {"doc_from", "doc_to", 0},   {"doc_to", "doc_back", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        EXPECT_EQ(ok("rekey_chat_messages", {{"fromId", c.from}, {"toId", c.to}}), Json(c.moved));
    }
    // Only document_id has changed: the moved rows still hold /old/path.md.
    EXPECT_EQ(rows("SELECT id, document_id, file_path FROM chat_messages ORDER BY id"),
              Json::parse(R"([
                {"id":"f0","document_id":"doc_back","file_path":"/old/path.md"},
                {"id":"f1","document_id":"doc_back","file_path":"/old/path.md"},
                {"id":"f2","document_id":"doc_back","file_path":"/old/path.md"},
                {"id":"other","document_id":"doc_back","file_path":null}])"));
}

TEST_F(ChatHistoryCommands, DeletesAndClearsRemoveExactlyTheirRows) {
    Json batch = Json::array();
    for (const char* id : {"a1", "a2"}) batch.push_back(message(id, "doc_a", "user", "1", "w"));
    Json on_path = message("p1", "doc_p", "user", "1", "w");
    on_path["filePath"] = "/ws/p.md";
    batch.push_back(on_path);
    batch.push_back(message("c1", "doc_c", "user", "1", "w"));
    batch.push_back(message("c2", "doc_c", "user", "1", "w"));
    ok("save_chat_messages_batch", {{"messages", batch}});
    // Reads the ids left in the whole table, sorted, so that one comparison shows both rows that
    // should have gone and rows that went by mistake.
    auto remaining = [&] {
        std::vector<std::string> out;
        for (const auto& r : rows("SELECT id FROM chat_messages ORDER BY id"))
            out.push_back(r["id"].get<std::string>());
        return out;
    };
    struct Case {
        const char* command;
        Json args;
        std::vector<std::string> left;
    };
    // The cases run in order on one table, so each expected list starts from the one before.
    // Deleting an unknown id succeeds and removes nothing. Clearing doc_c beside the path of p1
    // removes c1 and c2 and leaves p1, which the next case clears by its path alone.
    const std::vector<Case> cases = {
        {"delete_chat_message", {{"messageId", "a1"}}, {"a2", "c1", "c2", "p1"}},
        {"delete_chat_message", {{"messageId", "no_such"}}, {"a2", "c1", "c2", "p1"}},
        // The document id decides even beside a path of other rows.
        {"clear_chat_messages", {{"documentId", "doc_c"}, {"filePath", "/ws/p.md"}}, {"a2", "p1"}},
        {"clear_chat_messages", {{"filePath", "/ws/p.md"}}, {"a2"}},
        {"clear_all_chat_messages", Json::object(), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + std::string(" ") + c.args.dump());
        EXPECT_EQ(ok(c.command, c.args), Json(nullptr));
        EXPECT_EQ(remaining(), c.left);
    }
}

// An index kept beside its table can go stale with no error being raised, so each kind of write is
// followed by three checks: FTS5's integrity check, the raw index entries, and the search command.
TEST_F(ChatHistoryCommands, TheFullTextIndexFollowsEveryChange) {
    struct Step {
        const char* command;
        Json args;
        std::vector<std::string> gone;  // words no search may find any more
        std::vector<std::string> live;  // words that find exactly one message
    };
    // Stands in the batch just before another m3 whose text is only "grape", so "hazel" is indexed
    // and then replaced within one command and must leave no entry.
    Json m3 = message("m3", "doc_a", "user", "3", "grape hazel");
    // The steps share one database and depend on their order. After the re-key all three messages
    // belong to doc_b, so once m1 is deleted, clearing doc_b removes the other two. The kiwi step
    // then saves into an empty table, where a new row can take a rowid used before; a leftover
    // entry for "fig" would then point at it.
    const std::vector<Step> steps = {
        {"save_chat_message",
         {{"message", message("m1", "doc_a", "user", "1", "apple banana")}},
         {},
         {"apple", "banana"}},
        {"save_chat_message",
         {{"message", message("m2", "doc_a", "assistant", "2", "durian")}},
         {},
         {"apple", "durian"}},
        // Re-saved with new text while another row stands after it, and again as the last.
        {"save_chat_message",
         {{"message", message("m1", "doc_a", "user", "1", "cherry")}},
         {"apple", "banana"},
         {"cherry", "durian"}},
        {"save_chat_message",
         {{"message", message("m2", "doc_a", "assistant", "2", "elder")}},
         {"durian"},
         {"cherry", "elder"}},
        {"save_chat_messages_batch",
         {{"messages", Json::array({message("m2", "doc_a", "assistant", "2", "fig"), m3,
                                    message("m3", "doc_a", "user", "3", "grape")})}},
         {"elder", "hazel"},
         {"fig", "grape"}},
        {"rekey_chat_messages", {{"fromId", "doc_a"}, {"toId", "doc_b"}}, {}, {"cherry", "fig"}},
        {"delete_chat_message", {{"messageId", "m1"}}, {"cherry"}, {"fig", "grape"}},
        {"clear_chat_messages", {{"documentId", "doc_b"}}, {"fig", "grape"}, {}},
        {"save_chat_message",
         {{"message", message("m4", "doc_c", "user", "4", "kiwi")}},
         {"fig"},
         {"kiwi"}},
        {"clear_all_chat_messages", Json::object(), {"kiwi"}, {}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.command + std::string(" ") + s.args.dump());
        // The result is not compared, since the re-key answers with a number and the others with
        // null; ok() still records a failed run.
        ok(s.command, s.args);
        EXPECT_EQ(index_check(), "");
        // Both checks are needed: the count looks at the index alone, while the command shows what
        // a user would get.
        for (const auto& word : s.gone) {
            EXPECT_EQ(indexed(word), 0) << word;
            EXPECT_EQ(ok("search_chat_messages", {{"query", word}}), Json::array()) << word;
        }
        for (const auto& word : s.live) {
            // Exactly one, so an update that added the new words a second time would fail here
            // just as a lost entry would.
            EXPECT_EQ(indexed(word), 1) << word;
            EXPECT_EQ(ok("search_chat_messages", {{"query", word}}).size(), 1u) << word;
        }
    }
}

}  // namespace
