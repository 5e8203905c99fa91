// The query connection is opened read-only, not only put in query-only mode: as the last
// connection to an index in write-ahead-log mode it must leave the log and the database file
// as it found them, for the application's own writer to fold in.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"
#include "tavvels/sql_executor.hpp"

namespace {

using namespace tavvel_lib::tavvels::sql_executor;
namespace fs = std::filesystem;

// An index whose last rows are still in the log: the writer closes without folding it in.
void write_index_with_pending_log(const fs::path& file) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const char* sql =
        "PRAGMA journal_mode = WAL;"
        "CREATE TABLE chunks (id INTEGER PRIMARY KEY, content TEXT);"
        "INSERT INTO chunks (content) VALUES ('first');";
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    ASSERT_EQ(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO chunks (content) VALUES ('second');", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
}

TEST(SqlExecutorReadOnly, TheLastQueryLeavesTheLogAndTheFileUntouched) {
    tavvel_test::TempDir dir("sql-read-only");
    const fs::path file = dir / "index.db";
    write_index_with_pending_log(file);
    const fs::path wal = file.string() + "-wal";
    ASSERT_TRUE(fs::exists(wal));
    const std::string file_before = tavvel_test::read_file(file);
    const std::string wal_before = tavvel_test::read_file(wal);
    ASSERT_FALSE(wal_before.empty());

    auto result = SqlExecutor::execute(file, "SELECT content FROM chunks ORDER BY id", {});
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->rows.size(), 2u);  // the row still in the log is seen
    EXPECT_EQ(result->rows[1][0], "second");

    // A connection that could write would fold the log into the file on close and remove it.
    EXPECT_TRUE(fs::exists(wal));
    EXPECT_TRUE(tavvel_test::read_file(wal) == wal_before) << "the log was changed";
    EXPECT_TRUE(tavvel_test::read_file(file) == file_before) << "the index file was changed";
}

}  // namespace
