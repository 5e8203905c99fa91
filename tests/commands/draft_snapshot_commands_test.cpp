// The draft snapshot commands end to end through the headless bridge, with the table read
// back after each call.

#include <gtest/gtest.h>

#include "database/database.hpp"
#include "lib/command_table.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/database_support.hpp"
#include "support/program.hpp"

namespace {

using namespace tavvel_lib;
using namespace tavvel_lib::database;
using tavvel_test::db::TempDir;

// The title is built from the content, so content "two" gives the title "T two" and one changed
// argument shows up in two columns. Both optional ids are filled in; a test that needs one absent
// or null edits the returned object.
Json input_of(const std::string& path, const std::string& content) {
    return Json{{"virtualPath", path}, {"title", "T " + content}, {"frontmatter", "---\n---"},
                {"extension", "md"},   {"targetFolder", "/w"},    {"documentId", "doc_1"},
                {"importId", "imp-1"}, {"content", content}};
}

// Commands go in through the headless app, while the table is read and altered by plain SQL beside
// it. A test can therefore tell what a command stored from what the list command chooses to show.
class DraftSnapshots : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = tavvel_test::db::open_database(dir_ / "tavvel.db");
        ASSERT_TRUE(db_);
        app_ = std::make_unique<shell::HeadlessApp>(shell::Folders::under(dir_ / "app"),
                                                    tavvel_test::program_dispatch());
        // The app is given the same database object the fixture holds, so rows altered through
        // exec are the ones the commands meet on their next call.
        app_->app().manage<Database>(db_);
    }
    shell::Response upsert(const Json& input) {
        return app_->invoke("draft_snapshot_upsert", Json{{"input", input}});
    }
    shell::Response on_path(const std::string& command, const std::string& path) {
        return app_->invoke(command, Json{{"virtualPath", path}});
    }
    // A failed call is recorded with EXPECT because ASSERT needs a function returning void; the
    // error value is then returned and fails the caller's own comparison too.
    Json list() {
        auto r = app_->invoke("draft_snapshot_list", Json::object());
        EXPECT_TRUE(r.ok) << r.value;
        return r.value;
    }
    // Every row, as sqlite3 sees it.
    Json rows() {
        // The file is read by its path and not through db_, and closed rows are included. The
        // order by path keeps r[0] the same row from one read to the next.
        return tavvel_test::db::sqlite_cli_json(
            dir_ / "tavvel.db",
            "SELECT virtual_path, title, document_id, import_id, content, updated_at, closed_at "
            "FROM draft_snapshots ORDER BY virtual_path");
    }
    // Used to put known times into rows, since the commands set those themselves. A failing ASSERT
    // here marks the test failed but returns from this helper alone, so the test body goes on.
    void exec(const std::string& sql) {
        auto r = db_->with_conn([&](const Connection& c) { return c.execute_batch(sql); });
        ASSERT_TRUE(r) << r.error().message();
    }

    // Members are destroyed in reverse order: the app first, then this handle on the database, and
    // the directory holding the file last.
    TempDir dir_;
    std::shared_ptr<Database> db_;
    std::unique_ptr<shell::HeadlessApp> app_;
};

TEST_F(DraftSnapshots, AreInTheCommandTableAsAsyncWorkspaceCommands) {
    for (const char* name : {"draft_snapshot_upsert", "draft_snapshot_list",
                             "draft_snapshot_delete", "draft_snapshot_mark_closed"}) {
        const auto* entry = tavvel_test::program_table().find(name);
        // This has to be an ASSERT, because the two checks below dereference the entry.
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->subsystem, Subsystem::Workspace) << name;
        EXPECT_EQ(entry->mode, CommandMode::Async) << name;
    }
}

TEST_F(DraftSnapshots, FollowTheirStateTable) {
    // none -> live
    auto first = upsert(input_of("virtual://1-1", "one"));
    ASSERT_TRUE(first.ok) << first.value;
    EXPECT_TRUE(first.value.is_null());
    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["content"], "one");
    EXPECT_EQ(r[0]["document_id"], "doc_1");
    EXPECT_EQ(r[0]["import_id"], "imp-1");
    EXPECT_TRUE(r[0]["closed_at"].is_null());

    // live -> live, every value replaced; the absent ids clear the stored ones.
    exec("UPDATE draft_snapshots SET updated_at = '2000-01-01 00:00:00'");
    Json second = input_of("virtual://1-1", "two");
    second.erase("documentId");
    // One id is left out and the other is sent as null. Both forms must store NULL; if an absent
    // key meant "keep", document_id would still read doc_1.
    second["importId"] = nullptr;
    ASSERT_TRUE(upsert(second).ok);
    r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["content"], "two");
    EXPECT_EQ(r[0]["title"], "T two");
    EXPECT_TRUE(r[0]["document_id"].is_null());
    EXPECT_TRUE(r[0]["import_id"].is_null());
    // Moving the time back to 2000 makes the second write visible even when both upserts fall
    // within the same second. Comparing as text is enough, because this format sorts in time
    // order.
    EXPECT_GT(r[0]["updated_at"].get<std::string>(), "2000-01-01 00:00:00");

    // live -> closed; a second close keeps the first time.
    ASSERT_TRUE(on_path("draft_snapshot_mark_closed", "virtual://1-1").ok);
    r = rows();
    ASSERT_TRUE(r[0]["closed_at"].is_string());
    // A fixed past time stands in for the first close. Had the second close written the current
    // time, the next check would find that instead of 2001.
    exec("UPDATE draft_snapshots SET closed_at = '2001-02-03 04:05:06'");
    ASSERT_TRUE(on_path("draft_snapshot_mark_closed", "virtual://1-1").ok);
    EXPECT_EQ(rows()[0]["closed_at"], "2001-02-03 04:05:06");
    // The closed row is still in the table, as the line above reads it, yet the list leaves it
    // out.
    EXPECT_EQ(list(), Json::array());

    // closed -> live again
    ASSERT_TRUE(upsert(input_of("virtual://1-1", "three")).ok);
    r = rows();
    EXPECT_TRUE(r[0]["closed_at"].is_null());
    EXPECT_EQ(r[0]["content"], "three");
    const Json listed = list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["content"], "three");

    // live or closed -> none; missing paths change nothing and are no error.
    ASSERT_TRUE(upsert(input_of("virtual://2-1", "other")).ok);
    // With this path closed, the loop below deletes one live row, one closed row and one path that
    // was never stored.
    ASSERT_TRUE(on_path("draft_snapshot_mark_closed", "virtual://2-1").ok);
    for (const char* path : {"virtual://1-1", "virtual://2-1", "virtual://none"}) {
        auto d = on_path("draft_snapshot_delete", path);
        ASSERT_TRUE(d.ok) << d.value;
        EXPECT_TRUE(d.value.is_null());
    }
    // Marking a missing path closed must not create a row for it, which the empty table below
    // confirms.
    ASSERT_TRUE(on_path("draft_snapshot_mark_closed", "virtual://none").ok);
    EXPECT_EQ(rows().size(), 0u);
}

TEST_F(DraftSnapshots, ListGivesLiveSnapshotsOldestWriteFirstWithEveryKey) {
    // The four writes follow each other so closely that their times could be equal, so three of
    // them are given distinct times below.
    for (const char* path : {"virtual://a", "virtual://b", "virtual://c", "virtual://d"})
        ASSERT_TRUE(upsert(input_of(path, path)).ok);
    exec(
        "UPDATE draft_snapshots SET updated_at = '2024-05-03 00:00:00' WHERE virtual_path = "
        "'virtual://a';"
        "UPDATE draft_snapshots SET updated_at = '2024-05-01 00:00:00' WHERE virtual_path = "
        "'virtual://b';"
        "UPDATE draft_snapshots SET updated_at = '2024-05-02 00:00:00' WHERE virtual_path = "
        "'virtual://c';"
        // A row written past the commands, not under the prefix, is never listed.
        "INSERT INTO draft_snapshots (virtual_path, title, frontmatter, extension, "
        "target_folder, content) VALUES ('/disk/x.md', 't', '', 'md', '/', 'x');");
    // The table now holds five rows: three live, one closed and one outside the prefix. The list
    // must come down to the three.
    ASSERT_TRUE(on_path("draft_snapshot_mark_closed", "virtual://d").ok);

    const Json listed = list();
    ASSERT_EQ(listed.size(), 3u);
    // The times give b, c, a, which is neither the order of the paths nor the order of insertion,
    // so sorting by either of those would fail here.
    EXPECT_EQ(listed[0]["virtualPath"], "virtual://b");
    EXPECT_EQ(listed[1]["virtualPath"], "virtual://c");
    EXPECT_EQ(listed[2]["virtualPath"], "virtual://a");
    std::vector<std::string> keys;
    // The expected names are not in alphabetical order, so this pins the order in which the
    // command writes its keys as well as their presence.
    for (auto it = listed[0].begin(); it != listed[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"virtualPath", "title", "frontmatter", "extension",
                                              "targetFolder", "documentId", "importId", "content",
                                              "updatedAt", "closedAt"}));
    EXPECT_EQ(listed[0]["documentId"], "doc_1");
    EXPECT_EQ(listed[0]["importId"], "imp-1");
    EXPECT_EQ(listed[0]["frontmatter"], "---\n---");
    EXPECT_EQ(listed[0]["targetFolder"], "/w");
    EXPECT_EQ(listed[0]["updatedAt"], "2024-05-01 00:00:00");
    EXPECT_TRUE(listed[0]["closedAt"].is_null());
}

TEST_F(DraftSnapshots, RefuseAnyPathNotUnderTheVirtualPrefix) {
    ASSERT_TRUE(upsert(input_of("virtual://keep", "k")).ok);
    // The near misses cover a capital letter, a single slash, no slash, a leading space and the
    // empty path: the prefix is matched exactly, with no trimming or case folding. The last path
    // holds a real line break and a quote, which the message must show escaped as \n and \".
    const struct {
        std::string path;
        std::string quoted;
    } refused[] = {
        {"Virtual://a", "\"Virtual://a\""},
        {"virtual:/a", "\"virtual:/a\""},
        {"/home/u/doc.md", "\"/home/u/doc.md\""},
        {"", "\"\""},
        {"virtual:", "\"virtual:\""},
        {" virtual://a", "\" virtual://a\""},
        {"tavvel://x\n\"y", "\"tavvel://x\\n\\\"y\""},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path);
        // The three commands that take a path share this one message, so it is built once per
        // case.
        const std::string want = "draft_snapshot: refusing non-virtual path " + c.quoted;
        auto u = upsert(input_of(c.path, "x"));
        EXPECT_FALSE(u.ok);
        EXPECT_EQ(u.value, want);
        for (const char* command : {"draft_snapshot_delete", "draft_snapshot_mark_closed"}) {
            auto r = on_path(command, c.path);
            EXPECT_FALSE(r.ok) << command;
            EXPECT_EQ(r.value, want) << command;
        }
    }
    // Nothing was written, closed or deleted.
    const Json r = rows();
    // A live row stored beforehand gives a wrongly accepted close or delete something to damage,
    // where an empty table would look the same either way.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["virtual_path"], "virtual://keep");
    EXPECT_TRUE(r[0]["closed_at"].is_null());

    // Exactly the ten bytes of the prefix is a path.
    ASSERT_TRUE(upsert(input_of("virtual://", "bare")).ok);
    ASSERT_TRUE(on_path("draft_snapshot_mark_closed", "virtual://").ok);
    ASSERT_TRUE(on_path("draft_snapshot_delete", "virtual://").ok);
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(DraftSnapshots, BadArgumentShapesAreRefusedBeforeTheBody) {
    Json missing = input_of("virtual://m", "m");
    missing.erase("content");
    Json wrong = input_of("virtual://w", "w");
    wrong["title"] = 5;
    // In turn: a required key absent, a number where the title's text belongs, no input at all,
    // and text where the input object belongs.
    const Json cases[] = {Json{{"input", missing}}, Json{{"input", wrong}}, Json::object(),
                          Json{{"input", "virtual://x"}}};
    for (const Json& args : cases) {
        auto r = app_->invoke("draft_snapshot_upsert", args);
        EXPECT_FALSE(r.ok) << args.dump();
        // The error must be text, but its wording is not pinned here.
        EXPECT_TRUE(r.value.is_string());
    }
    auto no_path = app_->invoke("draft_snapshot_delete", Json::object());
    EXPECT_FALSE(no_path.ok);
    EXPECT_EQ(rows().size(), 0u);
}

}  // namespace
