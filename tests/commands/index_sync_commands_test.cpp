// The index sync commands end to end through the headless bridge on real folders: the
// comparison of the workspace with the index, indexing one file with its ids and its
// chunks, and reading indexed rows.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <set>

#include "database/database.hpp"
#include "database/settings_table.hpp"
#include "filesystem/config.hpp"
#include "filesystem/frontmatter.hpp"
#include "filesystem/user_config.hpp"
#include "filesystem/write_guard.hpp"
#include "lib/command_table.hpp"
#include "services/workspace/file_scanner.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/database_support.hpp"
#include "support/document_rows.hpp"
#include "support/program.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib;
using database::Connection;
using database::Database;
using filesystem::TavvelConfig;
using filesystem::write_guard::WriteGuard;
using tavvel_test::read_file;
using tavvel_test::write_file;

// The front matter holds the id and nothing else, so title, category and tags are absent from
// files made this way.
std::string doc(const std::string& id, const std::string& body = "Some words of text here.") {
    return "---\nid: " + id + "\n---\n\n" + body + "\n";
}

// Runs the commands inside the test process. The database, the settings and the write guard are
// handed to the app as shared objects, so a test can seed rows or change a state and the next
// command sees it.
class IndexSync : public ::testing::Test {
  protected:
    void SetUp() override {
        log::set_quiet(true);
        // Links are resolved first, because rows and replies are compared with these paths as
        // plain text.
        base_ = fs::canonical(tmp_.path());
        root_ = base_ / "ws";
        plain_ = base_ / "plain";
        outside_ = base_ / "outside";
        // Inside an indexing root, so only the staged rule keeps its files from chunking.
        temp_ = root_ / "system-tmp";
        for (const auto& d : {root_, plain_, outside_, temp_}) fs::create_directories(d);
        // The system temporary folder decides what counts as staged.
        if (const char* old = ::getenv("TMPDIR")) old_tmpdir_ = old;
        ::setenv("TMPDIR", temp_.c_str(), 1);
        // The program's own folder lies beside the roots, not in one, so its settings and database
        // are no part of what a sync scans.
        const auto folders = shell::Folders::under(base_ / "app");
        config_ = std::make_shared<TavvelConfig>(folders.app_data);
        ASSERT_TRUE(config_->ensure_app_data());
        // The flag says whether a root is indexed: files in ws may be chunked, while those in
        // plain are tracked but never chunked.
        filesystem::UserConfig user;
        user.workspaces.roots.push_back({root_.string(), true});
        user.workspaces.roots.push_back({plain_.string(), false});
        ASSERT_TRUE(config_->save_user_config(user));
        db_ = tavvel_test::db::open_database(config_->db_path());
        ASSERT_TRUE(db_);
        // Written to the database, so it has to follow the opening above.
        set_indexing(true);
        guard_ = std::make_shared<WriteGuard>();
        app_ = std::make_unique<shell::HeadlessApp>(folders, tavvel_test::program_dispatch());
        // The app gets the very objects the test keeps. With copies, seeded rows might still be
        // seen, but a recovery set on config_ would not.
        app_->app().manage<Database>(db_);
        app_->app().manage<TavvelConfig>(config_);
        app_->app().manage<WriteGuard>(guard_);
    }
    // The variable belongs to the whole process, so it is put back, or removed if it was not set
    // before; otherwise later tests would inherit a folder that is gone.
    void TearDown() override {
        if (old_tmpdir_) {
            ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    void set_indexing(bool on) {
        auto r = db_->with_conn([&](const Connection& c) {
            // The setting is kept as the text "true" or "false", not as a number.
            return database::upsert_setting(c, "indexing_enabled", on ? "true" : "false");
        });
        ASSERT_TRUE(r) << r.error().message();
    }
    shell::Response call(const std::string& name, const Json& args = Json::object()) {
        return app_->invoke(name, args);
    }
    static std::string error_of(const shell::Response& r) {
        // A call that succeeds by mistake gives a text that matches no expected error, so the
        // comparison fails with a readable message.
        return r.ok ? "(no error)" : r.value.get<std::string>();
    }
    // The default hash "h" is no real digest, so a row that should count as unchanged needs the
    // result of hash_of instead.
    void index_row(const std::string& id, const fs::path& path, const std::string& hash = "h",
                   const std::string& modified = "2024-01-01T00:00:00+00:00") {
        tavvel_test::rows::seed_row(*db_, {id, path.string(), "n", hash, modified, "T"});
    }
    std::string hash_of(const fs::path& p) {
        // A file that cannot be read gives an empty text here.
        return services::file_scanner::FileScanner::hash_file(p).value_or("");
    }
    int64_t count(const std::string& sql) {
        auto r = db_->with_conn([&](const Connection& c) { return c.query_value<int64_t>(sql); });
        EXPECT_TRUE(r) << r.error().message();
        // No count can be -1, so a query that failed is not taken for zero rows.
        return r ? *r : -1;
    }
    void exec(const std::string& sql) {
        auto r = db_->with_conn([&](const Connection& c) { return c.execute_batch(sql); });
        ASSERT_TRUE(r) << r.error().message();
    }
    // For lists whose order is not part of the contract. Repeated entries fall together, so this
    // does not notice duplicates.
    static std::set<std::string> set_of(const Json& list) {
        std::set<std::string> out;
        for (const auto& v : list) out.insert(v.get<std::string>());
        return out;
    }
    // For calls that should succeed: an error is recorded and null comes back. Tests that expect
    // an error use call directly.
    Json index_file(const fs::path& p, bool mint) {
        auto r = call("index_file", {{"filePath", p.string()}, {"mintIfMissing", mint}});
        EXPECT_TRUE(r.ok) << r.value;
        return r.ok ? r.value : Json();
    }

    // The order matters at the end of a test: members go from the bottom up, so the app is gone
    // before the database and the settings, and the temporary folder is removed last.
    tavvel_test::TempDir tmp_{"tavvel-sync"};
    fs::path base_, root_, plain_, outside_, temp_;
    std::optional<std::string> old_tmpdir_;
    std::shared_ptr<TavvelConfig> config_;
    std::shared_ptr<Database> db_;
    std::shared_ptr<WriteGuard> guard_;
    std::unique_ptr<shell::HeadlessApp> app_;
};

TEST_F(IndexSync, AreInTheCommandTableAsAsyncWorkspaceCommands) {
    for (const char* name :
         {"sync_document_index", "index_file", "get_document_by_path", "list_indexed_documents"}) {
        // The lookup gives a null pointer for an unknown name, hence the fatal check before the
        // entry is read.
        const auto* entry = tavvel_test::program_table().find(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->subsystem, Subsystem::Workspace) << name;
        EXPECT_EQ(entry->mode, CommandMode::Async) << name;
    }
}

// Seven rows and six files cover every outcome of one comparison. The new text file lies in a
// subfolder of the root without indexing, so that root is compared as well.
TEST_F(IndexSync, SyncReportsNewChangedAndDeletedFiles) {
    const fs::path fresh_md = root_ / "new.md";
    const fs::path fresh_txt = plain_ / "sub" / "note.txt";
    const fs::path same = root_ / "same.md";
    const fs::path touched = root_ / "touched.md";
    const fs::path edited = root_ / "edited.md";
    const fs::path gone = root_ / "gone.md";
    const fs::path external = outside_ / "ext.md";
    for (const auto& p : {fresh_md, fresh_txt, same, touched, edited, external}) {
        write_file(p, "text of " + p.filename().string());
    }
    // The hashes are taken while the files still have their first text; the edit further down is
    // what makes one of them stale.
    index_row("doc_same", same, hash_of(same));
    index_row("doc_touched", touched, hash_of(touched));
    index_row("doc_edited", edited, hash_of(edited));
    index_row("doc_gone", gone);
    // The stored hash does not match this file, yet it must not be listed as changed: outside the
    // roots a sync only notices that a file is gone.
    index_row("doc_ext", external);
    // Neither address names a file on disk, and so neither may be reported as deleted.
    index_row("doc_virtual", "virtual://draft-1");
    index_row("doc_tavvel", "tavvel://builtin/x.md");
    // Bytes kept, time moved: not changed. Bytes changed: changed.
    fs::last_write_time(touched, fs::last_write_time(touched) + std::chrono::hours(1));
    write_file(edited, "edited while the program was closed");

    auto r = call("sync_document_index");
    ASSERT_TRUE(r.ok) << r.value;
    std::vector<std::string> keys;
    for (auto it = r.value.begin(); it != r.value.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"newFiles", "changedFiles", "deletedFiles"}));
    EXPECT_EQ(set_of(r.value["newFiles"]),
              (std::set<std::string>{fresh_md.string(), fresh_txt.string()}));
    EXPECT_EQ(r.value["changedFiles"], Json::array({edited.string()}));
    EXPECT_EQ(r.value["deletedFiles"], Json::array({gone.string()}));
    // The sync writes no row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index"), 7);

    fs::remove(external);
    r = call("sync_document_index");
    ASSERT_TRUE(r.ok);
    // The file gone.md is listed again because the first sync left its row in place. The outside
    // file joins it as soon as it no longer exists.
    EXPECT_EQ(set_of(r.value["deletedFiles"]),
              (std::set<std::string>{gone.string(), external.string()}));
}

TEST_F(IndexSync, SyncQueuesUnchunkedDocumentsOfIndexingRootsOnly) {
    struct Case {
        const char* id;
        fs::path path;
        bool queued;
    };
    // A name that is only ".playbook.md" has nothing before the suffix and counts as an ordinary
    // document, unlike nda.playbook.md. A folder that starts with a dot is left out even inside an
    // indexing root.
    const Case cases[] = {
        {"doc_plain_root", root_ / "a.md", true},
        {"doc_other_root", plain_ / "b.md", false},
        {"doc_outside", outside_ / "c.md", false},
        {"doc_playbook", root_ / "nda.playbook.md", false},
        {"doc_dot_playbook", root_ / ".playbook.md", true},
        {"doc_config", root_ / ".config" / "x.md", false},
        {"doc_chunked", root_ / "chunked.md", false},
    };
    for (const auto& c : cases) {
        write_file(c.path, "x");
        // The stored hash is the true one, so no file counts as changed. What gets a document
        // queued is that it has no chunks.
        index_row(c.id, c.path, hash_of(c.path));
    }
    // One chunk put in by hand is enough for this document to count as chunked.
    exec(
        "INSERT INTO chunks (document_id, chunk_index, content, content_hash) "
        "VALUES ('doc_chunked', 0, 'c', 'h')");
    auto r = call("sync_document_index");
    ASSERT_TRUE(r.ok) << r.value;
    for (const auto& c : cases) {
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM indexing_queue WHERE operation = "
                                    "'chunk' AND priority = 5 AND document_id = '") +
                        c.id + "'"),
                  c.queued ? 1 : 0)
            << c.id;
    }

    // Cleared first, or the jobs of the first sync would be counted in the check below.
    exec("DELETE FROM indexing_queue");
    set_indexing(false);
    ASSERT_TRUE(call("sync_document_index").ok);
    EXPECT_EQ(count("SELECT COUNT(*) FROM indexing_queue"), 0);
}

// There is a new file and a row without its file, both of which a normal sync would report. While
// the recovery is pending all three lists must stay empty, as must the queue.
TEST_F(IndexSync, SyncDoesNothingWhileASettingsRecoveryIsPending) {
    write_file(root_ / "new.md", "x");
    index_row("doc_gone", root_ / "gone.md");
    // Set on the shared object, so the app sees the recovery without a restart.
    config_->set_recovery(filesystem::ConfigRecoveryInfo{"backup", "broken", 0});
    auto r = call("sync_document_index");
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, Json::parse(R"({"newFiles":[],"changedFiles":[],"deletedFiles":[]})"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM indexing_queue"), 0);
}

TEST_F(IndexSync, IndexFileWithoutMintingNeedsAnIdOrARow) {
    const fs::path bare = root_ / "bare.md";
    write_file(bare, "No front matter.\n");
    auto r = call("index_file", {{"filePath", bare.string()}, {"mintIfMissing", false}});
    // The message names the file without its folder.
    EXPECT_EQ(error_of(r),
              "index_file: no frontmatter.id and no document_index entry, "
              "mint_if_missing=false: bare.md");
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index"), 0);

    // A row for the path is enough to supply the id. The file is still not written to, and the
    // made-up hash in the row gives way to the real one.
    index_row("doc_known", bare);
    const Json row = index_file(bare, false);
    EXPECT_EQ(row["id"], "doc_known");
    EXPECT_EQ(row["indexStatus"], "indexed");
    EXPECT_EQ(row["fileHash"], hash_of(bare));
    // Without minting, indexing must leave the file byte for byte as it was.
    EXPECT_EQ(read_file(bare), "No front matter.\n");
}

TEST_F(IndexSync, IndexFileMintsWritesTheRowAndChunksAtOnce) {
    const fs::path p = root_ / "notes" / "fresh.md";
    std::string body = "---\ntitle: Fresh\ncategory: legal\ntags: [a, b]\n---\n\n# Heading\n\n";
    // Every ninth word ends a sentence, word8 and word17 for instance, which gives the chunker 200
    // words of ordinary running text.
    for (int i = 0; i < 200; ++i) body += "word" + std::to_string(i) + (i % 9 == 8 ? ". " : " ");
    write_file(p, body + "\n");

    const Json row = index_file(p, true);
    // The id is read back from the file itself, which shows that minting wrote it there and not
    // only into the row.
    const auto disk = filesystem::frontmatter::read_frontmatter_id(p);
    ASSERT_TRUE(disk);
    EXPECT_TRUE(filesystem::frontmatter::is_remintable_id(*disk));
    EXPECT_EQ(row["id"], *disk);
    std::vector<std::string> keys;
    for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "filePath", "fileName", "fileHash", "fileSize",
                                        "fileModifiedAt", "title", "category", "tags", "summary",
                                        "wordCount", "indexStatus", "embedStatus", "lastIndexedAt",
                                        "lastEmbeddedAt", "indexError", "createdAt", "updatedAt"}));
    EXPECT_EQ(row["filePath"], p.string());
    EXPECT_EQ(row["fileName"], "fresh.md");
    // The title column takes the file name, although the front matter says "Fresh". Category and
    // tags do come from the front matter.
    EXPECT_EQ(row["title"], "fresh.md");
    EXPECT_EQ(row["category"], "legal");
    EXPECT_EQ(row["tags"], Json::parse(R"(["a","b"])"));
    EXPECT_EQ(row["fileHash"], hash_of(p));
    // A loose bound on purpose, so the test does not depend on how the heading is counted.
    EXPECT_GT(row["wordCount"].get<int>(), 100);
    // The chunks are there as soon as the call returns; only the embedding is left to the queue.
    EXPECT_GT(count("SELECT COUNT(*) FROM chunks WHERE document_id = '" + *disk + "'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM indexing_queue WHERE operation = 'embed' AND "
                    "priority = 5 AND document_id = '" +
                    *disk + "'"),
              1);

    // Indexed again unchanged: the same row, no new chunks, so no second embed job.
    const Json again = index_file(p, true);
    EXPECT_EQ(again["id"], *disk);
    // An unchanged creation time shows that the row was updated, not deleted and written anew.
    EXPECT_EQ(again["createdAt"], row["createdAt"]);
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index"), 1);
}

// In each case the row has to be written all the same; only the chunks are missing. Every file
// brings an id, so minting plays no part.
TEST_F(IndexSync, IndexFileDoesNotChunkWhereItShouldNot) {
    struct Case {
        const char* name;
        fs::path path;
        std::string text;
    };
    std::string words;
    // The same 80 words serve all the cases but the blank one, and also the file at the end that
    // must be chunked.
    for (int i = 0; i < 80; ++i) words += "word ";
    const Case cases[] = {
        {"InTheSystemTemporaryFolder", temp_ / "a.md", doc("doc_tmp", words)},
        {"InAnImportStagingFolder", root_ / "tavvel-imports" / "b.md", doc("doc_imp", words)},
        {"OnlyWhiteSpace", root_ / "c.md", "---\nid: doc_ws\n---\n \n\t\n"},
        {"RootWithoutIndexing", plain_ / "d.md", doc("doc_plain", words)},
    };
    for (const auto& c : cases) {
        write_file(c.path, c.text);
        const Json row = index_file(c.path, false);
        ASSERT_TRUE(row.is_object()) << c.name;
        EXPECT_EQ(row["filePath"], c.path.string()) << c.name;
        // The id comes from the returned row, so the query looks at the document that was really
        // indexed.
        EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE document_id = '" +
                        row["id"].get<std::string>() + "'"),
                  0)
            << c.name;
    }
    // A folder that merely starts with the temporary folder's name is not inside it.
    const fs::path beside = root_ / "system-tmp-not" / "e.md";
    write_file(beside, doc("doc_beside", words));
    index_file(beside, false);
    // Also proves that the text is long enough to give chunks, so the zeros above come from the
    // place of the files and not from their length.
    EXPECT_GT(count("SELECT COUNT(*) FROM chunks WHERE document_id = 'doc_beside'"), 0);
}

// Two files with one id are settled by the kind of id: a generated one is replaced in the copy,
// while one written by hand is never changed and the copy is refused.
TEST_F(IndexSync, IndexFileSettlesCopiesAndMovedIds) {
    const fs::path original = root_ / "original.md";
    const fs::path copy = root_ / "copy.md";
    write_file(original, doc("doc_0123456789ab"));
    // Indexed first, so this file holds the id when the copy arrives.
    ASSERT_TRUE(index_file(original, true).is_object());
    write_file(copy, doc("doc_0123456789ab"));
    const Json copied = index_file(copy, true);
    ASSERT_TRUE(copied.is_object());
    EXPECT_NE(copied["id"], "doc_0123456789ab");
    // The new id must stand in the copy itself; otherwise the next indexing would meet the same
    // clash.
    EXPECT_EQ(filesystem::frontmatter::read_frontmatter_id(copy), copied["id"].get<std::string>());

    const fs::path hand = root_ / "hand.md";
    const fs::path hand_copy = root_ / "hand-copy.md";
    write_file(hand, doc("contract-2024"));
    ASSERT_TRUE(index_file(hand, true).is_object());
    write_file(hand_copy, doc("contract-2024"));
    auto r = call("index_file", {{"filePath", hand_copy.string()}, {"mintIfMissing", true}});
    EXPECT_EQ(error_of(r),
              "duplicate frontmatter id 'contract-2024' (also at " + hand.string() + "); skipped");

    // A file moved while the program was closed: its id is rebound onto the new path.
    const fs::path moved = root_ / "moved.md";
    // The old path no longer exists, and that is the difference from the copy above: the id is
    // free to follow the file. The refused copy still carries the same id but has no row.
    fs::rename(hand, moved);
    const Json rebound = index_file(moved, false);
    EXPECT_EQ(rebound["id"], "contract-2024");
    // The row has moved to the new path; no second one was added.
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index WHERE id = 'contract-2024'"), 1);
}

TEST_F(IndexSync, IndexFileOfAMovedFileGivesItsRowTheNewNameAndColumns) {
    // The row of a file that was moved while the program was closed, under its old name.
    const fs::path gone = root_ / "old-name.md";
    // The row starts with a summary, a word count and a hash that do not fit the new file, so a
    // value carried over by mistake will show.
    tavvel_test::rows::seed_row(*db_, {"contract-2024",
                                       gone.string(),
                                       "old-name.md",
                                       "old-hash",
                                       "2024-01-01T00:00:00+00:00",
                                       "old-name.md",
                                       {{"summary", "The old summary."}, {"word_count", 99}}});
    const fs::path moved = root_ / "sub" / "new-name.md";
    write_file(moved, "---\nid: contract-2024\ntitle: New\n---\n\nthree short words\n");

    const Json row = index_file(moved, false);
    ASSERT_TRUE(row.is_object());
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index"), 1);
    struct Case {
        const char* key;
        Json expected;
    };
    // The new file has no summary, so the old one must be cleared to null and not kept. "three
    // short words" gives the count of 3.
    const Case cases[] = {
        {"id", "contract-2024"},  {"filePath", moved.string()}, {"fileName", "new-name.md"},
        {"title", "new-name.md"}, {"fileHash", hash_of(moved)}, {"summary", nullptr},
        {"wordCount", 3},
    };
    for (const auto& c : cases) EXPECT_EQ(row[c.key], c.expected) << c.key;
}

// Minting writes the id into the file, so the rule for writing applies although the command only
// indexes. The file must stay as it was.
TEST_F(IndexSync, IndexFileRefusesToMintOutsideTheWorkspace) {
    const fs::path p = outside_ / "x.md";
    write_file(p, "No id.\n");
    auto r = call("index_file", {{"filePath", p.string()}, {"mintIfMissing", true}});
    EXPECT_EQ(error_of(r),
              "Refusing to write to a path outside the workspace or a file you opened. To keep "
              "your changes, use Save As.");
    EXPECT_EQ(read_file(p), "No id.\n");
}

// Such a path can never be resolved to a file. The error has to say so with minting and without,
// in place of a general message about a missing file or id.
TEST_F(IndexSync, IndexFileOfALoopOfLinksSaysSo) {
    // A loop of two links and a link to itself, inside an indexing root.
    fs::create_symlink(root_ / "b.md", root_ / "a.md");
    fs::create_symlink(root_ / "a.md", root_ / "b.md");
    fs::create_symlink(root_ / "self.md", root_ / "self.md");
    for (const char* name : {"a.md", "self.md"}) {
        for (bool mint : {true, false}) {
            const fs::path p = root_ / name;
            auto r = call("index_file", {{"filePath", p.string()}, {"mintIfMissing", mint}});
            EXPECT_EQ(error_of(r),
                      p.string() + " is a loop of links, so there is no file to index.")
                << name << (mint ? " minting" : "");
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index"), 0);
    // A write through a temporary file and a rename would have replaced the link with a regular
    // file, so the links are checked to be links still.
    EXPECT_TRUE(fs::is_symlink(root_ / "a.md"));
    EXPECT_TRUE(fs::is_symlink(root_ / "b.md"));
}

// None of these paths exists on disk, so both commands must answer from the rows alone. An unknown
// path gives null and an empty index gives an empty array, both as successes.
TEST_F(IndexSync, RowsAreReadByPathAndListedNewestFirst) {
    auto none = call("get_document_by_path", {{"filePath", (root_ / "nothing.md").string()}});
    ASSERT_TRUE(none.ok) << none.value;
    EXPECT_TRUE(none.value.is_null());
    auto empty = call("list_indexed_documents");
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.value, Json::array());

    // Seeded as old, new, middle, so neither the order of insertion nor its reverse gives the
    // expected newest, middle, oldest.
    index_row("doc_old", root_ / "old.md", "h", "2023-01-01T00:00:00+00:00");
    index_row("doc_new", root_ / "new.md", "h", "2025-01-01T00:00:00+00:00");
    index_row("doc_mid", root_ / "mid.md", "h", "2024-01-01T00:00:00+00:00");
    // Damages one row: tags that do not parse must come back as null and not make the whole list
    // fail.
    exec("UPDATE document_index SET tags = 'not json' WHERE id = 'doc_mid'");
    // The status is set to NULL, which the listing must show as "pending".
    exec("UPDATE document_index SET tags = '[\"x\"]', embed_status = NULL WHERE id = 'doc_new'");

    auto one = call("get_document_by_path", {{"filePath", (root_ / "new.md").string()}});
    ASSERT_TRUE(one.ok);
    EXPECT_EQ(one.value["id"], "doc_new");
    EXPECT_EQ(one.value["tags"], Json::array({"x"}));

    auto list = call("list_indexed_documents");
    ASSERT_TRUE(list.ok) << list.value;
    ASSERT_EQ(list.value.size(), 3u);
    EXPECT_EQ(list.value[0]["id"], "doc_new");
    EXPECT_EQ(list.value[1]["id"], "doc_mid");
    EXPECT_EQ(list.value[2]["id"], "doc_old");
    EXPECT_TRUE(list.value[1]["tags"].is_null());
    EXPECT_EQ(list.value[0]["embedStatus"], "pending");
    // A listed row has ten keys, against the eighteen that index_file returns; summary, hash and
    // the error column are among those left out.
    std::vector<std::string> keys;
    for (auto it = list.value[0].begin(); it != list.value[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "filePath", "fileName", "title", "category",
                                              "tags", "wordCount", "fileModifiedAt", "indexStatus",
                                              "embedStatus"}));
}

}  // namespace
