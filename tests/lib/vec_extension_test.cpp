// After the program's first start-up step, every new SQLite connection has vec0.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "database/vec_extension.hpp"
#include "support/temp_dir.hpp"

using namespace tavvel_lib;

namespace {

// Checks that registering the vec0 extension once for the process is enough for SQLite connections
// opened later to use it. Db wraps such a connection: it opens the file on construction, runs
// statements and closes on destruction. Registration has to come before a Db is built, and
// prepared statements are finalized before it goes out of scope, since SQLite will not close a
// connection that still has open ones.
struct Db {
    sqlite3* db = nullptr;
    explicit Db(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK); }
    ~Db() { sqlite3_close(db); }
    void exec(const std::string& sql) {
        char* err = nullptr;
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
            << (err ? err : "");
    }
};

TEST(VecExtensionTest, ConnectionsOpenedAfterRegistrationHaveVec0) {
    ASSERT_TRUE(database::register_vec_extension()) << "vec0.so must be beside the test program";
    ASSERT_TRUE(database::register_vec_extension());  // twice is harmless
    tavvel_test::TempDir dir;
    Db db((dir / "t.db").string());

    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.db, "SELECT vec_version()", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // The exact version is expected, so replacing the extension library means changing this text.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "v0.1.6");
    sqlite3_finalize(st);
}

TEST(VecExtensionTest, CosineNearestNeighboursComeInDistanceOrder) {
    ASSERT_TRUE(database::register_vec_extension());
    tavvel_test::TempDir dir;
    Db db((dir / "knn.db").string());
    db.exec("CREATE VIRTUAL TABLE v USING vec0(embedding float[3] distance_metric=cosine)");
    // Rows at growing angles from the query (1,0,0).
    db.exec(
        "INSERT INTO v(rowid, embedding) VALUES "
        "(1, '[0,1,0]'), (2, '[1,0.1,0]'), (3, '[1,1,0]'), (4, '[-1,0,0]'), (5, '[1,0.5,0]')");
    sqlite3_stmt* st = nullptr;
    // With k = 4, the farthest of the five rows is left out: row 4 points the opposite way, at
    // distance 2.
    ASSERT_EQ(sqlite3_prepare_v2(db.db,
                                 "SELECT rowid, distance FROM v WHERE embedding MATCH ? AND k = 4 "
                                 "ORDER BY distance",
                                 -1, &st, nullptr),
              SQLITE_OK);
    // SQLITE_STATIC lets SQLite use the text without copying it, which is right for a literal that
    // lives as long as the program.
    sqlite3_bind_text(st, 1, "[1,0,0]", -1, SQLITE_STATIC);
    std::vector<int64_t> ids;
    std::vector<double> distances;
    while (sqlite3_step(st) == SQLITE_ROW) {
        ids.push_back(sqlite3_column_int64(st, 0));
        distances.push_back(sqlite3_column_double(st, 1));
    }
    sqlite3_finalize(st);
    // Cosine distance is 1 minus the cosine of the angle: about 0.005 for row 2, 0.106 for row 5,
    // 0.293 for row 3 and 1 for row 1.
    EXPECT_EQ(ids, (std::vector<int64_t>{2, 5, 3, 1}));
    ASSERT_EQ(distances.size(), 4u);
    EXPECT_NEAR(distances[3], 1.0, 1e-6);  // orthogonal
    for (std::size_t i = 1; i < distances.size(); ++i) EXPECT_LE(distances[i - 1], distances[i]);
}

}  // namespace
