#pragma once
// Helpers of the database tests: scratch folders, the sqlite3 command-line shell as an
// outside judge, and a raw connection for building files at older schema versions.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace tavvel_test::db {

namespace fs = std::filesystem;

using tavvel_test::read_file;
using tavvel_test::TempDir;

// The sqlite3 command-line shell (found on PATH).
std::string sqlite3_program();

// The sqlite3 shell on `db` with `args` (for example {".schema"}), read-only.
std::string sqlite_cli(const fs::path& db, const std::vector<std::string>& args);
// The rows of one query through `sqlite3 -json`, as an array of objects.
tavvel_lib::Json sqlite_cli_json(const fs::path& db, const std::string& sql);

// A plain connection with foreign keys on, as the handle has them during migrations.
tavvel_lib::database::Connection raw_connection(const fs::path& db);
// A file at schema version `version`: the first `version` migrations applied.
void make_file_at_version(const fs::path& db, int version);

// Opens through the handle and fails the test on error.
std::shared_ptr<tavvel_lib::database::Database> open_database(const fs::path& db);

// (type, name, sql) of every schema object except SQLite's automatic indexes, by name.
std::vector<std::string> schema_objects(const tavvel_lib::database::Connection& conn,
                                        bool include_vec_tables = true);

// build/bin, where the test programs, the tools and vec0.so are.
fs::path bin_dir();

}  // namespace tavvel_test::db
