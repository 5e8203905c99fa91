// Prepared statements kept by their connection: a kept statement comes back clean, never
// serves two users at once, follows schema changes, and the cache stays bounded.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>

#include "database/sqlite.hpp"
#include "database/statement_cache.hpp"
#include "support/database_support.hpp"

namespace {

using namespace tavvel_lib;
using namespace tavvel_lib::database;
using tavvel_test::db::TempDir;

// Fills table t with the rows 1, 2 and 3, which the later counts and reads rely on. Callers
// declare their TempDir first, so the folder outlives the connection that has a file open in it.
Connection scratch(const TempDir& dir) {
    auto conn = Connection::open(dir / "scratch.db");
    EXPECT_TRUE(conn) << conn.error().message();
    EXPECT_TRUE(conn->execute_batch("CREATE TABLE t (v); INSERT INTO t VALUES (1), (2), (3)"));
    return std::move(*conn);
}

// Statements SQLite holds for the connection, kept ones included.
int open_statements(const Connection& conn) {
    int n = 0;
    // A null second argument asks SQLite for the first statement, and each one found leads to the
    // next. The count covers statements in use as well as idle ones.
    for (sqlite3_stmt* s = sqlite3_next_stmt(conn.handle(), nullptr); s;
         s = sqlite3_next_stmt(conn.handle(), s)) {
        ++n;
    }
    return n;
}

TEST(StatementCache, AKeptStatementIsReusedWithNoBindingAndNoReadLeft) {
    TempDir dir;
    auto conn = scratch(dir);
    {
        auto stmt = conn.prepare("SELECT ?1, v FROM t");
        ASSERT_TRUE(stmt);
        // Binds a value other than NULL, so that a binding left over would show up in the second
        // block.
        ASSERT_TRUE(stmt->bind(1, 5));
        ASSERT_TRUE(*stmt->step());  // left in the middle of its rows
    }
    EXPECT_EQ(open_statements(conn), 1);
    // A statement still reading would lock the table against its drop below.
    {
        auto again = conn.prepare("SELECT ?1, v FROM t");
        ASSERT_TRUE(again);
        // A fresh compile next to the kept statement would make this 2.
        EXPECT_EQ(open_statements(conn), 1) << "the kept statement was not taken";
        ASSERT_TRUE(*again->step());
        // SQLite reads a parameter that was never bound as NULL, while a leftover binding would
        // give 5.
        EXPECT_TRUE(again->row().is_null(0)) << "the last user's binding is still there";
    }
    auto dropped = conn.execute_batch("DROP TABLE t");
    EXPECT_TRUE(dropped) << dropped.error().message();
}

TEST(StatementCache, TwoLiveStatementsOfOneTextAreTwoStatements) {
    TempDir dir;
    auto conn = scratch(dir);
    const std::string sql = "SELECT v FROM t ORDER BY v";
    auto outer = conn.prepare(sql);
    ASSERT_TRUE(outer);
    int pairs = 0;
    while (*outer->step()) {
        // The outer statement is in the middle of its rows here. Sharing it would let the inner
        // loop run it to its end, so a second one is needed: 3 outer rows times 3 inner rows give
        // 9.
        auto inner = conn.prepare(sql);
        ASSERT_TRUE(inner);
        while (*inner->step()) ++pairs;
    }
    EXPECT_EQ(pairs, 9);
}

TEST(StatementCache, AKeptStatementSeesTheSchemaAsItIsNow) {
    TempDir dir;
    auto conn = scratch(dir);
    {
        auto stmt = conn.prepare("SELECT * FROM t");
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(*stmt->step());
        EXPECT_EQ(stmt->row().column_count(), 1);
    }
    ASSERT_TRUE(conn.execute_batch("ALTER TABLE t ADD COLUMN w DEFAULT 'x'"));
    auto stmt = conn.prepare("SELECT * FROM t");
    ASSERT_TRUE(stmt);
    // Step comes before the column count because SQLite recompiles an outdated statement when it
    // is stepped, not when it is picked up again.
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(stmt->row().column_count(), 2);
    EXPECT_EQ(*stmt->row().get<std::string>(1), "x");
}

TEST(StatementCache, TheCacheIsBoundedAndKeepsOnlyWholeStatements) {
    TempDir dir;
    auto conn = scratch(dir);
    // Each round has its own text, so none can reuse an earlier statement, and each goes idle at
    // the end of its round. The exact count below needs at least as many rounds as the limit.
    for (int i = 0; i < 200; ++i) {
        auto stmt = conn.prepare("SELECT " + std::to_string(i));
        ASSERT_TRUE(stmt);
    }
    EXPECT_EQ(open_statements(conn), static_cast<int>(StatementCache::kMaxIdleStatements));

    // A new connection starts with no kept statements, so the zero below can only speak for the
    // two refused texts.
    auto fresh = Connection::open(dir / "other.db");
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->prepare("SELECT 1; SELECT 2"));
    EXPECT_FALSE(fresh->prepare("SELECT FROM nowhere"));
    EXPECT_EQ(open_statements(*fresh), 0);
}

TEST(StatementCache, AStatementMayOutliveItsConnection) {
    TempDir dir;
    std::optional<Statement> left;
    {
        auto conn = scratch(dir);
        auto stmt = conn.prepare("SELECT v FROM t");
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(*stmt->step());
        // The statement leaves the block after its first row, and the connection is destroyed
        // without it. The next step must therefore go on to 2, not start again at 1.
        left.emplace(std::move(*stmt));
    }
    ASSERT_TRUE(*left->step());
    EXPECT_EQ(*left->row().get<int64_t>(0), 2);
    left.reset();  // finalized, so SQLite closes the handle now
}

}  // namespace
