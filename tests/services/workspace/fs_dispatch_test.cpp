// The change dispatch: file operations done for real on a workspace, the settled batch the
// watcher hands out for them given by hand, and the events and rows that follow.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "services/index/indexing_worker.hpp"
#include "services/workspace/file_scanner.hpp"
#include "services/workspace/fs_dispatch.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"
#include "workspace_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib;
using namespace tavvel_lib::services::fs_dispatch;
using filesystem::watcher::FileChangeType;
using tavvel_test::workspace::WorkspaceTest;

std::string doc(const std::string& id, const std::string& body = "Some words of text here.") {
    return "---\nid: " + id + "\n---\n\n" + body + "\n";
}

FileChange created(const fs::path& p) { return {p, FileChangeType::Created, {}, {}}; }
FileChange modified(const fs::path& p) { return {p, FileChangeType::Modified, {}, {}}; }
FileChange deleted(const fs::path& p) { return {p, FileChangeType::Deleted, {}, {}}; }
FileChange moved(const fs::path& from, const fs::path& to) {
    return {to, FileChangeType::Moved, from, {}};
}

struct Emitted {
    std::string name;
    Json payload;
};

class Dispatch : public WorkspaceTest {
  protected:
    void SetUp() override {
        WorkspaceTest::SetUp();
        other_ = base_ / "plain";  // a second root, indexing off
        fs::create_directories(other_);
        filesystem::UserConfig user;
        user.workspaces.roots.push_back({root_.string(), true});
        user.workspaces.roots.push_back({other_.string(), false});
        ASSERT_TRUE(config_->save_user_config(user));
    }

    void run(std::vector<FileChange> batch) {
        events_.clear();
        const Context ctx{*db_, *config_, scope_holder(),
                          [this](std::string_view name, const Json& payload) -> Status {
                              events_.push_back({std::string(name), payload});
                              return ok();
                          },
                          worker_};
        dispatch(ctx, std::move(batch));
    }
    const filesystem::frontmatter::WriteScope& scope_holder() {
        scope_.emplace(scope());
        return *scope_;
    }

    // An indexed document as discovery leaves it, with one chunk and its vector.
    fs::path indexed(const std::string& rel, const std::string& id) {
        const fs::path p = put(rel, doc(id));
        index_row(id, p);
        exec("INSERT INTO chunks (document_id, chunk_index, content, content_hash) VALUES ('" + id +
             "', 0, 'c', 'h')");
        const int64_t chunk = count("SELECT id FROM chunks WHERE document_id = '" + id + "'");
        const std::vector<float> v(1024, 0.5f);
        auto added = db_->with_conn([&](const database::Connection& c) -> Status {
            TRY(c.execute("INSERT INTO vec_chunks_1024 (chunk_id, embedding) VALUES (?1, ?2)",
                          chunk, database::BlobView(v)));
            TRY(
                c.execute("INSERT INTO chunk_embeddings (chunk_id, model_id, vec_table) "
                          "VALUES (?1, 1, 'vec_chunks_1024')",
                          chunk));
            return ok();
        });
        EXPECT_TRUE(added) << added.error().message();
        return p;
    }

    std::vector<Json> named(const std::string& name) const {
        std::vector<Json> out;
        for (const auto& e : events_)
            if (e.name == name) out.push_back(e.payload);
        return out;
    }
    Json changes() const {
        const auto all = named(std::string(kFsChangesEvent));
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? Json() : all[0];
    }
    std::string path_of(const std::string& id) const {
        const Json r = row(id);
        return r.is_object() ? r["file_path"].get<std::string>() : std::string("<none>");
    }
    int64_t chunk_jobs(const std::string& id) const {
        return count(
            "SELECT COUNT(*) FROM indexing_queue WHERE operation = 'chunk' AND priority = "
            "5 AND status = 'pending' AND document_id = '" +
            id + "'");
    }
    int64_t chunks_of(const std::string& id) const {
        return count("SELECT COUNT(*) FROM chunks WHERE document_id = '" + id + "'");
    }

    fs::path other_;
    std::shared_ptr<services::indexing_worker::IndexingWorker> worker_;
    std::optional<filesystem::frontmatter::WriteScope> scope_;
    std::vector<Emitted> events_;
};

TEST_F(Dispatch, AnEmptyBatchDoesNothing) {
    run({});
    EXPECT_TRUE(events_.empty());
}

TEST_F(Dispatch, AnEditedDocumentIsReportedWithItsIdAndQueuedOnce) {
    const auto p = indexed("notes/a.md", "doc_a");
    tavvel_test::write_file(p, doc("doc_a", "Changed words."));
    run({modified(p)});
    EXPECT_EQ(changes(),
              Json::parse(R"([{"change_type":"modified","document_id":"doc_a","path":")" +
                          p.string() + "\"}]"));
    EXPECT_EQ(chunk_jobs("doc_a"), 1);
    const auto stats = named(std::string(kIndexingStatsEvent));
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0], Json::parse(R"({"isRunning":false,"isPaused":false,"queuePending":1,)"
                                    R"("queueProcessing":0,"totalIndexed":0})"));

    // Saved again before the worker came by: still one job.
    run({modified(p)});
    EXPECT_EQ(chunk_jobs("doc_a"), 1);
}

// The records carry the worker's own flags: a queued job says nothing about a loop running,
// and a paused worker reads as paused on the page after a batch too.
TEST_F(Dispatch, StatsRecordsCarryTheWorkersOwnFlags) {
    const auto p = indexed("notes/a.md", "doc_a");
    const auto gone = indexed("notes/gone.md", "doc_gone");
    struct Case {
        const char* label;
        bool with_worker, paused;
    };
    for (const Case c : {Case{"no worker", false, false}, Case{"worker stopped", true, false},
                         Case{"worker paused", true, true}}) {
        SCOPED_TRACE(c.label);
        worker_ =
            c.with_worker ? std::make_shared<services::indexing_worker::IndexingWorker>() : nullptr;
        if (c.paused) worker_->pause();
        exec("DELETE FROM indexing_queue");
        tavvel_test::write_file(p, doc("doc_a", std::string("Changed for ") + c.label));
        run({modified(p)});
        // A queued job and a removal: both records of a batch.
        if (fs::exists(gone)) {
            fs::remove(gone);
            run({modified(p), deleted(gone)});
        }
        const auto stats = named(std::string(kIndexingStatsEvent));
        ASSERT_FALSE(stats.empty());
        for (const auto& s : stats) {
            EXPECT_EQ(s["isRunning"], false) << s.dump();
            EXPECT_EQ(s["isPaused"], c.paused) << s.dump();
            EXPECT_EQ(s["queuePending"], 1) << s.dump();
        }
    }
}

TEST_F(Dispatch, NoStatsEventWhenNothingIsQueuedAndNothingRemoved) {
    run({modified(put("outside-index.md", "text"))});
    EXPECT_EQ(named(std::string(kIndexingStatsEvent)).size(), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM indexing_queue"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index"), 0);
}

TEST_F(Dispatch, AnEditedDocumentThatLostItsIdGetsItBack) {
    const auto p = indexed("a.md", "doc_a");
    tavvel_test::write_file(p, "No front matter any more.\n");
    run({modified(p)});
    EXPECT_EQ(disk_id(p), "doc_a");
    EXPECT_EQ(chunk_jobs("doc_a"), 1);
}

TEST_F(Dispatch, AnEditedDocumentWithAnotherIdOnDiskIsReKeyed) {
    const auto p = indexed("a.md", "doc_a");
    tavvel_test::write_file(p, doc("doc_new"));
    run({modified(p)});
    EXPECT_EQ(path_of("doc_new"), p.string());
    EXPECT_EQ(chunks_of("doc_new"), 1);
    EXPECT_EQ(chunk_jobs("doc_new"), 1);
    EXPECT_EQ(chunk_jobs("doc_a"), 0);
}

struct NewFileCase {
    const char* name;
    const char* rel;
    bool indexing_root;
    bool indexed;
};

class DispatchNewFile : public Dispatch, public ::testing::WithParamInterface<NewFileCase> {};

TEST_P(DispatchNewFile, IsIndexedOnlyWhenMarkdownUnderAnIndexingRoot) {
    const auto& c = GetParam();
    const fs::path p = (c.indexing_root ? root_ : other_) / c.rel;
    tavvel_test::write_file(p, "Fresh words.\n");
    run({created(p)});
    const Json ev = changes();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["path"], p.string());
    EXPECT_FALSE(ev[0].contains("document_id"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index"), c.indexed ? 1 : 0);
    if (c.indexed) {
        const auto id = disk_id(p);
        ASSERT_TRUE(id);
        EXPECT_EQ(path_of(*id), p.string());
        EXPECT_EQ(chunk_jobs(*id), 1);
    } else {
        EXPECT_FALSE(disk_id(p));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DispatchNewFile,
                         ::testing::Values(NewFileCase{"Markdown", "n/new.md", true, true},
                                           NewFileCase{"LongExtension", "new.markdown", true, true},
                                           NewFileCase{"UpperCaseExtension", "NEW.MD", true, true},
                                           NewFileCase{"Text", "new.txt", true, false},
                                           NewFileCase{"DotFirst", ".md", true, false},
                                           NewFileCase{"RootWithoutIndexing", "new.md", false,
                                                       false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dispatch, AModifiedMarkdownFileThatIsNotIndexedChangesNothing) {
    const auto p = put("a.md", doc("doc_x"));
    run({modified(p)});
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index"), 0);
    EXPECT_EQ(changes().size(), 1u);
}

TEST_F(Dispatch, ADeletedDocumentIsRemovedOnlyWhileItsRowIsStillThere) {
    const auto a = indexed("a.md", "doc_a");
    const auto b = indexed("b.md", "doc_b");
    fs::remove(a);
    fs::remove(b);
    // A save elsewhere moved doc_b's row on before the deletion came through.
    exec("UPDATE document_index SET file_path = '" + (root_ / "b2.md").string() +
         "' WHERE id = 'doc_b'");
    run({deleted(a), deleted(b)});
    EXPECT_TRUE(row("doc_a").is_null());
    EXPECT_EQ(chunks_of("doc_a"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vec_chunks_1024"), 1);
    EXPECT_EQ(path_of("doc_b"), (root_ / "b2.md").string());
    EXPECT_EQ(chunks_of("doc_b"), 1);

    const auto stats = named(std::string(kIndexingStatsEvent));
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0]["isRunning"], false);
    EXPECT_EQ(count("SELECT value FROM indexing_stats WHERE key = 'total_documents'"), 1);
}

TEST_F(Dispatch, ARowIsRemovedOnlyWithItsIdAtThatPath) {
    const auto a = indexed("a.md", "doc_a");
    struct Case {
        const char* id;
        fs::path path;
        bool removed;
    };
    const Case cases[] = {
        {"doc_a", root_ / "elsewhere.md", false},
        {"doc_other", a, false},
        {"doc_a", a, true},
        {"doc_a", a, false},  // already gone
    };
    for (const auto& c : cases) {
        EXPECT_EQ(remove_index_row_if_still_at(*db_, c.id, c.path.string()), c.removed)
            << c.id << " " << c.path;
    }
    EXPECT_TRUE(row("doc_a").is_null());
    EXPECT_EQ(chunks_of("doc_a"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vec_chunks_1024"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_embeddings"), 0);
}

TEST_F(Dispatch, ADeletedFolderRemovesOnlyRowsBelowItWhoseFilesAreGone) {
    const auto gone = indexed("Notes/gone.md", "doc_gone");
    const auto deep = indexed("Notes/sub/deep.md", "doc_deep");
    const auto kept = indexed("Notes/kept.md", "doc_kept");
    const auto cased = indexed("notes/other-case.md", "doc_case");
    const auto sibling = indexed("Notes2/x.md", "doc_sibling");
    const auto pct = indexed("N%t_s/p.md", "doc_pct");
    fs::remove(gone);
    fs::remove_all(root_ / "Notes" / "sub");
    fs::remove(cased);
    fs::remove(sibling);
    fs::remove(pct);
    // Only the folder "Notes" went, as far as this batch says.
    run({deleted(root_ / "Notes")});
    EXPECT_TRUE(row("doc_gone").is_null());
    EXPECT_TRUE(row("doc_deep").is_null());
    EXPECT_EQ(path_of("doc_kept"), kept.string());
    EXPECT_EQ(path_of("doc_case"), cased.string());
    EXPECT_EQ(path_of("doc_sibling"), sibling.string());

    // A folder name with LIKE wildcards matches only itself.
    run({deleted(root_ / "N_t%s")});
    EXPECT_EQ(path_of("doc_pct"), pct.string());
    run({deleted(root_ / "N%t_s")});
    EXPECT_TRUE(row("doc_pct").is_null());
    (void)deep;
}

TEST_F(Dispatch, AMovedFolderKeepsEveryRowAndIdUnderItsNewPath) {
    indexed("Projects/a.md", "doc_a");
    indexed("Projects/deep/b.md", "doc_b");
    indexed("projects/c.md", "doc_c");      // differs only in case
    indexed("Projects-old/d.md", "doc_d");  // shares the prefix text
    fs::rename(root_ / "Projects", root_ / "Archive");
    log::Capture capture;
    run({moved(root_ / "Projects", root_ / "Archive")});
    EXPECT_EQ(path_of("doc_a"), (root_ / "Archive" / "a.md").string());
    EXPECT_EQ(path_of("doc_b"), (root_ / "Archive" / "deep" / "b.md").string());
    EXPECT_EQ(path_of("doc_c"), (root_ / "projects" / "c.md").string());
    EXPECT_EQ(path_of("doc_d"), (root_ / "Projects-old" / "d.md").string());
    EXPECT_EQ(row("doc_b")["file_name"], "b.md");
    EXPECT_EQ(chunks_of("doc_a"), 1);
    EXPECT_EQ(chunk_jobs("doc_a"), 1);
    EXPECT_EQ(chunk_jobs("doc_b"), 1);
    EXPECT_EQ(chunk_jobs("doc_c"), 0);
    EXPECT_TRUE(capture.contains("Re-keyed 2 index rows for moved folder " +
                                 (root_ / "Projects").string() + " → " +
                                 (root_ / "Archive").string()));
    const Json ev = changes();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["from"], (root_ / "Projects").string());
    std::vector<std::string> keys;
    for (auto it = ev[0].begin(); it != ev[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"change_type", "from", "path"}));
}

TEST_F(Dispatch, AFolderMovedOutOfIndexedSpaceLosesChunksButKeepsRows) {
    indexed("Projects/a.md", "doc_a");
    fs::rename(root_ / "Projects", other_ / "Projects");
    run({moved(root_ / "Projects", other_ / "Projects")});
    EXPECT_EQ(path_of("doc_a"), (other_ / "Projects" / "a.md").string());
    EXPECT_EQ(chunks_of("doc_a"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vec_chunks_1024"), 0);
    EXPECT_EQ(chunk_jobs("doc_a"), 0);
}

struct MoveCase {
    const char* name;
    const char* from;
    const char* to;
    bool to_plain_root;
    // The row afterwards: "kept" at the new path, "gone", or "discovered" (a new row)
    const char* row;
    int64_t chunks;
    int64_t jobs;
};

class DispatchMove : public Dispatch, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(DispatchMove, FollowsTheFile) {
    const auto& c = GetParam();
    const fs::path from = root_ / c.from;
    const fs::path to = (c.to_plain_root ? other_ : root_) / c.to;
    if (fs::path(c.from).extension() == ".txt") {
        put(c.from, doc("doc_t"));
    } else {
        indexed(c.from, "doc_a");
    }
    fs::create_directories(to.parent_path());
    fs::rename(from, to);
    run({moved(from, to)});
    const std::string id = std::string(c.row) == "discovered" ? "doc_t" : "doc_a";
    if (std::string(c.row) == "gone") {
        EXPECT_TRUE(row(id).is_null());
    } else {
        EXPECT_EQ(path_of(id), to.string());
        EXPECT_EQ(row(id)["file_name"], to.filename().string());
    }
    EXPECT_EQ(chunks_of(id), c.chunks);
    EXPECT_EQ(chunk_jobs(id), c.jobs);
    const auto stats = named(std::string(kIndexingStatsEvent));
    ASSERT_FALSE(stats.empty());
    EXPECT_EQ(stats.back()["isRunning"], false);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchMove,
    ::testing::Values(MoveCase{"Rename", "a.md", "b.md", false, "kept", 1, 1},
                      MoveCase{"BetweenFolders", "x/a.md", "y/a.md", false, "kept", 1, 1},
                      MoveCase{"ToARootWithoutIndexing", "a.md", "a.md", true, "kept", 0, 0},
                      MoveCase{"MarkdownToText", "a.md", "a.txt", false, "gone", 0, 0},
                      MoveCase{"TextToMarkdown", "t.txt", "t.md", false, "discovered", 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dispatch, ARenameSeenAsTwoNamesKeepsTheDocument) {
    const auto a = indexed("a.md", "doc_a");
    const auto b = root_ / "b.md";
    fs::rename(a, b);
    // The deletion comes first in the batch; it is handled last.
    run({deleted(a), created(b)});
    EXPECT_EQ(path_of("doc_a"), b.string());
    EXPECT_EQ(chunks_of("doc_a"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vec_chunks_1024"), 1);
    const Json ev = changes();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0]["document_id"], "doc_a");
    EXPECT_FALSE(ev[1].contains("document_id"));
}

TEST_F(Dispatch, ANewFolderIsScannedAndItsDocumentsIndexed) {
    put("incoming/one.md", "One.\n");
    put("incoming/deeper/two.markdown", "Two.\n");
    put("incoming/three.txt", "Three.\n");
    run({created(root_ / "incoming")});
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM indexing_queue WHERE operation = 'chunk'"), 2);
    EXPECT_TRUE(disk_id(root_ / "incoming" / "one.md"));
    EXPECT_FALSE(disk_id(root_ / "incoming" / "three.txt"));
}

TEST_F(Dispatch, SpecialFilesAndLinksOutOfTheRootAreNeverIndexedOrWritten) {
    std::vector<std::unique_ptr<tavvel_test::SpecialFile>> specials;
    std::vector<FileChange> batch;
    int n = 0;
    for (const auto& c : tavvel_test::special_cases()) {
        if (c.kind == tavvel_test::SpecialKind::Folder) continue;
        const fs::path p = root_ / ("special" + std::to_string(n++) + ".md");
        specials.push_back(std::make_unique<tavvel_test::SpecialFile>(c.kind, p));
        ASSERT_TRUE(specials.back()->made()) << tavvel_test::special_kind_name(c.kind);
        batch.push_back(created(p));
        batch.push_back(modified(p));
    }
    const fs::path outside = base_ / "outside";
    tavvel_test::write_file(outside / "doc.md", "Not in the workspace.\n");
    fs::create_symlink(outside / "doc.md", root_ / "link.md");
    fs::create_directory_symlink(outside, root_ / "linked-folder");
    batch.push_back(created(root_ / "link.md"));
    batch.push_back(created(root_ / "linked-folder"));
    run(batch);
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index"), 0);
    EXPECT_EQ(tavvel_test::read_file(outside / "doc.md"), "Not in the workspace.\n");
    EXPECT_EQ(changes().size(), batch.size());
}

TEST_F(Dispatch, ANewFolderNamedLikeADocumentIsStillScanned) {
    put("2024.md/inside.md", "Inside.\n");
    run({created(root_ / "2024.md")});
    EXPECT_TRUE(disk_id(root_ / "2024.md" / "inside.md"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index"), 1);
}

TEST_F(Dispatch, AFailingBatchInsertFallsBackToOneInsertPerDocument) {
    const auto a = indexed("a.md", "doc_a");
    const auto b = indexed("b.md", "doc_b");
    exec(
        "CREATE TRIGGER refuse_b BEFORE INSERT ON indexing_queue WHEN NEW.document_id = 'doc_b' "
        "BEGIN SELECT RAISE(ABORT, 'refused for the test'); END");
    log::Capture capture;
    run({modified(a), modified(b)});
    EXPECT_EQ(chunk_jobs("doc_a"), 1);
    EXPECT_EQ(chunk_jobs("doc_b"), 0);
    EXPECT_TRUE(capture.contains("Batch enqueue failed (2 docs)"));
    EXPECT_TRUE(capture.contains("Failed to enqueue re-index for doc_b"));
}

TEST_F(Dispatch, LookupsGoInChunksAndEveryKnownPathGetsItsId) {
    std::vector<FileChange> batch;
    for (int i = 0; i < 1203; ++i) {
        const std::string id = "doc_" + std::to_string(i);
        const fs::path p = root_ / ("f" + std::to_string(i) + ".md");
        index_row(id, p);
        batch.push_back({p, FileChangeType::Modified, {}, {}});
    }
    // Files that are not there: each edit is queued without touching the disk further.
    run(batch);
    const Json ev = changes();
    ASSERT_EQ(ev.size(), 1203u);
    for (int i : {0, 499, 500, 1202}) EXPECT_EQ(ev[i]["document_id"], "doc_" + std::to_string(i));
}

// A batch large enough to be looked at on several threads: every kind of edit still ends as
// it does one at a time, links that leave the root included.
TEST_F(Dispatch, ALargeBatchHandlesEachEditAsASmallOneWould) {
    std::vector<FileChange> batch;
    std::vector<std::string> plain;
    for (int i = 0; i < 80; ++i) {
        const std::string id = "doc_p" + std::to_string(i);
        const auto p =
            indexed("many/" + std::to_string(i % 4) + "/p" + std::to_string(i) + ".md", id);
        tavvel_test::write_file(p, doc(id, "Edited."));
        batch.push_back(modified(p));
        plain.push_back(id);
    }
    const auto lost = indexed("lost.md", "doc_lost");
    tavvel_test::write_file(lost, "No front matter any more.\n");
    const auto rekeyed = indexed("rekeyed.md", "doc_old");
    tavvel_test::write_file(rekeyed, doc("doc_renewed"));
    const auto fresh = put("fresh.md", "A new document.\n");
    const fs::path outside = base_ / "outside";
    tavvel_test::write_file(outside / "doc.md", "Not in the workspace.\n");
    tavvel_test::write_file(outside / "in-folder.md", "Not in the workspace either.\n");
    fs::create_symlink(outside / "doc.md", root_ / "link.md");
    fs::create_directory_symlink(outside, root_ / "linked-folder");
    const fs::path unindexed = other_ / "skipped.md";
    tavvel_test::write_file(unindexed, "In the root without indexing.\n");
    for (const auto& p : {lost, rekeyed}) batch.push_back(modified(p));
    for (const auto& p : {fresh, fs::path(root_ / "link.md"),
                          fs::path(root_ / "linked-folder" / "in-folder.md"), unindexed}) {
        batch.push_back(created(p));
    }
    run(batch);

    EXPECT_EQ(changes().size(), batch.size());
    for (const auto& id : plain) EXPECT_EQ(chunk_jobs(id), 1) << id;
    EXPECT_EQ(disk_id(lost), "doc_lost");
    EXPECT_EQ(chunk_jobs("doc_lost"), 1);
    EXPECT_EQ(path_of("doc_renewed"), rekeyed.string());
    EXPECT_EQ(chunk_jobs("doc_renewed"), 1);
    EXPECT_EQ(chunk_jobs("doc_old"), 0);
    const auto fresh_id = disk_id(fresh);
    ASSERT_TRUE(fresh_id);
    EXPECT_EQ(chunk_jobs(*fresh_id), 1);
    EXPECT_EQ(tavvel_test::read_file(outside / "doc.md"), "Not in the workspace.\n");
    EXPECT_EQ(tavvel_test::read_file(outside / "in-folder.md"), "Not in the workspace either.\n");
    EXPECT_EQ(tavvel_test::read_file(unindexed), "In the root without indexing.\n");
    EXPECT_EQ(count("SELECT COUNT(*) FROM indexing_queue"), 83);
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index"), 83);
}

TEST_F(Dispatch, RescanFindsWhatTheWatcherMissed) {
    const auto unchanged = indexed("same.md", "doc_same");
    exec("UPDATE document_index SET file_hash = '" +
         services::file_scanner::FileScanner::hash_file(unchanged).value() +
         "' WHERE id = 'doc_same'");
    const auto edited = indexed("edited.md", "doc_edited");
    const auto gone = indexed("gone.md", "doc_gone");
    fs::remove(gone);
    const auto fresh = put("fresh.md", "New.\n");
    put("notes.txt", "Text.\n");

    auto found = rescan_changes(*db_, {root_});
    std::set<std::string> seen;
    for (const auto& c : found) {
        seen.insert(std::string(filesystem::watcher::wire_name(c.change_type)) + " " +
                    c.path.filename().string());
    }
    EXPECT_EQ(seen,
              (std::set<std::string>{"created fresh.md", "modified edited.md", "deleted gone.md"}));
    (void)edited;
    (void)fresh;

    std::vector<FileChange> batch = {deleted(root_ / "edited.md")};
    merge_changes(batch, found);
    EXPECT_EQ(batch.size(), 3u);
}

}  // namespace
