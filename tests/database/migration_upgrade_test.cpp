// Files written by every older version reach the current schema with their rows intact
// (or moved and dropped exactly as the schema's history says), and a failing script
// leaves the file as it was.

#include <gtest/gtest.h>

#include <set>

#include "database/database.hpp"
#include "database/migrations.hpp"
#include "support/database_support.hpp"
#include "support/document_rows.hpp"
#include "util/log.hpp"

namespace {

using namespace tavvel_lib;
using namespace tavvel_lib::database;
using namespace tavvel_test::db;

// Checks the migration list, then builds files at each older version, fills them with rows of that
// time and opens them with the current code. make_seeded_file and seed write the old file, and
// expect_upgraded_with_rows compares it with a fresh database and with the values each starting
// version should keep. Seeding and checking both branch on the version, so a change to one needs
// the matching change in the other. Further tests cover an upgrade without the vector module, a
// script that fails midway and two single migration steps.
TEST(MigrationList, NumberedWithoutGaps) {
    auto list = migrations::all();
    ASSERT_TRUE(list) << list.error().message();
    // The literal 29 returns below, in the user_version checks and in the range of starting
    // versions; a new migration has to change them together.
    ASSERT_EQ(list->size(), 29u);
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const auto& m = (*list)[i];
        // Index 0 must hold migration 1, so a gap, a repeat or a wrong order shows at the first
        // number that is off.
        EXPECT_EQ(m.number, static_cast<int>(i) + 1);
        EXPECT_FALSE(m.sql.empty()) << m.name;
        names.insert(m.name);
    }
    // A repeated name collapses in the set and makes it smaller than the list.
    EXPECT_EQ(names.size(), 29u);
    EXPECT_EQ(migrations::kSchemaVersion, 29);
}

// Rows that a user of version `v` could have, written with the columns that version had.
void seed(const Connection& c, int v) {
    if (v == 0) return;  // an empty file: nothing to keep
    // The ASSERT returns from this lambda only, so seeding goes on after a failed statement;
    // callers stop on HasFatalFailure instead.
    auto exec = [&](const std::string& sql) {
        auto r = c.execute_batch(sql);
        ASSERT_TRUE(r) << "version " << v << ": " << r.error().message() << "\n" << sql;
    };
    // The value holds SQL text on purpose of the comparison later: it must come through as plain
    // data, semicolon included.
    exec("INSERT INTO settings (key, value) VALUES ('probe_key', 'probe value; DROP TABLE x')");
    exec("INSERT INTO tags (id, name, color) VALUES ('t1', 'urgent', 'red')");
    // Files older than 18 are expected to end with 'false' here. Setting 'true' shows that the
    // upgrade does not reset a value already in the file.
    if (v >= 18)
        exec(
            "UPDATE settings SET value = 'true' WHERE key = "
            "'migration_doc_identity_v1_markers_cleared'");

    if (v < 12) {  // the database-first tables
        // file_path and last_synced_at exist from version 5 on; the column list and the value list
        // below must grow by the same two entries.
        const bool files = v >= 5;
        exec(std::string("INSERT INTO documents (id, title, content, created_at, updated_at") +
             (files ? ", file_path, last_synced_at" : "") +
             ") VALUES ('doc_live', 'Live title', 'live body', '2024-01-02 03:04:05', "
             "'2024-01-03 00:00:00'" +
             (files ? ", '/ws/notes/live.md', '2024-02-02 00:00:00'" : "") + ")");
        // Soft-deleted through deleted_at, so it must be missing from document_index after the
        // upgrade.
        exec(
            "INSERT INTO documents (id, title, content, deleted_at) "
            "VALUES ('doc_gone', 'Gone', 'x', '2024-01-05 00:00:00')");
        // A document without a file_path, used to check the substitute path. It is looked for only
        // from versions 5 to 7, where the upgrade builds the index from this table.
        if (files) {
            exec(
                "INSERT INTO documents (id, title, content, file_hash) "
                "VALUES ('doc_nopath', 'No path', 'y', 'abc')");
        }
        exec(
            "INSERT INTO sections (id, document_id, title, content, section_type) "
            "VALUES ('s1', 'doc_live', 'Heading', 'para', 'heading')");
        exec(
            "INSERT INTO messages (id, document_id, role, content) "
            "VALUES ('msg1', 'doc_live', 'user', 'hello there')");
        exec("INSERT INTO document_tags (document_id, tag_id) VALUES ('doc_live', 't1')");
        if (v >= 2) {
            exec(
                "INSERT INTO embeddings (id, document_id, section_id, embedding) "
                "VALUES ('e1', 'doc_live', 's1', '[0.1]')");
        }
        if (v >= 3 && v < 9) {
            exec("INSERT INTO blocks (id, document_id, content) VALUES ('b1', 'doc_live', 'x')");
        }
        // Names block b1, so it has to come after the insert above; both tables are seeded for
        // versions 5 to 8 together.
        if (v >= 5 && v < 9) {
            exec(
                "INSERT INTO embedding_chunks (id, document_id, block_id, content) "
                "VALUES ('ec1', 'doc_live', 'b1', 'x')");
        }
        if (v >= 5) {
            exec(
                "INSERT INTO file_sync_status (file_path, document_id, file_hash, "
                "file_modified_at) "
                "VALUES ('/ws/notes/live.md', 'doc_live', 'h', 'm')");
            exec("INSERT INTO document_tags_new (document_id, tag) VALUES ('doc_live', 'urgent')");
        }
    }
    // For versions 8 to 11 doc_live stands in documents and in document_index. It is inserted
    // here, before the chunks, jobs and messages that refer to it.
    if (v >= 8) {
        auto r = tavvel_test::rows::insert_row(c, {"doc_live",
                                                   "/ws/notes/live.md",
                                                   "live.md",
                                                   "h",
                                                   "2024-02-02 00:00:00",
                                                   "Live title",
                                                   {{"created_at", "2024-01-02 03:04:05"}}});
        ASSERT_TRUE(r) << "version " << v << ": " << r.error().message();
    }
    if (v >= 7) {
        // Fixed ids (100 here, 500 for the job, 7 for the cost entry) let the checks find exactly
        // these rows after tables are rebuilt.
        exec(
            "INSERT INTO chunks (id, document_id, chunk_index, content, content_hash, "
            "section_path) "
            "VALUES (100, 'doc_live', 0, 'first chunk', 'hash0', 'Live title > Intro')");
        // Before version 22 model 1 is one of the models the upgrade removes, so this row should
        // vanish; from 22 on it should stay.
        exec(
            "INSERT INTO chunk_embeddings (chunk_id, model_id, vec_table) VALUES (100, 1, "
            "'vec_chunks_1024')");
        exec(
            "INSERT INTO indexing_queue (id, document_id, operation, model_id) "
            "VALUES (500, 'doc_live', 'embed', 1)");
        if (v < 12) {  // the chunk of a soft-deleted document has no index row to move to
            exec(
                "INSERT INTO chunks (id, document_id, chunk_index, content, content_hash) "
                "VALUES (101, 'doc_gone', 0, 'orphan', 'hash1')");
        }
    }
    if (v >= 10) {
        // routed_tier appears at version 11. A file of version 10 is written without it and later
        // reads as having no tier.
        exec(std::string(
                 "INSERT INTO request_cost_log (id, document_id, provider, model, input_tokens") +
             (v >= 11 ? ", routed_tier" : "") + ") VALUES (7, 'doc_live', 'cloud', 'm1', 12" +
             (v >= 11 ? ", 'fast'" : "") + ")");
    }
    if (v >= 8 && v < 18) {  // history keyed by path, discarded by the move to document ids
        exec(
            "INSERT OR IGNORE INTO chat_messages (id, file_path, role, content) "
            "VALUES ('old1', '/ws/notes/live.md', 'user', 'old words')");
    }
    if (v >= 18) {
        // The row exists from version 18, its attachments column from 25; for 18 to 24 the upgrade
        // adds the column and the value stays NULL.
        exec(std::string("INSERT INTO chat_messages (id, document_id, content") +
             (v >= 25 ? ", attachments" : "") + ") VALUES ('c1', 'doc_live', 'surviving words'" +
             (v >= 25 ? ", '[]'" : "") + ")");
    }
    if (v >= 20) {
        exec(
            "INSERT INTO acceptances (document_id, document_version, accepted_at, locale, "
            "app_version, os_platform, device_id_hash, acceptance_method) VALUES "
            "('terms', '1.2.0', '2025-01-01T00:00:00Z', 'en', '0.9', 'linux', 'd', 'click')");
    }
    // No WHERE is needed, since doc_live is the only index row in a seeded file of these versions.
    if (v >= 23) exec("UPDATE document_index SET last_accessed = '2025-06-01 00:00:00'");
    if (v >= 28) {
        exec(
            "INSERT INTO tavvel_batch_journal (call_key, answer, created_at) VALUES ('k1', "
            "'{\"content\":\"kept\"}', '2025-07-01 00:00:00')");
    }
    // import_id came with version 26, so drafts from 24 and 25 should end with NULL there.
    if (v >= 24) {
        exec(
            std::string("INSERT INTO draft_snapshots (virtual_path, title, frontmatter, extension, "
                        "target_folder, content") +
            (v >= 26 ? ", import_id" : "") +
            ") VALUES ('virtual://draft-1', 'Draft', '', 'md', '/ws', 'draft text'" +
            (v >= 26 ? ", 'imp1'" : "") + ")");
    }
}

// The file of a user of version `v`, opened through the handle, has the current schema
// and every row the schema's history keeps.
void expect_upgraded_with_rows(const std::shared_ptr<Database>& db, int v) {
    ASSERT_TRUE(db);
    // Three layers are unwrapped: the Result, then whether a row came back, then whether its value
    // is NULL. Keeping "<no row>" apart from "<null>" lets a check tell a lost row from an empty
    // column.
    auto text = [&](const std::string& sql) -> std::string {
        auto r = db->with_conn(
            [&](const Connection& c) { return c.query_optional<std::optional<std::string>>(sql); });
        EXPECT_TRUE(r) << sql << ": " << r.error().message();
        if (!r || !*r) return "<no row>";
        return **r ? ***r : "<null>";
    };
    // An error gives -1, which none of the counts and numbers expected below equal.
    auto number = [&](const std::string& sql) -> int64_t {
        auto r = db->with_conn([&](const Connection& c) { return c.query_value<int64_t>(sql); });
        EXPECT_TRUE(r) << sql << ": " << r.error().message();
        return r ? *r : -1;
    };

    EXPECT_EQ(number("PRAGMA user_version"), 29);
    EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
    // Counts rows whose reference points nowhere; rebuilding tables can leave such rows without
    // any statement failing.
    EXPECT_EQ(number("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);

    // Same structure as a file made fresh.
    TempDir fresh_dir;
    // The reference is made by the current code in this same process, so no schema listing has to
    // be kept here by hand.
    auto fresh = open_database(fresh_dir / "tavvel.db");
    ASSERT_TRUE(fresh);
    auto structure = [](const Database& d) {
        return *d.with_conn([](const Connection& c) -> Result<std::vector<std::string>> {
            return schema_objects(c);
        });
    };
    // Vector tables are not excluded here, unlike in the kill test, so a leftover or missing one
    // shows as a difference.
    EXPECT_EQ(structure(*db), structure(*fresh));

    if (v >= 1) {
        EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'probe_key'"),
                  "probe value; DROP TABLE x");
        EXPECT_EQ(text("SELECT name || '/' || color FROM tags WHERE id = 't1'"), "urgent/red");
    }
    // Every starting version has this row at the end, version 0 included; only the value differs.
    EXPECT_EQ(
        text("SELECT value FROM settings WHERE key = 'migration_doc_identity_v1_markers_cleared'"),
        v >= 18 ? "true" : "false");

    // Documents: the live ones moved into the index, the soft-deleted one did not.
    if (v >= 1) {
        std::string path = v >= 5 ? "/ws/notes/live.md" : "tavvel://legacy/doc_live";
        std::string name = v >= 5 ? "live.md" : "Live title.md";
        EXPECT_EQ(text("SELECT file_path FROM document_index WHERE id = 'doc_live'"), path);
        EXPECT_EQ(text("SELECT file_name FROM document_index WHERE id = 'doc_live'"), name);
        EXPECT_EQ(text("SELECT created_at FROM document_index WHERE id = 'doc_live'"),
                  "2024-01-02 03:04:05");
        // Only for rows the upgrade itself moved; from version 8 seed writes the index row. The
        // time comes from last_synced_at (2024-02-02) where that column exists, otherwise from
        // updated_at (2024-01-03).
        if (v < 8) {
            EXPECT_EQ(text("SELECT file_modified_at FROM document_index WHERE id = 'doc_live'"),
                      v >= 5 ? "2024-02-02 00:00:00" : "2024-01-03 00:00:00");
            EXPECT_EQ(text("SELECT index_status FROM document_index WHERE id = 'doc_live'"),
                      "pending");
        }
        EXPECT_EQ(text("SELECT id FROM document_index WHERE id = 'doc_gone'"), "<no row>");
    }
    // Version 5 and later have the column, but it is NULL here, so the same substitute path is
    // used, and the stored hash abc is kept.
    if (v >= 5 && v < 8) {
        EXPECT_EQ(
            text("SELECT file_path || ' ' || file_name || ' ' || file_hash FROM document_index "
                 "WHERE id = 'doc_nopath'"),
            "tavvel://legacy/doc_nopath No path.md abc");
    }
    // Version 0 has none, versions 5 to 7 have doc_live and doc_nopath, and the rest have doc_live
    // alone.
    EXPECT_EQ(number("SELECT COUNT(*) FROM document_index"),
              v == 0 ? 0 : (v >= 5 && v < 8 ? 2 : 1));
    // Up to version 11 the stored total must match the table after the upgrade. From 12 on it is
    // expected to stay 0 although seed added an index row.
    EXPECT_EQ(number("SELECT value FROM indexing_stats WHERE key = 'total_documents'"),
              v >= 12 ? 0 : number("SELECT COUNT(*) FROM document_index"));

    // Chunks and jobs followed their document; the orphan went; vectors of the old
    // embedding models went with the models.
    EXPECT_EQ(text("SELECT content || ' | ' || section_path FROM chunks WHERE id = 100"),
              v >= 7 ? "first chunk | Live title > Intro" : "<no row>");
    EXPECT_EQ(text("SELECT id FROM chunks WHERE id = 101"), "<no row>");
    // Unlike the document total, this one has to match for every starting version.
    EXPECT_EQ(number("SELECT value FROM indexing_stats WHERE key = 'total_chunks'"),
              number("SELECT COUNT(*) FROM chunks"));
    // Jobs from versions 7 to 21 named a model that is gone, so model_id becomes NULL, shown as
    // 'default'; the job itself is kept. From 22 on model 1 remains.
    EXPECT_EQ(text("SELECT operation || ' ' || COALESCE(model_id, 'default') FROM indexing_queue "
                   "WHERE id = 500"),
              v < 7 ? "<no row>" : (v >= 22 ? "embed 1" : "embed default"));
    EXPECT_EQ(number("SELECT COUNT(*) FROM chunk_embeddings"), v >= 22 ? 1 : 0);
    // The rows are sorted in the subquery because group_concat follows the order in which they
    // arrive.
    EXPECT_EQ(text("SELECT group_concat(id || ':' || name, ',') FROM (SELECT * FROM "
                   "embedding_models ORDER BY id)"),
              "1:bge-m3,2:nomic-embed-text-v1.5");

    // The trailing 0 is user_model_override, which seed does not write, so the value comes from
    // the schema's default.
    EXPECT_EQ(text("SELECT provider || ' ' || model || ' ' || input_tokens || ' ' || "
                   "COALESCE(routed_tier, '-') "
                   "|| ' ' || user_model_override FROM request_cost_log WHERE id = 7"),
              v < 10 ? "<no row>" : (v >= 11 ? "cloud m1 12 fast 0" : "cloud m1 12 - 0"));

    // Chat history keyed by path was discarded; history keyed by document id stays searchable.
    EXPECT_EQ(number("SELECT COUNT(*) FROM chat_messages"), v >= 18 ? 1 : 0);
    // Searching through the full-text table proves that its index holds the message too, which the
    // count above cannot show.
    EXPECT_EQ(
        number("SELECT COUNT(*) FROM chat_messages_fts WHERE chat_messages_fts MATCH 'surviving'"),
        v >= 18 ? 1 : 0);
    // COALESCE prints the same '<null>' the helper would, so a missing row still reads differently
    // as "<no row>".
    EXPECT_EQ(text("SELECT COALESCE(attachments, '<null>') FROM chat_messages WHERE id = 'c1'"),
              v < 18 ? "<no row>" : (v >= 25 ? "[]" : "<null>"));

    EXPECT_EQ(text("SELECT document_version FROM acceptances WHERE document_id = 'terms'"),
              v >= 20 ? "1.2.0" : "<no row>");
    // For versions 1 to 22 the column is not seeded, so the document exists with a NULL time.
    EXPECT_EQ(text("SELECT last_accessed FROM document_index WHERE id = 'doc_live'"),
              v == 0 ? "<no row>" : (v >= 23 ? "2025-06-01 00:00:00" : "<null>"));
    // Reads without a WHERE, since seed writes a single draft; '-' stands for a draft that has no
    // import_id.
    EXPECT_EQ(text("SELECT content || ' ' || COALESCE(import_id, '-') FROM draft_snapshots"),
              v < 24 ? "<no row>" : (v >= 26 ? "draft text imp1" : "draft text -"));
    // A journaled call of a run before the rows were a run's own belongs to no run.
    EXPECT_EQ(text("SELECT '[' || execution_id || '] ' || answer || ' ' || created_at FROM "
                   "tavvel_batch_journal WHERE call_key = 'k1'"),
              v >= 28 ? R"([] {"content":"kept"} 2025-07-01 00:00:00)" : "<no row>");
}

// A file of version `v` holding the rows a user of that version could have.
void make_seeded_file(const fs::path& file, int v) {
    make_file_at_version(file, v);
    auto conn = raw_connection(file);
    // seed chooses columns by v, so a file at another version would fail with confusing SQL errors
    // or miss rows.
    ASSERT_EQ(*migrations::schema_version(conn), v);
    seed(conn, v);
}

// The parameter is the version the file starts from.
class UpgradeFrom : public ::testing::TestWithParam<int> {};

TEST_P(UpgradeFrom, ReachesTheCurrentSchemaWithItsRows) {
    const int v = GetParam();
    TempDir dir;
    const auto file = dir / "tavvel.db";
    make_seeded_file(file, v);
    // A failed ASSERT in the helper returns only from the helper; without this line the upgrade
    // would run on a half-filled file.
    if (HasFatalFailure()) return;
    expect_upgraded_with_rows(open_database(file), v);
}

// Range leaves out its end, so this covers 0 to 28; 29 is already the current version. The cases
// are named v0 to v28.
INSTANTIATE_TEST_SUITE_P(EveryOlderVersion, UpgradeFrom, ::testing::Range(0, 29),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

// Files of the versions that kept their vectors in vec_chunks_768, which migration 22 drops.
// Without sqlite-vec such a file still opens: the drop waits for a start that has the
// module, and every other step of the upgrade happens at once.
class UpgradeWithAVectorTable : public ::testing::TestWithParam<int> {};

// Starts with a vector table in the old file, opens it twice in a process without sqlite-vec, then
// once here with it. The drop has to be remembered in the settings between those starts.
TEST_P(UpgradeWithAVectorTable, OpensWithoutTheModuleAndDropsTheTableLater) {
    const int v = GetParam();
    TempDir dir;
    const auto file = dir / "tavvel.db";
    make_seeded_file(file, v);
    if (HasFatalFailure()) return;
    {
        // This process has the module, as the version that wrote the file had.
        auto conn = raw_connection(file);
        // The length must equal the FLOAT[768] of the column; the row belongs to the seeded chunk
        // 100.
        std::vector<float> vector(768, 0.25f);
        // OR REPLACE, because the settings table may already hold this key.
        ASSERT_TRUE(conn.execute_batch(
            "CREATE VIRTUAL TABLE vec_chunks_768 USING vec0(chunk_id INTEGER PRIMARY KEY, "
            "embedding FLOAT[768] distance_metric=cosine);"
            "INSERT OR REPLACE INTO settings (key, value) VALUES ('active_vec_table', "
            "'vec_chunks_768')"));
        ASSERT_TRUE(conn.execute("INSERT INTO vec_chunks_768 (chunk_id, embedding) VALUES (?1, ?2)",
                                 100, BlobView(vector)));
    }
    // Reads with the command line tool, so looking at a setting does not itself open the file
    // through Database and trigger the pending drop. Output ends in a newline, and a missing row
    // gives an empty string.
    auto setting = [&](const std::string& key) {
        return sqlite_cli(file, {"SELECT value FROM settings WHERE key = '" + key + "'"});
    };

    // Opened twice by a process without the module: upgraded the first time, then as any
    // current file.
    for (int start = 0; start < 2; ++start) {
        // No --vec argument, unlike the child in the kill test, so this process lacks the module.
        auto r = tavvel_test::run_process(tavvel_test::bin_path("database-open"), {file.string()});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "ok\n");
        // The message must appear on the first start and stay away on the second, when the file is
        // already at version 29.
        EXPECT_EQ(r.err.find("cannot be dropped without sqlite-vec") != std::string::npos,
                  start == 0)
            << r.err;
    }
    EXPECT_EQ(sqlite_cli(file, {"PRAGMA user_version"}), "29\n");
    // Holds the name of the table still to be dropped. This is what the later start with the
    // module goes by.
    EXPECT_EQ(setting("deferred_vec_table_drops"), "vec_chunks_768\n");
    // Still the old name, because the table of the new default cannot be made without the module.
    EXPECT_EQ(setting("active_vec_table"), "vec_chunks_768\n");
    // The table is whole, shadow tables and all, not half dropped.
    EXPECT_EQ(sqlite_cli(file, {"SELECT COUNT(*) FROM vec_chunks_768_rowids"}), "1\n");
    // Migration 22 has swapped the models already; only the table drop was put off.
    EXPECT_EQ(sqlite_cli(file, {"SELECT group_concat(name, ',') FROM embedding_models"}),
              "bge-m3,nomic-embed-text-v1.5\n");

    // The first start with the module drops it before making the table of the new default.
    tavvel_lib::log::Capture logs;
    // Opened after the log capture starts, since the drop and the creation are logged during this
    // call.
    auto db = open_database(file);
    EXPECT_TRUE(logs.contains(
        "Dropped the vector table 'vec_chunks_768' left over from an earlier version"));
    EXPECT_TRUE(logs.contains("Vec table 'vec_chunks_1024' created"));
    // An empty value would print a bare newline, so "" means that the row itself is gone and the
    // drop will not be tried again.
    EXPECT_EQ(setting("deferred_vec_table_drops"), "");
    EXPECT_EQ(setting("active_vec_table"), "vec_chunks_1024\n");
    // The trailing % takes in the shadow tables, whose names begin with that of the table.
    EXPECT_EQ(sqlite_cli(file, {"SELECT COUNT(*) FROM sqlite_master WHERE name LIKE "
                                "'vec_chunks_768%'"}),
              "0\n");
    // From here the file must be indistinguishable from one upgraded with the module all along, so
    // the same checks apply.
    expect_upgraded_with_rows(db, v);
}

// 7 is the first version seeded with chunks and 21 the last before migration 22; the others lie
// between.
INSTANTIATE_TEST_SUITE_P(VersionsWithOldVectors, UpgradeWithAVectorTable,
                         ::testing::Values(7, 12, 14, 18, 21),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

TEST(MigrationFailure, LeavesTheFileAtItsVersion) {
    // A table standing in the way of migration 24 makes it fail after 22 and 23 have run
    // inside the same transaction.
    TempDir dir;
    const auto file = dir / "tavvel.db";
    // From 21 the pending scripts begin with 22, so two succeed before the third fails.
    make_file_at_version(file, 21);
    {
        auto conn = raw_connection(file);
        ASSERT_TRUE(
            conn.execute_batch("CREATE TABLE draft_snapshots (x); "
                               "INSERT INTO settings (key, value) VALUES ('k', 'v');"));
    }
    // The temporary connection closes at the end of this statement, before Database::open runs.
    // The snapshot includes the table that stands in the way.
    const auto schema_before = schema_objects(raw_connection(file));
    auto r = Database::open(file);
    ASSERT_FALSE(r);
    // The whole message is compared: it must name the migration's number, its script and SQLite's
    // own reason.
    EXPECT_EQ(r.error().message(),
              "Database migration 24 (024_draft_snapshots.sql) failed: table draft_snapshots "
              "already exists");
    auto conn = raw_connection(file);
    EXPECT_EQ(*migrations::schema_version(conn), 21);
    EXPECT_EQ(schema_objects(conn), schema_before);  // 22 and 23 were undone too
    EXPECT_EQ(*conn.query_value<std::string>("SELECT value FROM settings WHERE key = 'k'"), "v");
    // Equal schemas say nothing about rows. bge-m3 arrives with the model swap of migration 22, so
    // 0 shows that its inserts were undone too.
    EXPECT_EQ(
        *conn.query_value<int64_t>("SELECT COUNT(*) FROM embedding_models WHERE name = 'bge-m3'"),
        0);
}

// Goes from version 2 to 3 only, because a full upgrade removes the blocks again and would leave
// nothing to look at.
TEST(MigrationSteps, SectionsBecomeBlocks) {
    TempDir dir;
    const auto file = dir / "tavvel.db";
    make_file_at_version(file, 2);
    auto conn = raw_connection(file);
    // One section of each type: heading and code keep theirs, while list, paragraph and quote
    // become text. The titles cover a filled, an empty and a NULL one.
    ASSERT_TRUE(conn.execute_batch(
        "INSERT INTO documents (id, title, content) VALUES ('d', 't', 'c');"
        "INSERT INTO sections (id, document_id, title, content, section_type, position) VALUES "
        "('s1', 'd', 'Intro', 'para', 'heading', 0), ('s2', 'd', '', 'code()', 'code', 1), "
        "('s3', 'd', NULL, 'item', 'list', 2), ('s4', 'd', 'P', 'text', 'paragraph', 3), "
        "('s5', 'd', NULL, 'q', 'quote', 4);"
        "INSERT INTO embeddings (id, document_id, section_id, embedding) VALUES ('e1', 'd', 's4', "
        "'[]');"));
    ASSERT_TRUE(migrations::migrate_to(conn, 3));
    // Joining with || gives NULL when any part is NULL, so parent_id needs COALESCE. Sorting by
    // position makes the list comparable.
    auto blocks = conn.query_map(
        "SELECT id || '|' || block_type || '|' || content || '|' || depth || '|' || "
        "COALESCE(parent_id, '-') FROM blocks ORDER BY position",
        [](const Row& r) { return r.get<std::string>(0); });
    ASSERT_TRUE(blocks);
    // A filled title goes before the content with a blank line between, as in "Intro\n\npara"; for
    // s2 and s3, with an empty and a NULL title, the content stands alone.
    EXPECT_EQ(*blocks, (std::vector<std::string>{"s1|heading|Intro\n\npara|0|-",
                                                 "s2|code|code()|0|-", "s3|text|item|0|-",
                                                 "s4|text|P\n\ntext|0|-", "s5|text|q|0|-"}));
    // Blocks take over the ids of their sections, so the embedding of section s4 must now point to
    // block s4.
    EXPECT_EQ(*conn.query_value<std::string>("SELECT block_id FROM embeddings"), "s4");
}

TEST(MigrationFailure, QueueJobsNamingARemovedModelDoNotBlockTheUpgrade) {
    // Jobs keep a plain reference to their model; the model swap must not trip over them.
    TempDir dir;
    const auto file = dir / "tavvel.db";
    make_file_at_version(file, 14);
    {
        auto conn = raw_connection(file);
        // A model added by the user, beside the built-in ones; the swap at 22 removes it as well.
        ASSERT_TRUE(
            conn.execute_batch("INSERT INTO embedding_models (id, name, provider, dimensions) "
                               "VALUES (9, 'cloud-x', 'openai', 1536);"));
        // The document comes first because both jobs name it.
        ASSERT_TRUE(tavvel_test::rows::insert_row(conn, {"d", "/a.md", "a.md", "h", "m", "t"}));
        // One job names the added model 9 and has failed, the other names model 1, so neither the
        // model nor the status may stop the upgrade.
        ASSERT_TRUE(
            conn.execute_batch("INSERT INTO indexing_queue (document_id, operation, model_id, "
                               "status) VALUES ('d', 'embed', 9, 'failed');"
                               "INSERT INTO indexing_queue (document_id, operation, model_id) "
                               "VALUES ('d', 'embed', 1);"));
    }
    auto db = open_database(file);
    ASSERT_TRUE(db);
    // Both jobs are still there with model_id set to NULL; a smaller count would mean that one was
    // deleted or kept its old model.
    EXPECT_EQ(*db->with_conn([](const Connection& c) {
        return c.query_value<int64_t>("SELECT COUNT(*) FROM indexing_queue WHERE model_id IS NULL");
    }),
              2);
}

}  // namespace
