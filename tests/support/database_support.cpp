/*
 * Gives database tests their files, connections and an independent look at the result. Merely
 * linking this code in registers the vector extension before the tests run. Files are then made or
 * opened through the library, while the sqlite3 shell reads them as a separate process. Helpers
 * that must hand back a connection throw on failure, and the others that return a value record a
 * test failure and go on where they can.
 */
#include "support/database_support.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "database/migrations.hpp"
#include "database/vec_extension.hpp"

namespace tavvel_test::db {

using tavvel_lib::Json;
using tavvel_lib::database::Connection;

namespace {

// sqlite-vec is registered once for every connection the test program opens, as start-up
// does before the first database is opened.
class VecEnvironment : public ::testing::Environment {
  public:
    // A failed assertion here would only skip every test of the program, which a test run
    // counts as passed: the program ends instead, saying why.
    void SetUp() override {
        auto r = tavvel_lib::database::register_vec_extension(bin_dir() / "vec0.so");
        if (!r) {
            std::fprintf(stderr, "The vector extension could not be registered: %s\n",
                         r.error().message().c_str());
            std::abort();
        }
    }
};
// The initializer runs before main, which is how the environment gets registered without a call
// from a test program. GoogleTest takes ownership of the object, so it is not deleted here.
[[maybe_unused]] auto* const vec_environment =
    ::testing::AddGlobalTestEnvironment(new VecEnvironment);

}  // namespace

fs::path bin_dir() { return fs::path(TAVVEL_BIN_DIR); }

std::string sqlite3_program() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin";
    std::size_t begin = 0;
    // With "/a:/b" begin is 0, then 3, then 6, which is past the size of 5 and ends the loop. The
    // <= lets a trailing colon count as an empty entry, which means the current folder.
    while (begin <= dirs.size()) {
        std::size_t end = dirs.find(':', begin);
        if (end == std::string::npos) end = dirs.size();
        fs::path candidate = fs::path(dirs.substr(begin, end - begin)) / "sqlite3";
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
        begin = end + 1;
    }
    return "/usr/bin/sqlite3";
}

std::string sqlite_cli(const fs::path& db, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"-readonly", db.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = tavvel_test::run_process(sqlite3_program(), argv);
    EXPECT_EQ(r.exit_code, 0) << "sqlite3 failed on " << db << ": " << r.err;
    return r.out;
}

Json sqlite_cli_json(const fs::path& db, const std::string& sql) {
    auto r = tavvel_test::run_process(sqlite3_program(), {"-readonly", "-json", db.string(), sql});
    EXPECT_EQ(r.exit_code, 0) << "sqlite3 failed: " << sql << ": " << r.err;
    // The shell prints nothing at all for a query without rows, and an empty text is not valid
    // JSON.
    if (r.out.find_first_not_of(" \n") == std::string::npos) return Json::array();
    return Json::parse(r.out);
}

Connection raw_connection(const fs::path& db) {
    auto conn = Connection::open(db);
    if (!conn) throw std::runtime_error(conn.error().message());
    // Foreign keys are a setting of each connection and off by default in SQLite, while the WAL
    // mode stays with the file.
    auto r = conn->execute_batch("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;");
    if (!r) throw std::runtime_error(r.error().message());
    return std::move(*conn);
}

void make_file_at_version(const fs::path& db, int version) {
    auto conn = raw_connection(db);
    auto r = tavvel_lib::database::migrations::migrate_to(conn, version);
    if (!r) throw std::runtime_error(r.error().message());
}

std::shared_ptr<tavvel_lib::database::Database> open_database(const fs::path& db) {
    auto r = tavvel_lib::database::Database::open(db);
    // The message is built only when the check fails, so error() is not asked of a good result.
    // The caller gets null after a failure and must test for it.
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : nullptr;
}

std::vector<std::string> schema_objects(const Connection& conn, bool include_vec_tables) {
    // A true ?1 switches the name filter off. The pattern needs at least one more character after
    // "vec_chunks_"'s stem, so the table vec_chunks itself is listed either way. The order by name
    // makes two lists comparable with ==, and COALESCE keeps a NULL sql from being read as text.
    auto rows = conn.query_map(
        "SELECT type, name, tbl_name, COALESCE(sql, '') FROM sqlite_master "
        "WHERE name NOT LIKE 'sqlite_autoindex%' AND (?1 OR name NOT LIKE 'vec_chunks_%') "
        "ORDER BY name",
        [](const tavvel_lib::database::Row& row) -> tavvel_lib::Result<std::string> {
            return TRY(row.get<std::string>(0)) + " " + TRY(row.get<std::string>(1)) + " " +
                   TRY(row.get<std::string>(2)) + " " + TRY(row.get<std::string>(3));
        },
        include_vec_tables);
    if (!rows) throw std::runtime_error(rows.error().message());
    return *rows;
}

}  // namespace tavvel_test::db
