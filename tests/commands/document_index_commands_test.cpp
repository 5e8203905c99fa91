// The document commands by id end to end through the headless bridge on real folders: the
// file written or trashed, and the database read back with the sqlite3 shell after each
// call, with every refusal's exact text and the special files a hostile workspace holds.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <latch>
#include <set>
#include <string>
#include <thread>

#include "database/database.hpp"
#include "filesystem/config.hpp"
#include "filesystem/file_io.hpp"
#include "filesystem/user_config.hpp"
#include "filesystem/write_guard.hpp"
#include "lib/command_table.hpp"
#include "services/workspace/document_index.hpp"
#include "services/workspace/file_scanner.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/database_support.hpp"
#include "support/document_rows.hpp"
#include "support/program.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"
#include "support/trash_home.hpp"
#include "util/hash.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib;
using database::Connection;
using tavvel_test::read_file;
using tavvel_test::write_file;
using tavvel_test::db::sqlite_cli_json;

using tavvel_test::trash_home;

// Gives the current UTC date as YYYY-MM-DD. The tests put it in front of the slug to predict the
// name of a file that create_document makes, so it has to agree with the date the command itself
// uses.
std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    // A four-digit year makes ten characters plus the terminator, which fits in 16.
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
    return text;
}

// Compared for equality by the update and delete tests alike, so a change of wording in the
// program has to be made here too.
constexpr const char* kRefusal =
    "Refusing to write to a path outside the workspace or a file you opened. To keep your "
    "changes, use Save As.";

// Each test gets a new fixture with three separate folders: root_ is the one configured workspace
// root, home_ holds the settings, the database and the app's own folders, and out_ lies outside
// every root. A test seeds rows and files, runs commands through call(), then judges the result by
// the files on disk and by rows().
class DocumentIndexCommands : public ::testing::Test {
  protected:
    DocumentIndexCommands()
        : root_("tavvel-docroot"), home_("tavvel-dochome"), out_("tavvel-out") {}
    // The folders, settings and database are ready before the app is built, and the three shared
    // states are handed over before any test body calls a command. A failed ASSERT here keeps the
    // test body from running.
    void SetUp() override {
        log::set_quiet(true);
        // The delete tests build paths on this folder and remove its Trash. An empty path would
        // make those paths relative to the working directory, so nothing may run without it.
        ASSERT_FALSE(trash_home().empty());
        config_ = std::make_shared<filesystem::TavvelConfig>(home_.path() / "data");
        ASSERT_TRUE(config_->ensure_app_data());
        filesystem::UserConfig c;
        // One root is enough for most tests. A test that needs another list saves new settings
        // over these, as the one with a root behind a link does.
        c.workspaces.roots = {{root().string(), true}};
        ASSERT_TRUE(config_->save_user_config(c));
        // The database has to be a real file, because rows() opens the same path from a separate
        // sqlite3 process.
        db_path_ = home_.path() / "tavvel.db";
        db_ = tavvel_test::db::open_database(db_path_);
        ASSERT_TRUE(db_);
        app_ = std::make_unique<shell::HeadlessApp>(shell::Folders::under(home_.path() / "app"),
                                                    tavvel_test::program_dispatch());
        // The fixture keeps its own pointers to the database and the settings, so tests can seed
        // and edit the very objects the commands use. The write guard is held by the app alone,
        // and a test that needs it asks the app for it.
        app_->app().manage<database::Database>(db_);
        app_->app().manage<filesystem::TavvelConfig>(config_);
        app_->app().manage<filesystem::write_guard::WriteGuard>(
            std::make_shared<filesystem::write_guard::WriteGuard>());
    }
    fs::path root() const { return root_.path(); }
    // When the reply's ok is false, its value holds the error message itself, which is why the
    // refusal tests compare value with plain text.
    shell::Response call(const std::string& name, const Json& args) {
        return app_->invoke(name, args);
    }
    // Rows through the sqlite3 shell, an outside judge of what the commands stored.
    Json rows(const std::string& sql) const { return sqlite_cli_json(db_path_, sql); }
    // Reads the first column of the first row, so the query should select a single number. A query
    // that finds no row gives -1, which keeps a missing row from passing as an expected 0.
    int64_t count(const std::string& sql) const {
        const Json r = rows(sql);
        return r.empty() ? -1 : r[0].begin()->get<int64_t>();
    }
    // The ASSERT leaves only this helper: a failing statement marks the test as failed, but the
    // calling test carries on with its next line.
    void exec(const std::string& sql) {
        auto r = db_->with_conn([&](const Connection& c) { return c.execute_batch(sql); });
        ASSERT_TRUE(r) << r.error().message();
    }
    // Seeds a row without touching the disk; a test that needs the file writes it itself. The
    // fixed values serve as markers: a title still "Old Title", a file name still "f" or a 2024
    // updated_at shows that a command left that column alone.
    void add_row(const std::string& id, const std::string& path,
                 const std::string& updated = "2024-01-01 00:00:00") {
        tavvel_test::rows::seed_row(
            *db_, {id,
                   path,
                   "f",
                   "h",
                   "2024-01-01",
                   "Old Title",
                   {{"created_at", "2024-01-01 00:00:00"}, {"updated_at", updated}}});
    }
    // A chunk, its embedding row, a queued job and a chat message for the document.
    void add_children(const std::string& id) {
        // The order matters: the embedding row is made by selecting the chunk just inserted, and
        // without that chunk the SELECT would insert nothing and raise no error. The ids are
        // pasted into the SQL as they are, so they must hold no single quote.
        exec("INSERT INTO chunks (document_id, chunk_index, content, content_hash) VALUES ('" + id +
             "', 0, 'c', 'h');" +
             "INSERT INTO chunk_embeddings (chunk_id, model_id, vec_table) SELECT id, 1, "
             "'vec_chunks_384' FROM chunks WHERE document_id = '" +
             id + "';" + "INSERT INTO indexing_queue (document_id, operation) VALUES ('" + id +
             "', 'embed');" +
             "INSERT INTO chat_messages (id, document_id, role, content) VALUES ('m-" + id +
             "', '" + id + "', 'user', 'hi');");
    }
    // Adds up chunks, queued jobs and chat messages, so one add_children() gives 3. The embedding
    // row hangs on the chunk and not on the document id, so it is not counted here.
    int64_t children_of(const std::string& id) const {
        return count("SELECT (SELECT COUNT(*) FROM chunks WHERE document_id = '" + id +
                     "') + (SELECT COUNT(*) FROM indexing_queue WHERE document_id = '" + id +
                     "') + (SELECT COUNT(*) FROM chat_messages WHERE document_id = '" + id +
                     "') AS n");
    }
    // Uses EXPECT because a fatal assertion can't be used in a function that returns a value. The
    // caller gets the reply's value even when the command failed.
    Json create(const std::string& title, const std::string& body) {
        auto r =
            call("create_document",
                 {{"input", {{"rootPath", root().string()}, {"title", title}, {"content", body}}}});
        EXPECT_TRUE(r.ok) << r.value;
        return r.value;
    }
    // Replaces the setting whether or not a row for the key exists, storing the text "true" or
    // "false".
    void set_indexing(bool on) {
        exec(std::string(
                 "INSERT OR REPLACE INTO settings (key, value) VALUES ('indexing_enabled', '") +
             (on ? "true" : "false") + "')");
    }
    // Counts the folder's direct entries only: a subfolder counts as one, whatever it holds.
    std::size_t entries_in(const fs::path& folder) const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
        return n;
    }

    // Members are destroyed in reverse order, so the app, the database and the settings go before
    // the TempDir objects whose folders they use. Keep these first.
    tavvel_test::TempDir root_, home_, out_;
    fs::path db_path_;
    std::shared_ptr<filesystem::TavvelConfig> config_;
    std::shared_ptr<database::Database> db_;
    std::unique_ptr<shell::HeadlessApp> app_;
};

// Only looks the commands up in the table and runs none of them. A missing name stops the test at
// once, because the entry is dereferenced right after.
TEST_F(DocumentIndexCommands, AreInTheCommandTableAsAsyncWorkspaceCommands) {
    for (const char* name :
         {"get_document", "list_documents", "create_document", "update_document", "delete_document",
          "discard_ephemeral_document", "parse_document_file", "parse_document_content"}) {
        const auto* entry = tavvel_test::program_table().find(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->subsystem, Subsystem::Workspace) << name;
        EXPECT_EQ(entry->mode, CommandMode::Async) << name;
    }
}

TEST_F(DocumentIndexCommands, CreateWritesADatedFileAndItsPendingRow) {
    // Switched on explicitly, as the queued job checked at the end depends on it; the next test
    // does the same with indexing off.
    set_indexing(true);
    const Json doc = create("Q3 Review: Budget & Plan", "Some body text\n");
    // The slug is in lower case, and each run of other characters becomes one dash: ": " and " & "
    // both shrink to "-", giving q3-review-budget-plan.
    const fs::path path = root() / (today() + "-q3-review-budget-plan.md");
    ASSERT_TRUE(fs::exists(path));
    const std::string text = read_file(path);
    const std::string id = doc["id"].get<std::string>();
    // The id has to be the first key of the block, and the body has to follow the closing line
    // after exactly one blank line. Checking both ends leaves the keys between them free to
    // change.
    EXPECT_TRUE(text.starts_with("---\nid: " + id + "\n")) << text;
    EXPECT_TRUE(text.ends_with("\n---\n\nSome body text\n")) << text;
    // The title holds a colon followed by a space, which YAML would not take as part of a plain
    // value, so it has to be written in quotes.
    EXPECT_NE(text.find("\ntitle: \"Q3 Review: Budget & Plan\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("source: create"), std::string::npos) << text;

    // The reply carries the body sent, not the file.
    EXPECT_EQ(doc["content"], "Some body text\n");
    EXPECT_EQ(doc["contentType"], "text/markdown");
    EXPECT_EQ(doc["status"], "active");
    EXPECT_EQ(doc["filePath"], path.string());
    EXPECT_TRUE(doc["deletedAt"].is_null());
    EXPECT_EQ(doc["updatedAt"], doc["lastSyncedAt"]);

    // The timestamps are compared inside SQL, where a true comparison comes back as 1. A NULL on
    // either side would give NULL and fail the checks for 1 below.
    const Json row = rows(
        "SELECT id, file_path, file_name, file_hash, file_size, title, category, tags, summary, "
        "word_count, index_status, embed_status, created_at = updated_at AS same_times, "
        "last_indexed_at = created_at AS indexed_at_creation FROM document_index");
    ASSERT_EQ(row.size(), 1u) << row;
    EXPECT_EQ(row[0]["id"], id);
    EXPECT_EQ(row[0]["file_path"], path.string());
    EXPECT_EQ(row[0]["file_name"], path.filename().string());
    // The whole file's hash, as the next sync computes it, so it sees no change.
    EXPECT_EQ(row[0]["file_hash"], util::sha256_hex(text));
    EXPECT_EQ(row[0]["file_hash"], *services::file_scanner::FileScanner::hash_file(path));
    // The size covers the whole file, front matter included, while the word count further down
    // covers only the body: "Some body text" is 3.
    EXPECT_EQ(row[0]["file_size"], static_cast<int64_t>(text.size()));
    EXPECT_EQ(row[0]["title"], "Q3 Review: Budget & Plan");
    EXPECT_TRUE(row[0]["category"].is_null());
    EXPECT_EQ(row[0]["word_count"], 3);
    EXPECT_EQ(row[0]["index_status"], "pending");
    EXPECT_EQ(row[0]["embed_status"], "pending");
    EXPECT_EQ(row[0]["same_times"], 1);
    EXPECT_EQ(row[0]["indexed_at_creation"], 1);
    const Json jobs = rows("SELECT document_id, operation, priority, status FROM indexing_queue");
    // Just one job is expected. The row's embed_status is pending too, yet creation queues no
    // embed job beside the chunk job.
    ASSERT_EQ(jobs.size(), 1u) << jobs;
    EXPECT_EQ(jobs[0]["document_id"], id);
    EXPECT_EQ(jobs[0]["operation"], "chunk");
    EXPECT_EQ(jobs[0]["priority"], 15);
    EXPECT_EQ(jobs[0]["status"], "pending");
}

TEST_F(DocumentIndexCommands, CreateTakesTheNextFreeNameAndQueuesNothingWithIndexingOff) {
    set_indexing(false);
    const struct {
        std::string title;
        std::string file;
    } cases[] = {
        {"Weekly", today() + "-weekly.md"},
        {"Weekly", today() + "-weekly-1.md"},
        {"!!! ???", today() + "-untitled.md"},
        // A title cannot smuggle keys into the front matter.
        {"Line\nid: doc_000000000000", today() + "-line-id-doc-000000000000.md"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Json doc = create(c.title, "---\nid: doc_111111111111\n---\nold block\n");
        EXPECT_EQ(doc["filePath"], (root() / c.file).string());
        // A block in the body is body text, after the new block.
        const std::string text = read_file(root() / c.file);
        EXPECT_TRUE(text.ends_with("\n---\n\n---\nid: doc_111111111111\n---\nold block\n")) << text;
        EXPECT_TRUE(text.starts_with("---\nid: " + doc["id"].get<std::string>())) << text;
        auto parsed = call("parse_document_file", {{"filePath", (root() / c.file).string()}});
        ASSERT_TRUE(parsed.ok) << parsed.value;
        // Reading the file back shows which id counts: the new document's, not the one in the
        // body's old block or in the title's second line. The title also returns whole, line break
        // included, so it was stored as a single value.
        EXPECT_EQ(parsed.value["frontmatter"]["id"], doc["id"]);
        EXPECT_EQ(parsed.value["frontmatter"]["title"], c.title);
    }
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM document_index"), 4);
    // Four rows and no job: turning indexing off stops the queueing, not the row.
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM indexing_queue"), 0);
}

TEST_F(DocumentIndexCommands, CreatesAtOnceWithOneTitleNeverShareAFile) {
    constexpr int kWriters = 6;
    // Lets no writer go on until all six have arrived, so their searches for a free name overlap
    // as much as possible. Without it an early thread could finish before a later one starts.
    std::latch start(kWriters);
    // Sized before any thread starts. Each writer fills only its own slot, so the vector never
    // moves and needs no lock.
    std::vector<shell::Response> replies(kWriters);
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
        // The index is captured by value because the loop changes it while the threads run.
        writers.emplace_back([&, i] {
            start.arrive_and_wait();
            replies[i] =
                call("create_document", {{"input",
                                          {{"rootPath", root().string()},
                                           {"title", "Same"},
                                           {"content", "writer " + std::to_string(i) + "\n"}}}});
        });
    }
    for (auto& w : writers) w.join();
    std::set<std::string> paths;
    for (int i = 0; i < kWriters; ++i) {
        ASSERT_TRUE(replies[i].ok) << replies[i].value;
        const std::string path = replies[i].value["filePath"].get<std::string>();
        paths.insert(path);
        // Matches each reply with the text its own writer sent, which catches a file that a later
        // writer replaced.
        EXPECT_TRUE(read_file(path).ends_with("\nwriter " + std::to_string(i) + "\n"));
    }
    // The same number is checked in three places: the paths replied, the entries on disk and the
    // paths in the database. The middle check also fails if a temporary file is left behind.
    EXPECT_EQ(paths.size(), static_cast<std::size_t>(kWriters));
    EXPECT_EQ(entries_in(root()), static_cast<std::size_t>(kWriters));
    EXPECT_EQ(count("SELECT COUNT(DISTINCT file_path) AS n FROM document_index"), kWriters);
}

TEST_F(DocumentIndexCommands, CreateOverAStaleRowMovesItsChildrenToTheNewId) {
    // This must be exactly the name that the title "Reborn" will get. Only the row is seeded and
    // no file, so the name is free on disk while the database still has a row for that path.
    const fs::path path = root() / (today() + "-reborn.md");
    add_row("doc_0123456789ab", path.string());
    add_children("doc_0123456789ab");
    ASSERT_EQ(children_of("doc_0123456789ab"), 3);

    const Json doc = create("Reborn", "again\n");
    const std::string id = doc["id"].get<std::string>();
    ASSERT_NE(id, "doc_0123456789ab");
    EXPECT_EQ(doc["filePath"], path.string());
    EXPECT_TRUE(read_file(path).starts_with("---\nid: " + id + "\n"));
    // One row has to remain: the old one is taken over under the new id, with the new title and
    // hash, instead of a second row appearing for the same path.
    const Json row = rows("SELECT id, title, file_hash, created_at FROM document_index");
    ASSERT_EQ(row.size(), 1u) << row;
    EXPECT_EQ(row[0]["id"], id);
    EXPECT_EQ(row[0]["title"], "Reborn");
    EXPECT_EQ(row[0]["file_hash"], util::sha256_hex(read_file(path)));
    EXPECT_EQ(row[0]["created_at"], "2024-01-01 00:00:00");  // the row's other columns stay
    // All three children have to change hands, none lost and none left on the old id.
    EXPECT_EQ(children_of("doc_0123456789ab"), 0);
    EXPECT_EQ(children_of(id), 3);
    EXPECT_EQ(rows("PRAGMA foreign_key_check"), Json::array());
}

TEST_F(DocumentIndexCommands, CreateOverAStaleRowKeepsNoTextColumnOfTheFormerDocument) {
    const fs::path path = root() / (today() + "-reborn.md");
    // Seeded directly because add_row() has no way to set these columns, and each needs an old
    // value that would show if it survived.
    tavvel_test::rows::seed_row(*db_, {"doc_0123456789ab",
                                       path.string(),
                                       "f",
                                       "h",
                                       "2024-01-01",
                                       "Old Title",
                                       {{"category", "old-category"},
                                        {"tags", R"(["old"])"},
                                        {"summary", "The former document's summary."},
                                        {"word_count", 99},
                                        {"index_status", "indexed"}}});

    const Json doc = create("Reborn", "one two three\n");
    // Category, tags and summary have to become null, since the new document gives none. The word
    // count is taken anew from "one two three", 3 in place of 99, and the status goes from indexed
    // back to pending.
    const Json row =
        rows("SELECT category, tags, summary, word_count, index_status FROM document_index");
    ASSERT_EQ(row.size(), 1u) << row;
    EXPECT_EQ(row[0]["category"], nullptr);
    EXPECT_EQ(row[0]["tags"], nullptr);
    EXPECT_EQ(row[0]["summary"], nullptr);
    EXPECT_EQ(row[0]["word_count"], 3);
    EXPECT_EQ(row[0]["index_status"], "pending");
    EXPECT_EQ(doc["summary"], nullptr);
}

TEST_F(DocumentIndexCommands, CreateRefusalsWriteNothing) {
    fs::create_directories(root() / "inner");
    // The body alone is exactly at the limit. The front matter put before it takes the finished
    // file over, so the check has to allow for the whole file and not just the text sent.
    const std::string huge(filesystem::kMaxDocumentBytes, 'x');
    // The refusal names only the last part of the path, not the full path. The case without a root
    // already fails while the arguments are read, hence the different form of its message.
    const struct {
        std::string name;
        Json input;
        std::string message;
    } cases[] = {
        {"a folder inside a root",
         {{"rootPath", (root() / "inner").string()}, {"title", "T"}, {"content", "b"}},
         "Path is not a registered workspace root: inner"},
        {"a folder outside every root",
         {{"rootPath", out_.path().string()}, {"title", "T"}, {"content", "b"}},
         "Path is not a registered workspace root: " + out_.path().filename().string()},
        {"a body too large to read back",
         {{"rootPath", root().string()}, {"title", "T"}, {"content", huge}},
         std::string(services::document_index::kTooLargeMessage)},
        {"no root",
         {{"title", "T"}, {"content", "b"}},
         "invalid args `input` for command `create_document`: missing field `rootPath`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call("create_document", {{"input", c.input}});
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.value, c.message);
        // Counted after each case, so a file left by one refusal is reported under that case's
        // name.
        EXPECT_EQ(entries_in(root()), 1u);  // only "inner"
        EXPECT_EQ(entries_in(root() / "inner"), 0u);
        EXPECT_EQ(entries_in(out_.path()), 0u);
        EXPECT_EQ(count("SELECT COUNT(*) AS n FROM document_index"), 0);
    }
}

TEST_F(DocumentIndexCommands, GetGivesTheWholeFileOrEmptyTextForWhatCannotBeRead) {
    write_file(root() / "a.md", "---\nid: doc_a\n---\nbody\n");
    // The byte e9 followed by a line break is not valid UTF-8, so the document can't be passed on
    // as text and reads as empty.
    write_file(root() / "latin1.md", "caf\xe9\n");
    write_file(config_->app_data() / "settings.yaml.bak", "secret: 1\n");
    // Opening a pipe that has no writer for plain reading would block, so a command without a
    // check for the file's kind would hang here instead of failing.
    tavvel_test::NamedPipe pipe(root() / "pipe.md");
    ASSERT_TRUE(pipe.made());
    // The device gives bytes without end and reports no useful size, so a reader that trusts the
    // size or reads to the end of the file would not stop.
    fs::create_symlink("/dev/zero", root() / "zero.md");
    const struct {
        std::string id;
        std::string path;
        std::string content;
    } cases[] = {
        {"doc_file", (root() / "a.md").string(), "---\nid: doc_a\n---\nbody\n"},
        {"doc_gone", (root() / "gone.md").string(), ""},
        {"doc_draft", "virtual://draft-1", ""},
        {"doc_latin1", (root() / "latin1.md").string(), ""},
        {"doc_pipe", (root() / "pipe.md").string(), ""},
        {"doc_zero", (root() / "zero.md").string(), ""},
        {"doc_private", (config_->app_data() / "settings.yaml.bak").string(), ""},
        {"doc_folder", root().string(), ""},
        // An ephemeral document outside every root is read like any other.
        {"doc_outside", (out_.path() / "o.md").string(), "outside\n"},
    };
    write_file(out_.path() / "o.md", "outside\n");
    for (const auto& c : cases) add_row(c.id, c.path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto r = call("get_document", {{"id", c.id}});
        // An unreadable file is not an error for get_document: the row's id, title and path still
        // come back, and only the content is empty.
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_EQ(r.value["content"], c.content);
        EXPECT_EQ(r.value["id"], c.id);
        EXPECT_EQ(r.value["title"], "Old Title");
        EXPECT_EQ(r.value["filePath"], c.path);
    }
    // An id no row has, however path-like, is named in the answer and nothing is read.
    for (const char* id : {"doc_none", "../../etc/passwd"}) {
        auto missing = call("get_document", {{"id", id}});
        ASSERT_FALSE(missing.ok) << id;
        EXPECT_EQ(missing.value, "No document has the id \"" + std::string(id) + "\".");
    }
}

TEST_F(DocumentIndexCommands, ListIsNewestFirstWithoutTextAndSkipsRowsThatDoNotRead) {
    write_file(root() / "a.md", "text\n");
    add_row("doc_old", (root() / "a.md").string(), "2024-01-01 00:00:00");
    add_row("doc_new", "virtual://x", "2025-02-02 00:00:00");
    // This timestamp is written with a T and an offset, unlike its neighbours, so the expected
    // order also shows that both forms sort together.
    add_row("doc_mid", (root() / "b.md").string(), "2024-06-01T00:00:00+00:00");
    add_row("doc_bad", (root() / "c.md").string(), "2024-03-01 00:00:00");
    // SQLite keeps text in a numeric column when it can't convert it, so reading this row as a
    // number fails. Its March date puts it between doc_mid and doc_old, where the list has to step
    // over it and go on.
    exec("UPDATE document_index SET file_size = 'not a number' WHERE id = 'doc_bad'");
    auto r = call("list_documents", Json::object());
    ASSERT_TRUE(r.ok) << r.value;
    std::vector<std::string> ids;
    for (const auto& d : r.value) {
        ids.push_back(d["id"].get<std::string>());
        // Empty even for doc_old, whose file does hold text: the list leaves the content out.
        EXPECT_EQ(d["content"], "");
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"doc_new", "doc_mid", "doc_old"}));
}

TEST_F(DocumentIndexCommands, UpdateRenamesWritesAndStampsAsAsked) {
    // The title in the front matter differs from the row's "Old Title". Cases that change only the
    // title still expect this block unchanged, because the rename touches the file's name and the
    // row but not its text.
    const std::string head = "---\nid: doc_u\ntitle: Old Notes\n---\n";
    // A new title gives a new slug behind any date already in the name: 2024-03-01-old-notes.md
    // becomes 2024-03-01-new-notes.md, and notes.md becomes meeting.md with no date added. A title
    // whose slug matches the present name must not count that file as taken and move to a numbered
    // one. Writing only content leaves updated_at as it was.
    const struct {
        std::string name;
        std::string file;  // in the root; "" for a row whose file is gone
        Json input;
        std::string renamed;  // the file's name afterwards
        std::string text;     // the file's text afterwards
        std::string title;    // the row's title afterwards
        bool stamped;         // updated_at set
    } cases[] = {
        {"a dated name keeps its date",
         "2024-03-01-old-notes.md",
         {{"title", "New Notes"}},
         "2024-03-01-new-notes.md",
         head + "b\n",
         "New Notes",
         true},
        {"an undated name",
         "notes.md",
         {{"title", "Meeting"}},
         "meeting.md",
         head + "b\n",
         "Meeting",
         true},
        {"the same title renames nothing",
         "old-title.md",
         {{"title", "Old Title"}},
         "old-title.md",
         head + "b\n",
         "Old Title",
         true},
        {"only content rewrites the file",
         "c.md",
         {{"content", "new text\n"}},
         "c.md",
         "new text\n",
         "Old Title",
         false},
        {"title and content land under the new name",
         "t.md",
         {{"title", "Fresh"}, {"content", "fresh text\n"}},
         "fresh.md",
         "fresh text\n",
         "Fresh",
         true},
        {"a summary only", "s.md", {{"summary", "short"}}, "s.md", head + "b\n", "Old Title", true},
        {"a missing file is only renamed in the row",
         "",
         {{"title", "Ghost"}},
         "",
         "",
         "Ghost",
         true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "doc_u" + std::to_string(n++);
        // The row without a file gets a path made from its id, doc_u6.md for the seventh case, and
        // nothing is written there.
        const fs::path path = root() / (c.file.empty() ? id + ".md" : c.file);
        if (!c.file.empty()) write_file(path, head + "b\n");
        add_row(id, path.string());
        auto r = call("update_document", {{"id", id}, {"input", c.input}});
        ASSERT_TRUE(r.ok) << r.value;
        const fs::path now = c.renamed.empty() ? path : root() / c.renamed;
        if (!c.renamed.empty()) {
            EXPECT_EQ(read_file(now), c.text);
            if (now != path) {
                EXPECT_FALSE(fs::exists(path));
            }
        }
        // For the row whose file is missing this is the empty string, so the update succeeds and
        // replies with no text.
        EXPECT_EQ(r.value["content"], c.text);  // the whole file, read afresh
        EXPECT_EQ(r.value["filePath"], now.string());
        const Json row = rows(
            "SELECT title, file_path, file_name, summary, updated_at FROM "
            "document_index WHERE id = '" +
            id + "'");
        ASSERT_EQ(row.size(), 1u);
        EXPECT_EQ(row[0]["title"], c.title);
        EXPECT_EQ(row[0]["file_path"], now.string());
        // The seeded "f" matches no real file name, so it survives only if the command leaves
        // file_name alone when nothing is renamed.
        EXPECT_EQ(row[0]["file_name"], now != path ? c.renamed : "f");
        // Compares two truth values: whether updated_at moved away from the seeded time, and
        // whether this case should move it.
        EXPECT_EQ(row[0]["updated_at"] != "2024-01-01 00:00:00", c.stamped) << row;
    }
}

TEST_F(DocumentIndexCommands, UpdateRefusalsChangeNothing) {
    const std::string text = "---\nid: doc_r\n---\nkeep\n";
    write_file(root() / "r.md", text);
    write_file(root() / "ro.md", text);
    ::chmod((root() / "ro.md").c_str(), 0444);
    write_file(out_.path() / "outside.md", text);
    // The link sits inside the root but leads out of it, so a check of the written path alone
    // would let the write through.
    fs::create_symlink(out_.path() / "outside.md", root() / "link.md");
    add_row("doc_r", (root() / "r.md").string());
    add_row("doc_ro", (root() / "ro.md").string());
    add_row("doc_out", (out_.path() / "outside.md").string());
    add_row("doc_link", (root() / "link.md").string());
    // One byte over the limit. Here the content replaces the whole file and no front matter is
    // added, so the text itself has to exceed it.
    const std::string huge(filesystem::kMaxDocumentBytes + 1, 'x');
    struct Case {
        std::string name;
        std::string id;
        Json input;
        std::string message;
    };
    // The case with both a new title and too much text checks the order of steps: the size has to
    // be refused before the rename, or r.md would be gone from its name when it is read below.
    std::vector<Case> cases = {
        {"no fields", "doc_r", Json::object(), "No fields to update"},
        {"all null",
         "doc_r",
         {{"title", nullptr}, {"content", nullptr}, {"summary", nullptr}},
         "No fields to update"},
        {"no row", "doc_none", {{"title", "X"}}, "No document has the id \"doc_none\"."},
        {"a file outside every root", "doc_out", {{"content", "x"}}, kRefusal},
        {"a link out of the root", "doc_link", {{"content", "x"}}, kRefusal},
        {"a text too large to read back, with a new title",
         "doc_r",
         {{"title", "Renamed"}, {"content", huge}},
         std::string(services::document_index::kTooLargeMessage)},
    };
    // The superuser writes read-only files; everyone else is refused.
    if (::geteuid() != 0)
        cases.push_back({"a read-only file", "doc_ro", {{"content", "x"}}, "Permission denied"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call("update_document", {{"id", c.id}, {"input", c.input}});
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.value, c.message);
    }
    for (const char* name : {"r.md", "ro.md"}) EXPECT_EQ(read_file(root() / name), text);
    EXPECT_EQ(read_file(out_.path() / "outside.md"), text);
    // Counts rows where either the stamp or the title changed, so a refusal that had already
    // updated the database shows up even with the files intact.
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM document_index WHERE updated_at <> "
                    "'2024-01-01 00:00:00' OR title <> 'Old Title'"),
              0);
}

TEST_F(DocumentIndexCommands, AGrantedFileOutsideTheRootsIsWrittenButNotRenamed) {
    const fs::path file = out_.path() / "granted.md";
    write_file(file, "granted\n");
    // The grant names this one file. Renaming needs a second path, elsewhere.md in the same
    // folder, which it does not cover.
    app_->app().try_state<filesystem::write_guard::WriteGuard>()->allow_path(file);
    add_row("doc_g", file.string());
    auto renamed = call("update_document", {{"id", "doc_g"}, {"input", {{"title", "Elsewhere"}}}});
    ASSERT_FALSE(renamed.ok);
    EXPECT_EQ(renamed.value, kRefusal);
    EXPECT_EQ(read_file(file), "granted\n");
    EXPECT_FALSE(fs::exists(out_.path() / "elsewhere.md"));
    // The title has to stay as well: a refused rename may not leave the row with the new title and
    // the file with the old name.
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM document_index WHERE title = 'Old Title'"), 1);

    auto written = call("update_document", {{"id", "doc_g"}, {"input", {{"content", "new\n"}}}});
    ASSERT_TRUE(written.ok) << written.value;
    EXPECT_EQ(read_file(file), "new\n");
}

// The title "Taken" leads to taken.md, which exists, so the draft moves to taken-1.md. Both texts
// are read afterwards to show that neither file replaced the other.
TEST_F(DocumentIndexCommands, UpdateNeverRenamesOntoAnExistingFile) {
    write_file(root() / "draft.md", "mine\n");
    write_file(root() / "taken.md", "someone else's\n");
    add_row("doc_d", (root() / "draft.md").string());
    auto r = call("update_document", {{"id", "doc_d"}, {"input", {{"title", "Taken"}}}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["filePath"], (root() / "taken-1.md").string());
    EXPECT_EQ(read_file(root() / "taken.md"), "someone else's\n");
    EXPECT_EQ(read_file(root() / "taken-1.md"), "mine\n");
}

TEST_F(DocumentIndexCommands, DeleteTrashesTheFileAndThenDropsItsRows) {
    const fs::path path = root() / "bye.md";
    write_file(path, "---\nid: doc_bye\n---\nbye\n");
    add_row("doc_bye", path.string());
    add_children("doc_bye");
    auto r = call("delete_document", {{"id", "doc_bye"}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_TRUE(r.value.is_null());
    EXPECT_FALSE(fs::exists(path));
    // In the desktop's trash, with the record the desktop restores it from.
    EXPECT_EQ(read_file(trash_home() / "Trash/files/bye.md"), "---\nid: doc_bye\n---\nbye\n");
    // The record bears the trashed file's name plus .trashinfo, and its Path line says where the
    // file came from.
    const std::string info = read_file(trash_home() / "Trash/info/bye.md.trashinfo");
    EXPECT_NE(info.find("Path=" + path.string()), std::string::npos) << info;
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM document_index"), 0);
    EXPECT_EQ(children_of("doc_bye"), 0);
    // Counted separately because children_of() leaves embeddings out; these have to go along with
    // their chunks.
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chunk_embeddings"), 0);
    // The stored total has to follow the deletion. If the key were missing, count() would give -1
    // and fail the check.
    EXPECT_EQ(count("SELECT value AS n FROM indexing_stats WHERE key = 'total_documents'"), 0);

    // A row whose file is already gone goes all the same.
    add_row("doc_gone", (root() / "gone.md").string());
    auto gone = call("delete_document", {{"id", "doc_gone"}});
    ASSERT_TRUE(gone.ok) << gone.value;
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM document_index"), 0);
}

TEST_F(DocumentIndexCommands, DeleteThatCannotTrashLeavesFileAndRows) {
    write_file(root() / "keep.md", "keep\n");
    write_file(out_.path() / "outside.md", "outside\n");
    add_row("doc_keep", (root() / "keep.md").string());
    add_row("doc_out", (out_.path() / "outside.md").string());
    add_children("doc_keep");
    add_children("doc_out");
    fs::create_symlink(out_.path() / "outside.md", root() / "link.md");
    add_row("doc_link", (root() / "link.md").string());
    // One row points straight outside the roots and the other goes through a link in the root.
    // Both get the same refusal, so the link is judged by where it leads.
    for (const char* id : {"doc_out", "doc_link"}) {
        SCOPED_TRACE(id);
        auto refused = call("delete_document", {{"id", id}});
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(refused.value, kRefusal);
    }
    EXPECT_TRUE(fs::exists(out_.path() / "outside.md"));
    EXPECT_TRUE(fs::is_symlink(root() / "link.md"));

    // A trash that cannot be made: its folder's place is taken by a file.
    std::error_code ec;
    // The trash folder is shared with the other tests in the process and may already hold files.
    // The form with an error code does not throw if there is nothing to remove.
    fs::remove_all(trash_home() / "Trash", ec);
    write_file(trash_home() / "Trash", "not a folder");
    auto failed = call("delete_document", {{"id", "doc_keep"}});
    // Taken away before any assertion, because a failing ASSERT would leave the test and the file
    // would then block the trash for later tests.
    fs::remove(trash_home() / "Trash", ec);
    ASSERT_FALSE(failed.ok);
    // Only a message of some kind is asked for here, unlike the fixed refusals, whose text is
    // compared in full.
    EXPECT_FALSE(failed.value.get<std::string>().empty());
    EXPECT_EQ(read_file(root() / "keep.md"), "keep\n");
    // All three seeded rows remain, and the children below too: the rows may go only after the
    // file has reached the trash.
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM document_index"), 3);
    EXPECT_EQ(children_of("doc_keep"), 3);
    EXPECT_EQ(children_of("doc_out"), 3);

    auto none = call("delete_document", {{"id", "doc_none"}});
    ASSERT_FALSE(none.ok);
    EXPECT_EQ(none.value, "No document has the id \"doc_none\".");
}

TEST_F(DocumentIndexCommands, DiscardDropsOnlyDraftsAndFilesOutsideEveryRoot) {
    write_file(root() / "in.md", "in\n");
    write_file(out_.path() / "out.md", "out\n");
    // A folder whose name only begins like the root's is not inside it.
    const fs::path lookalike = root().string() + "-other/x.md";
    const struct {
        std::string name;
        std::string id;
        std::string path;
        bool discarded;
    } cases[] = {
        {"a file under a root", "doc_in", (root() / "in.md").string(), false},
        {"a draft", "doc_draft", "virtual://draft", true},
        {"a document held in the program", "doc_int", "tavvel://builtin/x.md", false},
        {"a file outside every root", "doc_out", (out_.path() / "out.md").string(), true},
        {"a look-alike folder", "doc_look", lookalike.string(), true},
        {"a short virtual prefix", "doc_short", "virtual:/x", true},
    };
    for (const auto& c : cases) {
        add_row(c.id, c.path);
        add_children(c.id);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call("discard_ephemeral_document", {{"documentId", c.id}});
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_TRUE(r.value.is_null());
        EXPECT_EQ(count("SELECT COUNT(*) AS n FROM document_index WHERE id = '" + c.id + "'"),
                  c.discarded ? 0 : 1);
        // The chunk shares the fate of its row: gone with a discarded document, kept with one that
        // stays.
        EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chunks WHERE document_id = '" + c.id + "'"),
                  c.discarded ? 0 : 1);
    }
    // Files are never touched.
    EXPECT_TRUE(fs::exists(out_.path() / "out.md"));
    // An unknown id succeeds with null here, while get_document and delete_document answer it with
    // an error.
    auto nothing = call("discard_ephemeral_document", {{"documentId", "doc_nothing"}});
    ASSERT_TRUE(nothing.ok);
    EXPECT_TRUE(nothing.value.is_null());
}

TEST_F(DocumentIndexCommands, DiscardPrefersTheIdAndLooksUpByPath) {
    // One row's id is another row's path.
    add_row("virtual://b", (root() / "in.md").string());
    add_row("doc_b", "virtual://b");
    add_row("doc_c", "virtual://c");
    auto r = call("discard_ephemeral_document", {{"documentId", "virtual://b"}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM document_index"), 3);  // kept: under the root
    // No row has this id, so the path is tried next and finds doc_c.
    auto by_path = call("discard_ephemeral_document", {{"documentId", "virtual://c"}});
    ASSERT_TRUE(by_path.ok);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM document_index WHERE id = 'doc_c'"), 0);
}

TEST_F(DocumentIndexCommands, DiscardWithUnreadableSettingsKeepsEveryFile) {
    add_row("doc_out", (out_.path() / "out.md").string());
    add_row("doc_draft", "virtual://d");
    // The bracket is never closed, so the file is not valid YAML and the list of roots can't be
    // known. doc_out could then lie under a root and has to stay, whereas a draft is recognised by
    // its path without any settings.
    write_file(config_->app_data() / "settings.yaml", "workspaces: [unclosed\n");
    for (const char* id : {"doc_out", "doc_draft"}) {
        auto r = call("discard_ephemeral_document", {{"documentId", id}});
        // Keeping the row is not reported as an error; the call succeeds either way, so only the
        // rows left show the difference.
        ASSERT_TRUE(r.ok) << r.value;
    }
    const Json left = rows("SELECT id FROM document_index");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["id"], "doc_out");
}

TEST_F(DocumentIndexCommands, DiscardKeepsFilesUnderARootConfiguredThroughALink) {
    const fs::path link = out_.path() / "root-link";
    fs::create_symlink(root(), link);
    filesystem::UserConfig c;
    // Replaces the root from SetUp with the link, so the settings no longer hold the folder's real
    // path.
    c.workspaces.roots = {{link.string(), true}};
    ASSERT_TRUE(config_->save_user_config(c));
    // One row spells its path through the link and the other through the real folder. Both have to
    // count as inside the root, so comparing in only one of the two forms would discard one of
    // them.
    add_row("doc_written", (link / "a.md").string());
    add_row("doc_canonical", (root() / "b.md").string());
    for (const char* id : {"doc_written", "doc_canonical"}) {
        auto r = call("discard_ephemeral_document", {{"documentId", id}});
        ASSERT_TRUE(r.ok) << r.value;
    }
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM document_index"), 2);
}

TEST_F(DocumentIndexCommands, ParseCommandsGiveTheParsedFormOrTheReadersError) {
    const std::string text = "---\nid: doc_p\ntitle: P\n---\n# Head\n\none two three\n";
    write_file(root() / "p.md", text);
    auto parsed = call("parse_document_file", {{"filePath", (root() / "p.md").string()}});
    ASSERT_TRUE(parsed.ok) << parsed.value;
    EXPECT_EQ(parsed.value["frontmatter"]["id"], "doc_p");
    EXPECT_EQ(parsed.value["frontmatter"]["title"], "P");
    // The heading and the paragraph after it; the front matter makes no block of its own.
    ASSERT_EQ(parsed.value["blocks"].size(), 2u);
    EXPECT_EQ(parsed.value["blocks"][0]["blockType"], "heading");
    auto same = call("parse_document_content", {{"content", text}});
    ASSERT_TRUE(same.ok);
    // The same text has to parse alike whether it comes from a file or is passed in directly. Only
    // these keys and the id are compared, not the whole replies.
    for (const char* key : {"blocks", "wordCount", "rawContent"}) {
        EXPECT_EQ(same.value[key], parsed.value[key]) << key;
    }
    EXPECT_EQ(same.value["frontmatter"]["id"], "doc_p");

    // The file has a made-up name, so the refusal can't rest on a list of known names in the app's
    // data folder. The link below reaches the same folder from inside the root.
    write_file(config_->app_data() / "settings.yaml.old", "a: 1\n");
    fs::create_symlink(config_->app_data() / "settings.yaml", root() / "settings-link.md");
    // Front matter nested past every parser's depth reads as no front matter.
    const std::string deep = "---\na: " + std::string(200000, '[') + "\n---\nbody words\n";
    auto nested = call("parse_document_content", {{"content", deep}});
    ASSERT_TRUE(nested.ok) << nested.value;
    EXPECT_TRUE(nested.value["frontmatter"]["title"].is_null());

    // A vector because the special files and the oversized one are added below; all of them then
    // go through the same loop at the end.
    std::vector<std::pair<fs::path, std::string>> refused = {
        {root() / "missing.md", "No such file or directory"},
        {config_->app_data() / "settings.yaml.old",
         "This file belongs to Tavvel and can't be opened as a document."},
        {root() / "settings-link.md",
         "This file belongs to Tavvel and can't be opened as a document."},
    };
    // Keeps every special file's object alive until the end of the test, since the calls that read
    // them come only after all have been made.
    std::vector<std::unique_ptr<tavvel_test::SpecialFile>> specials;
    for (const auto& s : tavvel_test::special_cases()) {
        // The present size serves as the number, so the names run special-0, special-1 and so on
        // without a clash.
        const fs::path p = root() / (std::string("special-") + std::to_string(specials.size()));
        specials.push_back(std::make_unique<tavvel_test::SpecialFile>(s.kind, p));
        ASSERT_TRUE(specials.back()->made());
        refused.emplace_back(p, s.reason);
    }
    // A sparse file reports a length one byte over the limit without that much data being written.
    // It starts like front matter, so nothing but its size gives a reason to refuse it.
    ASSERT_TRUE(tavvel_test::make_sparse_file(root() / "huge.md", filesystem::kMaxDocumentBytes + 1,
                                              "---\n"));
    refused.emplace_back(root() / "huge.md", "Larger than the 64 MiB limit.");
    for (const auto& [path, message] : refused) {
        SCOPED_TRACE(path.string());
        auto r = call("parse_document_file", {{"filePath", path.string()}});
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.value, message);
    }
}

}  // namespace
