// The garbage collector over a real database: orphan rules, the missing-file check, the
// active vector table, eviction with and without roots, roots that cannot be reached, the
// virtual-draft clean-up, and the two maintenance reports. Ages are seeded through SQL.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "services/import/staging.hpp"
#include "services/index/index_fixture.hpp"
#include "services/workspace/garbage_collector.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
namespace gc = tavvel_lib::services::garbage_collector;
namespace staging = tavvel_lib::services::import::staging;
using tavvel_lib::database::Connection;
using tavvel_lib::database::models::GCStats;
using tavvel_test::index::IndexFixture;

// Each test gets a fresh instance, so the database and the workspace folder start empty. The
// helpers write rows directly through SQL, the collection runs through run(), and the results are
// read back with counts, so a test compares the returned statistics with what is really left in
// the tables.
class GarbageCollector : public ::testing::Test {
  protected:
    void SetUp() override {
        // The temp folder is resolved first because fs::canonical needs an existing path and "ws"
        // is not there yet. With symbolic links out of the way, stored document paths and the root
        // share the same prefix.
        root_ = fs::canonical(f.dir().path()) / "ws";
        fs::create_directories(root_);
    }
    // Returns the absolute path as it would be stored in a row. With create = false nothing is
    // written, which gives a document whose file is missing below a root that exists. A second
    // call with the same name rewrites the file and returns the same path.
    std::string file(const std::string& name, bool create = true) {
        const fs::path p = root_ / name;
        if (create) tavvel_test::write_file(p, "# x\n");
        return p.string();
    }
    // Inserts a chunk with index 0 and returns its id, read back as the largest one, so it must be
    // read before another chunk is added. Values are pasted into the SQL text, so ids and paths
    // must not contain a single quote.
    int64_t add_chunk(const std::string& document_id, const std::string& file_path) {
        f.exec(
            "INSERT INTO chunks (document_id, chunk_index, content, content_hash, file_path) "
            "VALUES ('" +
            document_id + "', 0, 'c', 'h', '" + file_path + "')");
        return f.count("SELECT MAX(id) FROM chunks");
    }
    // Rows that break the foreign keys, as a crash or an older program may leave them.
    void without_keys(const std::string& sql) {
        f.exec("PRAGMA foreign_keys = OFF;" + sql + ";PRAGMA foreign_keys = ON;");
    }
    // Takes an SQLite date modifier such as "-31 days" and moves both dates together, so neither
    // one keeps the row looking recent. last_accessed is left alone; a test that needs it sets it
    // separately.
    void age(const std::string& id, const std::string& modifier) {
        f.exec("UPDATE document_index SET updated_at = datetime('now', '" + modifier +
               "'), created_at = datetime('now', '" + modifier + "') WHERE id = '" + id + "'");
    }
    // ASSERT macros cannot be used in a function that returns a value, so a failed collection is
    // recorded with EXPECT and empty statistics are returned. The test then goes on, and its
    // expectations of non-zero counts fail as well.
    GCStats run(bool check_files, const std::optional<gc::WorkspaceRoots>& roots) {
        auto r = gc::run_gc(f.db(), check_files, roots);
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : GCStats{};
    }
    // The first list holds the reachable roots, the second the unreachable ones. Passing this is
    // different from passing std::nullopt, which means that the roots are not known at all.
    gc::WorkspaceRoots roots() const { return gc::WorkspaceRoots{{root_}, {}}; }
    bool has_row(const std::string& id) {
        return f.count("SELECT COUNT(*) FROM document_index WHERE id = '" + id + "'") == 1;
    }

    IndexFixture f;
    fs::path root_;
};

// A chunk is an orphan only when neither its document id nor its path is indexed. The test seeds
// one orphan of each kind beside healthy rows, then checks the statistics, the tables, the
// counters and a second run.
TEST_F(GarbageCollector, RemovesOrphansButKeepsAChunkWhosePathIsStillIndexed) {
    const std::string a = file("a.md");
    f.add_document("doc_a", a);
    const int64_t live = add_chunk("doc_a", a);
    f.add_vector(live);
    // Its document is gone but its path is still indexed (the id moved): kept.
    int64_t moved = 0, orphan = 0;
    without_keys(
        "INSERT INTO chunks (document_id, chunk_index, content, content_hash, file_path) "
        "VALUES ('doc_old', 0, 'c', 'h', '" +
        a + "')");
    moved = f.count("SELECT MAX(id) FROM chunks");
    // Neither the id nor the path is indexed, so this one is an orphan. The next insert has a NULL
    // path, which SQL comparisons do not match with anything; it must still be counted as an
    // orphan and not be skipped.
    without_keys(
        "INSERT INTO chunks (document_id, chunk_index, content, content_hash, file_path) "
        "VALUES ('doc_gone', 0, 'c', 'h', '/elsewhere/gone.md')");
    orphan = f.count("SELECT MAX(id) FROM chunks");
    without_keys(
        "INSERT INTO chunks (document_id, chunk_index, content, content_hash, file_path) "
        "VALUES ('doc_gone', 1, 'c', 'h', NULL)");
    // This adds both an embedding row and a vector for the orphan, so its removal has to reach the
    // vector table too, which no foreign key covers.
    f.add_vector(orphan);
    // An embedding and a vector whose chunk no longer exists at all.
    without_keys(
        "INSERT INTO chunk_embeddings (chunk_id, model_id, vec_table) VALUES (9999, 1, "
        "'vec_chunks_1024')");
    {
        // The length has to match the 1024 dimensions of the table. The foreign keys can stay on
        // here because a virtual table has none, which is also why such a vector can be left
        // behind.
        std::vector<float> v(1024, 0.1f);
        auto r = f.db().with_conn([&](const Connection& c) {
            return c.execute("INSERT INTO vec_chunks_1024 (chunk_id, embedding) VALUES (8888, ?1)",
                             tavvel_lib::database::BlobView(v));
        });
        ASSERT_TRUE(r) << r.error().message();
    }
    // Of the four jobs for the missing document, only the pending and the failed one may go; the
    // processing and completed ones stay. The pending job of doc_a stays because its document
    // exists.
    without_keys(
        "INSERT INTO indexing_queue (document_id, operation, status) VALUES "
        "('doc_gone', 'chunk', 'pending'), ('doc_gone', 'embed', 'failed'), "
        "('doc_gone', 'embed', 'processing'), ('doc_gone', 'chunk', 'completed'), "
        "('doc_a', 'chunk', 'pending')");

    const GCStats s = run(false, roots());
    // The two are the chunk with the unknown path and the one with the NULL path; the moved chunk
    // is not counted. The single embedding counted below is the one for chunk 9999, as the
    // orphan's own went with its chunk.
    EXPECT_EQ(s.orphaned_chunks_removed, 2);
    // The orphan chunk's own embedding goes with its chunk's removal (cascade) or here.
    EXPECT_EQ(s.orphaned_embeddings_removed, 1);
    EXPECT_EQ(s.orphaned_vectors_removed, 2);  // 8888 and the orphan chunk's
    EXPECT_EQ(s.orphaned_queue_jobs_removed, 2);
    EXPECT_EQ(s.stale_index_entries_removed, 0);
    EXPECT_EQ(s.inactive_vec_tables_dropped, 0);
    EXPECT_FALSE(s.vacuum_run);

    EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks WHERE id IN (" + std::to_string(live) + "," +
                      std::to_string(moved) + ")"),
              2);
    // Together with the check above, this proves that the live and the moved chunk are the only
    // ones left.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks"), 2);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunk_embeddings"), 1);
    EXPECT_EQ(f.vectors_for(live), 1);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM vec_chunks_1024"), 1);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM indexing_queue WHERE document_id = 'doc_gone'"), 2);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM indexing_queue WHERE document_id = 'doc_gone' AND "
                      "status IN ('processing', 'completed')"),
              2);
    // The counters were recounted from the tables.
    EXPECT_EQ(f.count("SELECT value FROM indexing_stats WHERE key = 'total_chunks'"), 2);
    // The moved chunk has no embedding, so two chunks remain but only one is embedded.
    EXPECT_EQ(f.count("SELECT value FROM indexing_stats WHERE key = 'embedded_chunks'"), 1);

    // Everything left is consistent: a second run finds nothing.
    const GCStats again = run(false, roots());
    EXPECT_EQ(again.orphaned_chunks_removed + again.orphaned_embeddings_removed +
                  again.orphaned_vectors_removed + again.orphaned_queue_jobs_removed,
              0);
}

// The same rows go through three runs: check off, check on with unknown roots, and check on with
// known roots. Only the last may delete, so the order matters: the earlier runs must leave every
// row in place for it.
TEST_F(GarbageCollector, MissingFileCheckRemovesOnlyRowsWhoseFileIsPlainlyGone) {
    tavvel_test::write_file(root_ / "plain.txt", "not a folder");
    // kept is the outcome of the last run only. A missing file, a missing parent folder and a
    // parent that is a plain file all count as gone, while paths with a scheme are not looked up
    // on disk and an existing folder counts as present.
    const struct {
        const char* id;
        std::string path;
        bool kept;
    } cases[] = {
        {"doc_here", file("here.md"), true},
        {"doc_gone", file("gone.md", false), false},
        {"doc_in_gone_dir", (root_ / "no-such-dir/x.md").string(), false},
        {"doc_under_file", (root_ / "plain.txt/x.md").string(), false},  // not a directory
        {"doc_tavvel", "tavvel://builtin/x.md", true},
        {"doc_virtual", "virtual://123-1", true},
        {"doc_folder", root_.string(), true},  // something is there
    };
    for (const auto& c : cases) f.add_document(c.id, c.path);

    const GCStats off = run(false, roots());
    EXPECT_EQ(off.stale_index_entries_removed, 0);
    for (const auto& c : cases) EXPECT_TRUE(has_row(c.id)) << c.id << " without the check";

    // Roots unknown (a recovery pending): a root that is away looks like deleted files.
    const GCStats unknown = run(true, std::nullopt);
    EXPECT_EQ(unknown.stale_index_entries_removed, 0);
    for (const auto& c : cases) EXPECT_TRUE(has_row(c.id)) << c.id << " without roots";

    const GCStats on = run(true, roots());
    // The three are doc_gone, doc_in_gone_dir and doc_under_file.
    EXPECT_EQ(on.stale_index_entries_removed, 3);
    for (const auto& c : cases) EXPECT_EQ(has_row(c.id), c.kept) << c.id;
}

TEST_F(GarbageCollector, RowsOfARootThatCannotBeReachedAreNeverLost) {
    // A second root whose folder is removed from under the collection, as an unmounted disk
    // or a deleted folder looks.
    const fs::path away = fs::canonical(f.dir().path()) / "usb";
    fs::create_directories(away);
    tavvel_test::write_file(away / "kept.md", "# k\n");
    f.add_document("doc_away", (away / "kept.md").string());
    f.add_document("doc_away_old", (away / "old.md").string());
    // At 90 days this row is also old enough for eviction, so it shows that both the missing-file
    // check and the eviction spare paths below an unreachable root.
    age("doc_away_old", "-90 days");
    // The control case: its file is missing too, but its root is reachable, so the row must go.
    f.add_document("doc_home", file("home.md", false));

    tavvel_lib::filesystem::WorkspaceConfig config;
    config.roots = {{root_.string(), true}, {away.string(), true}};
    // The folder has to disappear before classify_roots runs, since the classification depends on
    // what is on disk at that moment.
    fs::remove_all(away);
    const gc::WorkspaceRoots classified = gc::classify_roots(config);
    ASSERT_EQ(classified.reachable, std::vector<fs::path>{root_});
    // The folder can no longer be resolved on disk, yet it must be reported under its configured
    // path, because rows are matched to it by that path.
    ASSERT_EQ(classified.unreachable, std::vector<fs::path>{away});

    const GCStats s = run(true, classified);
    EXPECT_EQ(s.stale_index_entries_removed, 1);  // the reachable root's missing file only
    EXPECT_EQ(s.ephemeral_docs_evicted, 0);
    EXPECT_TRUE(has_row("doc_away"));
    EXPECT_TRUE(has_row("doc_away_old"));
    EXPECT_FALSE(has_row("doc_home"));
}

// A well-formed setting wins; otherwise the table of the default model is used, with a warning if
// a setting was present but malformed. With neither to go by, all vector tables stay, because
// dropping the wrong one would lose its embeddings.
TEST_F(GarbageCollector, TheActiveVectorTableDecidesWhichTablesAreDropped) {
    const struct {
        const char* name;
        const char* setting;  // nullptr: no row
        bool default_model;   // the 1024 model stays the default
        const char* kept;     // tables left afterwards, by name
        bool warned;
    } cases[] = {
        {"setting names 768", "vec_chunks_768", true, "vec_chunks_768", false},
        {"bare prefix", "vec_chunks_", true, "vec_chunks_1024", true},
        {"number and more", "vec_chunks_768_old", true, "vec_chunks_1024", true},
        {"bare word", "chunks", true, "vec_chunks_1024", true},
        {"no setting, default model", nullptr, true, "vec_chunks_1024", false},
        {"neither", nullptr, false, "vec_chunks_1024,vec_chunks_768", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case needs its own database, since a table dropped in one case would be missing in
        // the next.
        IndexFixture g;
        // The second vector table joins the 1024 one that the fixture already has. The ordinary
        // vec_chunks_768_notes table shares the prefix but must survive, even when vec_chunks_768
        // itself is dropped. Any stored setting is cleared so that each case starts without one.
        g.exec(
            "CREATE VIRTUAL TABLE vec_chunks_768 USING vec0(chunk_id INTEGER PRIMARY KEY, "
            "embedding FLOAT[768] distance_metric=cosine);"
            "CREATE TABLE vec_chunks_768_notes (x);"
            "DELETE FROM settings WHERE key = 'active_vec_table';");
        if (c.setting) {
            g.exec(std::string("INSERT INTO settings (key, value) VALUES ('active_vec_table', '") +
                   c.setting + "')");
        }
        if (!c.default_model) g.exec("UPDATE embedding_models SET is_default = 0");
        // The capture has to exist before the collection runs, or the warnings would be missed.
        tavvel_lib::log::Capture capture;
        // The roots are unknown here on purpose: the choice of table does not depend on them.
        auto r = gc::run_gc(g.db(), false, std::nullopt);
        ASSERT_TRUE(r) << r.error().message();
        // The first pattern wants a digit after the prefix; the second shuts out names with a
        // further underscore, such as the notes table and the internal tables that vec0 creates
        // beside its own. The order is by text, so 1024 comes before 768, as in the kept column.
        auto tables = g.db().with_conn([](const Connection& conn) {
            return conn.query_map(
                "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type = "
                "'table' AND name GLOB 'vec_chunks_[0-9]*' AND name NOT GLOB 'vec_chunks_*_*' "
                "ORDER BY name)",
                [](const tavvel_lib::database::Row& row) { return row.get<std::string>(0); });
        });
        ASSERT_TRUE(tables);
        EXPECT_EQ(tables->at(0), c.kept);
        EXPECT_EQ(g.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'vec_chunks_768_notes'"),
                  1);
        // Either message counts as a warning: the first for a malformed setting, the second when
        // there is no setting and no default model.
        const bool warned = capture.contains("GC: invalid active_vec_table value") ||
                            capture.contains("keeping every vector table");
        EXPECT_EQ(warned, c.warned);
        if (c.setting && c.warned) {
            EXPECT_TRUE(capture.contains(std::string("GC: invalid active_vec_table value \"") +
                                         c.setting + "\" — ignoring"));
        }
        // Each case starts with two vector tables. A comma in kept means that both are left and
        // none was dropped; otherwise exactly one was.
        const int64_t dropped = std::string(c.kept).find(',') == std::string::npos ? 1 : 0;
        EXPECT_EQ(r->inactive_vec_tables_dropped, dropped);
    }
}

// The ages of 29 and 31 days sit on both sides of the 30-day limit. A recent access saves an old
// row, and so does lying inside a root. Without roots nobody can tell whether a file path is
// outside, so only virtual rows may go.
TEST_F(GarbageCollector, EvictsUnusedOutsideDocumentsOnlyWhenTheRootsAreKnown) {
    const struct {
        const char* id;
        std::string path;
        const char* age;            // of updated_at and created_at
        const char* last_accessed;  // nullptr: never
        bool evicted_with_roots;
        bool evicted_without_roots;
    } cases[] = {
        {"doc_out_old", "/outside/old.md", "-31 days", nullptr, true, false},
        {"doc_out_touched", "/outside/touched.md", "-31 days", "-1 days", false, false},
        {"doc_out_29", "/outside/recent.md", "-29 days", nullptr, false, false},
        {"doc_in_old", file("in.md"), "-31 days", nullptr, false, false},
        {"doc_virtual_old", "virtual://1-1", "-31 days", nullptr, true, true},
        {"doc_virtual_new", "virtual://1-2", "-1 days", nullptr, false, false},
        {"doc_tavvel_old", "tavvel://x.md", "-31 days", nullptr, false, false},
    };
    for (bool with_roots : {false, true}) {
        SCOPED_TRACE(with_roots ? "with roots" : "without roots");
        // Both passes share one database, so the rows of the first are cleared. Deleting the
        // documents takes their chunks along by cascade, but the vector table has no foreign keys
        // and must be emptied separately.
        f.exec("DELETE FROM vec_chunks_1024; DELETE FROM document_index");
        for (const auto& c : cases) {
            f.add_document(c.id, c.path);
            const int64_t chunk = add_chunk(c.id, c.path);
            f.add_vector(chunk);
            age(c.id, c.age);
            if (c.last_accessed) {
                f.exec(std::string("UPDATE document_index SET last_accessed = datetime('now', '") +
                       c.last_accessed + "') WHERE id = '" + c.id + "'");
            }
        }
        // The file check stays off so that the paths below /outside, which need not exist, can
        // only be removed by eviction.
        const GCStats s = run(false, with_roots ? std::optional(roots()) : std::nullopt);
        int64_t want = 0;
        for (const auto& c : cases) {
            const bool evicted = with_roots ? c.evicted_with_roots : c.evicted_without_roots;
            // A true flag adds one, which gives 1 without roots (doc_virtual_old) and 2 with roots
            // (doc_out_old as well).
            want += evicted;
            EXPECT_EQ(has_row(c.id), !evicted) << c.id;
            EXPECT_EQ(f.count(std::string("SELECT COUNT(*) FROM chunks WHERE document_id = '") +
                              c.id + "'"),
                      evicted ? 0 : 1)
                << c.id;
        }
        EXPECT_EQ(s.ephemeral_docs_evicted, want);
        // Each chunk was given one vector, so equal counts mean that eviction left no vector
        // behind.
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM vec_chunks_1024"),
                  f.count("SELECT COUNT(*) FROM chunks"));
        EXPECT_EQ(f.count("SELECT value FROM indexing_stats WHERE key = 'total_documents'"),
                  f.count("SELECT COUNT(*) FROM document_index"));
    }
}

TEST_F(GarbageCollector, TouchingADocumentKeepsItFromEviction) {
    f.add_document("doc_a", "/outside/a.md");
    f.add_document("doc_b", "/outside/b.md");
    age("doc_a", "-40 days");
    age("doc_b", "-40 days");
    // An empty list must be accepted and change nothing. The next call also names an unknown id,
    // which must not stop doc_a from being touched; the count of 1 below confirms both.
    gc::touch_last_accessed(f.db(), {});
    gc::touch_last_accessed(f.db(), {"doc_a", "doc_missing"});
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM document_index WHERE last_accessed IS NOT NULL"), 1);
    const GCStats s = run(false, roots());
    EXPECT_EQ(s.ephemeral_docs_evicted, 1);
    EXPECT_TRUE(has_row("doc_a"));
    EXPECT_FALSE(has_row("doc_b"));
}

// Adds draft snapshots and staged import folders to the base fixture. The staging tree lives in
// the same temp folder as the database, so the real staging::discard can delete from it.
class VirtualOrphans : public GarbageCollector {
  protected:
    // closed is a date modifier counted from now, and nullptr means that the draft is still open.
    // An empty import_id is stored as NULL, while one made of blanks is stored as it stands.
    void snapshot(const std::string& path, const char* closed, const std::string& import_id) {
        f.exec(
            "INSERT INTO draft_snapshots (virtual_path, title, frontmatter, extension, "
            "target_folder, content, closed_at, import_id) VALUES ('" +
            path + "', 't', '', 'md', '/', 'c', " +
            (closed ? std::string("datetime('now', '") + closed + "')" : "NULL") + ", " +
            (import_id.empty() ? "NULL" : "'" + import_id + "'") + ")");
    }
    fs::path staged(const std::string& id) {
        const fs::path dir = staging::staging_dir(app_data(), id);
        tavvel_test::write_file(dir / "img-0123456789ab.png", "png");
        return dir;
    }
    fs::path app_data() const { return f.dir().path() / "app"; }
    gc::DiscardImport discard() const {
        // The path is copied into the lambda, so the callback does not depend on the fixture
        // object.
        return [app = app_data()](const std::string& id) { return staging::discard(app, id); };
    }
};

// The clean-up has two parts: snapshots closed more than 30 days ago are deleted along with their
// staged folders, and index rows of drafts without an open snapshot are wiped whatever their age.
TEST_F(VirtualOrphans, ExpireClosedSnapshotsWithTheirStagingAndWipeUnneededDraftRows) {
    const std::string old_id = "3f2c1a9e-5b7d-4c1e-8f00-aa11bb22cc33";
    const std::string recent_id = "4a2c1a9e-5b7d-4c1e-8f00-aa11bb22cc33";
    const std::string live_id = "5b2c1a9e-5b7d-4c1e-8f00-aa11bb22cc33";
    const std::string upper_id = "6C2C1A9E-5B7D-4C1E-8F00-AA11BB22CC33";
    const std::string nil_id = "00000000-0000-0000-0000-000000000000";
    snapshot("virtual://old", "-31 days", old_id);
    snapshot("virtual://recent", "-29 days", recent_id);
    snapshot("virtual://live", nullptr, live_id);
    // The id is stored in capitals with blanks around it, while its folder below is staged in
    // lower case, so the clean-up has to normalise the id to find it.
    snapshot("virtual://upper", "-40 days", " " + upper_id + " ");
    snapshot("virtual://nil", "-40 days", nil_id);
    // This id is not a UUID but a path leading upwards. The snapshot may expire, but the id must
    // not be turned into a folder to delete; the victim file shows whether that holds.
    snapshot("virtual://escape", "-40 days", "../../victim");
    const fs::path old_dir = staged(old_id), recent_dir = staged(recent_id),
                   live_dir = staged(live_id),
                   upper_dir = staged("6c2c1a9e-5b7d-4c1e-8f00-aa11bb22cc33"),
                   nil_dir = staged(nil_id);
    tavvel_test::write_file(f.dir().path() / "victim/keep.txt", "mine");

    // Draft rows: one per snapshot state, and one with no snapshot at all.
    for (const char* path :
         {"virtual://old", "virtual://recent", "virtual://live", "virtual://vanished"}) {
        const std::string id = std::string("doc_") + (path + 10);
        f.add_document(id, path);
        f.add_vector(add_chunk(id, path));
    }
    EXPECT_EQ(gc::referenced_import_ids(f.db()).count(live_id), 1u);

    auto wiped = gc::gc_virtual_orphans(f.db(), discard());
    ASSERT_TRUE(wiped) << wiped.error().message();
    // The result counts wiped index rows, not expired snapshots: four snapshots go (old, upper,
    // nil and escape), yet only three rows do. The snapshot of recent is kept, but being closed it
    // no longer protects its row.
    EXPECT_EQ(*wiped, 3);  // old (now gone), recent (closed), vanished

    auto paths = tavvel_test::db::sqlite_cli_json(
        f.dir() / "tavvel.db", "SELECT virtual_path FROM draft_snapshots ORDER BY virtual_path");
    EXPECT_EQ(paths, (tavvel_lib::Json{{{"virtual_path", "virtual://live"}},
                                       {{"virtual_path", "virtual://recent"}}}));
    EXPECT_FALSE(fs::exists(old_dir));
    EXPECT_FALSE(fs::exists(upper_dir));  // trimmed and read as a UUID
    EXPECT_TRUE(fs::exists(recent_dir));
    EXPECT_TRUE(fs::exists(live_dir));
    // The nil snapshot has expired like the others, but its all-zero id is not accepted for
    // discarding, so the folder stays.
    EXPECT_TRUE(fs::exists(nil_dir));
    EXPECT_EQ(tavvel_test::read_file(f.dir().path() / "victim/keep.txt"), "mine");

    EXPECT_TRUE(has_row("doc_live"));
    for (const char* id : {"doc_old", "doc_recent", "doc_vanished"})
        EXPECT_FALSE(has_row(id)) << id;
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks"), 1);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM vec_chunks_1024"), 1);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunk_embeddings"), 1);
    EXPECT_EQ(f.count("SELECT value FROM indexing_stats WHERE key = 'total_documents'"), 1);

    // A live draft's row idle for 30 days is still the collection's to evict.
    age("doc_live", "-31 days");
    // Age plays no part here: the snapshot is still open, so the row is kept. The collection after
    // it goes by age alone and needs no roots for a virtual path.
    EXPECT_EQ(*gc::gc_virtual_orphans(f.db(), discard()), 0);
    EXPECT_TRUE(has_row("doc_live"));
    EXPECT_EQ(run(false, std::nullopt).ephemeral_docs_evicted, 1);
    EXPECT_FALSE(has_row("doc_live"));
}

// The set holds each stored id exactly as written, plus the lower-case form when it reads as a
// UUID. Three snapshots therefore give four entries. Closed snapshots count too, and blank or
// malformed ids are kept as they are.
TEST_F(VirtualOrphans, ReferencedImportIdsHoldEverySpellingTheFolderMayHave) {
    snapshot("virtual://a", nullptr, "ABCDEF01-5b7d-4c1e-8f00-aa11bb22cc33");
    snapshot("virtual://b", "-90 days", "not-a-uuid");
    snapshot("virtual://c", nullptr, "  ");
    const auto ids = gc::referenced_import_ids(f.db());
    EXPECT_EQ(ids, (std::set<std::string>{"  ", "ABCDEF01-5b7d-4c1e-8f00-aa11bb22cc33",
                                          "abcdef01-5b7d-4c1e-8f00-aa11bb22cc33", "not-a-uuid"}));
}

TEST_F(GarbageCollector, StatisticsAndIntegrityReports) {
    const gc::DbStats empty = gc::get_db_stats(f.db());
    EXPECT_EQ(empty.document_count, 0);
    EXPECT_EQ(empty.chunk_count, 0);
    EXPECT_EQ(empty.embedding_count, 0);
    EXPECT_EQ(empty.message_count, 0);
    // The expected size is worked out independently as page count times page size, read straight
    // from the database file.
    const auto pages = tavvel_test::db::sqlite_cli_json(
        f.dir() / "tavvel.db",
        "SELECT (SELECT page_count FROM pragma_page_count()) * (SELECT page_size FROM "
        "pragma_page_size()) AS size");
    EXPECT_EQ(empty.db_size_bytes, pages[0]["size"].get<int64_t>());
    EXPECT_GT(empty.db_size_bytes, 0);

    f.add_document("doc_p", file("p.md"));
    f.add_document("doc_e", file("e.md"));
    // doc_p keeps its initial status and so counts as pending, while doc_e counts as an error.
    f.exec("UPDATE document_index SET index_status = 'error' WHERE id = 'doc_e'");
    f.add_vector(add_chunk("doc_p", file("p.md")));
    f.exec("INSERT INTO chat_messages (id, document_id, content) VALUES ('m1', 'doc_p', 'hi')");
    const gc::IntegrityReport clean = gc::check_integrity(f.db());
    EXPECT_EQ(clean.pending_indexing, 1);
    EXPECT_EQ(clean.indexing_errors, 1);
    // Pending documents and indexing errors are reported but do not raise has_issues; the orphans
    // added further down do.
    EXPECT_FALSE(clean.has_issues);
    const gc::DbStats filled = gc::get_db_stats(f.db());
    EXPECT_EQ(filled.document_count, 2);
    EXPECT_EQ(filled.chunk_count, 1);
    EXPECT_EQ(filled.embedding_count, 1);
    EXPECT_EQ(filled.message_count, 1);

    // The two rows are unrelated: a chunk without a document, and an embedding for chunk 7777,
    // which does not exist. Each should raise exactly one counter.
    without_keys(
        "INSERT INTO chunks (document_id, chunk_index, content, content_hash) VALUES ('gone', "
        "0, 'c', 'h');"
        "INSERT INTO chunk_embeddings (chunk_id, model_id, vec_table) VALUES (7777, 1, 'x')");
    const gc::IntegrityReport broken = gc::check_integrity(f.db());
    EXPECT_EQ(broken.orphaned_chunks, 1);
    EXPECT_EQ(broken.orphaned_embeddings, 1);
    EXPECT_TRUE(broken.has_issues);
    // Comparing the whole object fixes the camel-case key names and also fails if a field is added
    // or left out.
    EXPECT_EQ(tavvel_lib::Json(broken), (tavvel_lib::Json{{"orphanedChunks", 1},
                                                          {"orphanedEmbeddings", 1},
                                                          {"pendingIndexing", 1},
                                                          {"indexingErrors", 1},
                                                          {"hasIssues", true}}));
}

}  // namespace
