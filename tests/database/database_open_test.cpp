// Opening tavvel.db: connection settings, the fresh-file state, reopening, the vector
// table, and the files that must be refused without being changed.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "database/migrations.hpp"
#include "support/database_support.hpp"
#include "util/log.hpp"

namespace {

using namespace tavvel_lib;
using namespace tavvel_lib::database;
using namespace tavvel_test::db;

// A failed query is recorded and then answered with an empty value, so the test goes on to its
// other checks. That value may equal an expected 0, but the test has failed by then.
template <class T>
T query(const Database& db, const std::string& sql) {
    auto r = db.with_conn([&](const Connection& c) { return c.query_value<T>(sql); });
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r ? *r : T{};
}

TEST(DatabaseOpen, ConnectionSettings) {
    TempDir dir;
    auto db = open_database(dir / "tavvel.db");
    ASSERT_TRUE(db);
    // Most of these settings belong to a connection, not to the file, so they are asked through
    // the database's own connection; another process would see its own values. A negative cache
    // size counts KiB, here 64000 of them, the map size is 256 MiB and the timeout is in
    // milliseconds.
    const std::pair<const char*, int64_t> pragmas[] = {
        {"PRAGMA synchronous", 1},  // NORMAL
        {"PRAGMA foreign_keys", 1},      {"PRAGMA cache_size", -64000},
        {"PRAGMA temp_store", 2},  // MEMORY
        {"PRAGMA mmap_size", 268435456}, {"PRAGMA busy_timeout", 5000},
    };
    for (const auto& [sql, expected] : pragmas) {
        EXPECT_EQ(query<int64_t>(*db, sql), expected) << sql;
    }
    // Unlike the settings above, the write-ahead mode is stored in the file, so later connections
    // find it as well.
    EXPECT_EQ(query<std::string>(*db, "PRAGMA journal_mode"), "wal");
}

TEST(DatabaseOpen, FreshFile) {
    TempDir dir;
    // Has to exist before the open, because the lines checked at the end of the test are written
    // while the database starts.
    log::Capture logs;
    auto db = open_database(dir / "tavvel.db");
    ASSERT_TRUE(db);

    EXPECT_EQ(query<int64_t>(*db, "PRAGMA user_version"), 29);
    EXPECT_EQ(
        query<int64_t>(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'vec_chunks_1024'"),
        1);
    // The table's name carries the dimension of the default model: bge-m3 has 1024, hence
    // vec_chunks_1024. The setting must name the table that was actually created.
    EXPECT_EQ(db->get_setting_opt("active_vec_table").value(),
              std::optional<std::string>("vec_chunks_1024"));
    EXPECT_EQ(db->get_setting_opt("migration_doc_identity_v1_markers_cleared").value(),
              std::optional<std::string>("false"));
    // Pins the whole table: the two settings read above are the only ones a fresh file holds, so a
    // migration that leaves another row behind fails here.
    EXPECT_EQ(query<int64_t>(*db, "SELECT COUNT(*) FROM settings"), 2);

    // Joins each row into one string so that all its columns are compared at once. In SQL a NULL
    // makes the joined text NULL and group_concat skips it, so a missing value would drop the
    // whole model from the result. The inner ORDER BY gives the rows a fixed order.
    EXPECT_EQ(
        query<std::string>(*db,
                           "SELECT group_concat(id || ':' || name || ':' || provider || ':' || "
                           "dimensions || ':' || is_default || ':' || is_available, ' | ') "
                           "FROM (SELECT * FROM embedding_models ORDER BY id)"),
        "1:bge-m3:llamacpp:1024:1:1 | 2:nomic-embed-text-v1.5:llamacpp:768:0:1");
    EXPECT_EQ(query<std::string>(*db,
                                 "SELECT group_concat(key || '=' || value, ',') FROM "
                                 "(SELECT * FROM indexing_stats ORDER BY key)"),
              "chunked_documents=0,embedded_chunks=0,embedded_documents=0,total_chunks=0,"
              "total_documents=0");

    // The tables of the database-first design are gone, except tags.
    for (const char* legacy :
         {"documents", "sections", "document_tags", "messages", "embeddings", "blocks",
          "document_tags_new", "embedding_chunks", "file_sync_status", "documents_fts",
          "chunks_fts", "document_index_fts"}) {
        // Looks for the name among all schema objects, whatever their type, so an index, trigger
        // or virtual table left under an old name is caught too.
        EXPECT_EQ(
            query<int64_t>(*db, std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") +
                                    legacy + "'"),
            0)
            << legacy;
    }
    EXPECT_EQ(query<int64_t>(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'tags'"), 1);

    EXPECT_TRUE(logs.contains("sqlite-vec available, version: v"));
    EXPECT_TRUE(logs.contains("Creating sqlite-vec virtual table..."));
    EXPECT_TRUE(logs.contains("Vec table 'vec_chunks_1024' created"));
    EXPECT_TRUE(logs.contains("Active vec table: 'vec_chunks_1024'"));
    EXPECT_TRUE(logs.contains("Database integrity verified OK"));
    EXPECT_TRUE(logs.contains("Database initialized at \"" + (dir / "tavvel.db").string() +
                              "\" (vec_enabled: true)"));
}

TEST(DatabaseOpen, SecondOpenChangesNothing) {
    TempDir dir;
    const auto file = dir / "tavvel.db";
    std::vector<std::string> first_schema;
    {
        auto db = open_database(file);
        ASSERT_TRUE(db);
        // The schema is taken while the first database is open; the block then ends and closes it,
        // so the second open below starts from the file alone.
        first_schema = *db->with_conn([](const Connection& c) -> Result<std::vector<std::string>> {
            return schema_objects(c);
        });
    }
    // The last close folded the write-ahead log into the file; a start that finds everything
    // in place writes no frame to it, so it syncs nothing.
    const auto wal = std::filesystem::path(file.string() + "-wal");
    // SQLite removes the log when the last connection closes. If one were still there, its size
    // after the second open would say nothing about what that open wrote.
    ASSERT_FALSE(std::filesystem::exists(wal));
    log::Capture logs;
    auto db = open_database(file);
    ASSERT_TRUE(db);
    std::error_code ec;
    // Measured right after the open, before other queries run. A missing log sets the error code
    // and an empty one has size 0; both mean that nothing was written.
    const auto wal_size = std::filesystem::file_size(wal, ec);
    EXPECT_TRUE(ec || wal_size == 0) << wal_size << " bytes in the log after a second open";
    EXPECT_TRUE(logs.contains("Vec table 'vec_chunks_1024' already exists, skipping creation"));
    // The message for an existing table says "creation", not "created", so this search matches
    // only if some object was really made.
    EXPECT_FALSE(logs.contains("created"));
    EXPECT_FALSE(logs.contains("Database migrated"));
    auto second_schema = *db->with_conn(
        [](const Connection& c) -> Result<std::vector<std::string>> { return schema_objects(c); });
    EXPECT_EQ(second_schema, first_schema);
    EXPECT_EQ(query<int64_t>(*db, "SELECT COUNT(*) FROM embedding_models"), 2);
    EXPECT_EQ(query<int64_t>(*db, "SELECT COUNT(*) FROM settings"), 2);
}

TEST(DatabaseOpen, NoDefaultModelGivesTheFallbackDimension) {
    TempDir dir;
    const auto file = dir / "tavvel.db";
    {
        auto db = open_database(file);
        ASSERT_TRUE(db);
        // With the default mark taken from both models, the next open finds no model to take the
        // dimension from and falls back to 768. The active table setting, which named the 1024
        // table after the first open, has to follow.
        ASSERT_TRUE(db->with_conn([](const Connection& c) {
            return c.execute_batch("UPDATE embedding_models SET is_default = 0");
        }));
    }
    auto db = open_database(file);
    ASSERT_TRUE(db);
    EXPECT_EQ(
        query<int64_t>(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'vec_chunks_768'"), 1);
    EXPECT_EQ(db->get_setting_opt("active_vec_table").value(),
              std::optional<std::string>("vec_chunks_768"));
    // The vector table really is sqlite-vec's, with the 768 dimensions.
    EXPECT_TRUE(db->with_conn([](const Connection& c) -> Status {
        std::vector<float> v(768, 0.5f);
        TRY(c.execute("INSERT INTO vec_chunks_768 (chunk_id, embedding) VALUES (?1, ?2)", 1,
                      BlobView(v)));
        return ok();
    }));
    // The same insert with 1024 values must fail. It uses a new chunk id, 2, so the failure cannot
    // come from a clash with the row stored above, only from the vector.
    auto wrong = db->with_conn([](const Connection& c) -> Status {
        std::vector<float> v(1024, 0.5f);
        TRY(c.execute("INSERT INTO vec_chunks_768 (chunk_id, embedding) VALUES (?1, ?2)", 2,
                      BlobView(v)));
        return ok();
    });
    EXPECT_FALSE(wrong);
}

TEST(DatabaseOpen, SettingRowsReadBack) {
    TempDir dir;
    auto db = open_database(dir / "tavvel.db");
    ASSERT_TRUE(db);
    // A missing key is a successful read of nothing, and a stored empty string is a value. Callers
    // can tell the two apart, so neither may be turned into the other.
    EXPECT_EQ(db->get_setting_opt("never_written").value(), std::nullopt);
    ASSERT_TRUE(db->with_conn([](const Connection& c) {
        return c.execute_batch("INSERT INTO settings (key, value) VALUES ('empty', '')");
    }));
    EXPECT_EQ(db->get_setting_opt("empty").value(), std::optional<std::string>(""));
}

// 30 is the first version past the known 29. The last value is the smallest 32-bit integer,
// written as a subtraction because 2147483648 does not fit an int as a literal. Negative versions
// get the same message as the ones that are too new.
TEST(DatabaseOpen, UnknownSchemaVersionsAreRefusedUntouched) {
    // Above the list, and below zero, which no version writes (the loop over the scripts
    // must never index with it).
    for (int version : {30, 1000, -1, -2147483647 - 1}) {
        TempDir dir;
        const auto file = dir / "tavvel.db";
        {
            auto db = open_database(file);
            ASSERT_TRUE(db);
            ASSERT_TRUE(db->with_conn([&](const Connection& c) {
                return c.execute_batch("PRAGMA user_version = " + std::to_string(version));
            }));
        }
        // Read after the first database has closed, when the log is folded in and the file holds
        // everything. The comparison below then covers the whole content, not just the version.
        const std::string before = read_file(file);
        auto r = Database::open(file);
        ASSERT_FALSE(r) << version;
        EXPECT_EQ(r.error().message(),
                  "The database comes from a newer version of Tavvel (schema version " +
                      std::to_string(version) +
                      "; this version knows up to 29) and was not opened.");
        EXPECT_EQ(read_file(file), before) << version;
        EXPECT_EQ(sqlite_cli(file, {"PRAGMA user_version"}), std::to_string(version) + "\n");
    }
}

// Damages the b-tree page of one index, which the integrity check reports but which opening
// and reading the schema never touch.
void damage_index_page(const fs::path& file, const std::string& index) {
    // SQLite numbers its pages from 1, so page n starts at (n - 1) * page_size: root page 5 with
    // pages of 4096 bytes lies at 16384. The database must be closed before this, or the newest
    // copy of the page could still be in the log.
    auto page_size = std::stoi(sqlite_cli(file, {"PRAGMA page_size"}));
    auto root = std::stoi(
        sqlite_cli(file, {"SELECT rootpage FROM sqlite_master WHERE name = '" + index + "'"}));
    // Opened for reading as well as writing, since opening for output alone would empty the file
    // first. Only the one page is overwritten.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(root - 1) * page_size);
    std::string garbage(static_cast<std::size_t>(page_size), '\x5a');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

TEST(DatabaseOpen, DamagedFileIsRefusedUntouched) {
    TempDir dir;
    const auto file = dir / "tavvel.db";
    {
        auto db = open_database(file);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->with_conn([](const Connection& c) -> Status {
            // Spreads 400 messages over seven documents, doc_0 to doc_6, so the index that is
            // damaged next has real entries that the check will miss.
            for (int i = 0; i < 400; ++i) {
                TRY(c.execute(
                    "INSERT INTO chat_messages (id, document_id, content) VALUES (?1, ?2, ?3)",
                    "m" + std::to_string(i), "doc_" + std::to_string(i % 7),
                    std::string(200, 'a' + i % 26)));
            }
            return ok();
        }));
    }
    damage_index_page(file, "idx_chat_messages_document_created");
    // The outside judge's first report row is what the refusal must carry (the shell
    // exits with SQLite's corruption code after printing it).
    auto judge = tavvel_test::run_process(
        sqlite3_program(), {"-readonly", "-json", file.string(), "PRAGMA integrity_check"});
    // 11 is SQLite's code for a corrupt database. It confirms that the damage took effect before
    // the application's own check is put to the test.
    ASSERT_EQ(judge.exit_code, 11);
    const std::string first_row = Json::parse(judge.out).at(0).at("integrity_check");
    ASSERT_NE(first_row, "ok");
    // Its lines: a heading naming the database, then one problem each.
    std::vector<std::string> lines;
    // Cuts the report at its line breaks. Without a further break, find gives its largest value
    // and min brings it down to the end of the text: "ab\ncd" gives "ab" from 0 to 2 and "cd" from
    // 3 to 5, then pos is 6 and the loop ends. A final line break adds no empty line.
    for (std::size_t pos = 0; pos < first_row.size();) {
        const std::size_t eol = std::min(first_row.find('\n', pos), first_row.size());
        lines.push_back(first_row.substr(pos, eol - pos));
        pos = eol + 1;
    }
    // Besides the heading there must be two problems at least; with only one, the test could not
    // tell an error that carries the first problem from one that carries them all.
    ASSERT_GE(lines.size(), 3u) << first_row;
    ASSERT_EQ(lines[0], "*** in database main ***");
    ASSERT_EQ(lines[1].rfind("Page ", 0), 0u) << first_row;

    const std::string before = read_file(file);
    log::Capture logs;
    auto r = Database::open(file);
    ASSERT_FALSE(r);
    // The error carries just the first problem, without the heading, while the log keeps the
    // complete report.
    EXPECT_EQ(r.error().message(), "Database corrupted: " + lines[1]);
    EXPECT_TRUE(logs.contains("Database integrity check failed: " + first_row));
    EXPECT_EQ(read_file(file), before);
}

TEST(DatabaseOpen, FilesThatAreNoDatabase) {
    TempDir dir;
    {
        const auto file = dir / "garbage.db";
        // 8192 bytes of text are enough for SQLite to read a header and reject it, whereas an
        // empty file would count as a new database.
        std::ofstream(file) << std::string(8192, 'x');
        const std::string before = read_file(file);
        auto r = Database::open(file);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "file is not a database");
        EXPECT_EQ(read_file(file), before);
    }
    {
        // The open creates a missing file but not a missing folder, and SQLite's own message is
        // passed on unchanged.
        auto r = Database::open(dir / "missing-folder" / "tavvel.db");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "unable to open database file");
    }
}

TEST(DatabaseOpen, WithoutTheVectorExtension) {
    // Registration is process-wide, so the open runs in a child that never registers it.
    TempDir dir;
    const auto file = dir / "tavvel.db";
    auto r = tavvel_test::run_process(tavvel_test::bin_path("database-open"), {file.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "ok\n");
    // The child writes its result to standard output and its log to standard error, so the "ok"
    // above can be compared exactly.
    const std::string& log_text = r.err;
    EXPECT_NE(
        log_text.find(
            "sqlite-vec not available: no such function: vec_version. Vector search disabled."),
        std::string::npos)
        << log_text;
    EXPECT_NE(
        log_text.find(
            "Hint: sqlite-vec may require a release build or specific SQLite compilation flags"),
        std::string::npos);
    EXPECT_NE(log_text.find("(vec_enabled: false)"), std::string::npos);

    auto db = open_database(file);  // this process has the extension: now the table appears
    // The file was fully set up without the extension, so this shows that the vector table is
    // checked at each open and not only when a file is created.
    ASSERT_TRUE(db);
    EXPECT_EQ(
        sqlite_cli(file, {"SELECT COUNT(*) FROM sqlite_master WHERE name = 'vec_chunks_1024'"}),
        "1\n");

    // A second file that no process with the extension has opened, inspected from outside: it must
    // hold neither a vector table nor a setting that names one, and still reach version 29.
    TempDir other;
    auto plain = tavvel_test::run_process(tavvel_test::bin_path("database-open"),
                                          {(other / "tavvel.db").string()});
    ASSERT_EQ(plain.exit_code, 0);
    EXPECT_EQ(sqlite_cli(other / "tavvel.db",
                         {"SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'vec_chunks_%'"}),
              "0\n");
    EXPECT_EQ(sqlite_cli(other / "tavvel.db",
                         {"SELECT COUNT(*) FROM settings WHERE key = 'active_vec_table'"}),
              "0\n");
    EXPECT_EQ(sqlite_cli(other / "tavvel.db", {"PRAGMA user_version"}), "29\n");
    // Migration 22 drops a vector table that a fresh file never had: nothing is deferred.
    EXPECT_EQ(sqlite_cli(other / "tavvel.db", {"SELECT COUNT(*) FROM settings WHERE key = "
                                               "'deferred_vec_table_drops'"}),
              "0\n");
}

TEST(DatabaseOpen, ParallelStartsOnOneFileAllSucceed) {
    // Twenty processes wait on one pipe and open the same file the moment it closes: a new
    // file, or one an older version left, which only one of them may upgrade.
    constexpr int kProcesses = 20;
    struct Case {
        // No value stands for a file that does not exist yet; a number is the schema version the
        // file is left at before the processes start.
        std::optional<int> old_version;
        bool vec;
    };
    const std::vector<Case> cases = {{std::nullopt, false},
                                     {std::nullopt, true},
                                     {7, false},
                                     {7, true},
                                     {21, false},
                                     {21, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("version {}, vec {}",
                                 c.old_version ? std::to_string(*c.old_version) : "new", c.vec));
        TempDir dir;
        const auto file = dir / "tavvel.db";
        if (c.old_version) make_file_at_version(file, *c.old_version);
        int gate[2];
        // The children read from the pipe, and nothing is ever written to it: closing the last
        // write end is the signal, which reaches them all at once. Close-on-exec matters, because
        // a child that inherited the write end would hold the pipe open and no process would ever
        // see its end.
        ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
        std::vector<tavvel_test::BackgroundProcess> starts;
        std::vector<std::string> args = {"--after-input", file.string()};
        if (c.vec) args.insert(args.begin(), "--vec");
        for (int i = 0; i < kProcesses; ++i) {
            tavvel_test::BackgroundProcess::Options options;
            options.stdin_fd = gate[0];
            starts.push_back(tavvel_test::BackgroundProcess::start(
                tavvel_test::bin_path("database-open"), args, options));
            ASSERT_TRUE(starts.back().started());
        }
        ::close(gate[0]);
        ::close(gate[1]);
        int failed = 0;
        for (auto& p : starts) {
            // Each process is waited for, even after a failure, so the report shows the output of
            // every one that failed.
            auto r = p.finish(std::chrono::seconds(60));
            if (r.exit_code != 0) {
                ++failed;
                ADD_FAILURE() << r.out;
            }
        }
        EXPECT_EQ(failed, 0);
        // Checked from outside once all have finished. Exactly two models show that the starting
        // rows were not inserted again by a process that lost the race.
        EXPECT_EQ(sqlite_cli(file, {"PRAGMA user_version"}), "29\n");
        EXPECT_EQ(sqlite_cli(file, {"PRAGMA journal_mode"}), "wal\n");
        EXPECT_EQ(sqlite_cli(file, {"SELECT COUNT(*) FROM embedding_models"}), "2\n");
    }
}

}  // namespace

namespace {

// A database in memory cannot use a write-ahead log and reports "memory" instead. That gives a
// warning, not a refusal: the open succeeds and the migrations still run up to version 29.
TEST(DatabaseOpen, InMemoryWarnsAboutTheJournal) {
    tavvel_lib::log::Capture logs;
    auto db = tavvel_lib::database::Database::open(":memory:");
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_TRUE(logs.contains("Expected WAL journal mode, got: memory"));
    EXPECT_EQ(*(*db)->with_conn([](const tavvel_lib::database::Connection& c) {
        return tavvel_lib::database::migrations::schema_version(c);
    }),
              29);
}

}  // namespace
