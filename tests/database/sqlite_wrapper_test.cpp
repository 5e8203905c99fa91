// The SQLite layer: bound values keep their type, strict column reads, SQLite's messages,
// and transactions that cannot outlive their scope.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <optional>
#include <stdexcept>

#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "support/database_support.hpp"

namespace {

using namespace tavvel_lib;
using namespace tavvel_lib::database;
using tavvel_test::db::TempDir;

// The column v has no declared type, so SQLite applies no affinity conversion and stores each
// value as it was bound. The binding tests rely on this: with a TEXT column, 42 would come back as
// text. The checks are EXPECT because gtest's ASSERT macros need a function returning void.
Connection scratch(const TempDir& dir) {
    auto conn = Connection::open(dir / "scratch.db");
    EXPECT_TRUE(conn) << conn.error().message();
    EXPECT_TRUE(conn->execute_batch("CREATE TABLE t (v)"));
    return std::move(*conn);
}

// One binding to try: bind fills parameter 1, then the stored row is compared with both strings.
// typeof shows the storage class and quote renders the value as an SQL literal, so a right type
// with a wrong value still fails.
struct BindCase {
    const char* label;
    std::function<Status(Statement&)> bind;
    const char* storage;  // typeof(v)
    const char* text;     // quote(v)
};

TEST(SqliteBinding, ValuesKeepTheirStorageClass) {
    const std::vector<uint8_t> bytes = {0x00, 0xff, 0x10};
    // An empty vector may have a null data pointer, and sqlite3_bind_blob stores SQL NULL when
    // given one. The last case therefore needs the layer to keep "empty" apart from "null"; the
    // default string_view, whose pointer is null, asks the same for text.
    const std::vector<uint8_t> no_bytes;
    // The int64 case is -(2^53 + 1), which a double cannot hold: a detour through floating point
    // would store -9007199254740992. quote doubles an inner apostrophe, hence it''s in the text
    // case.
    const BindCase cases[] = {
        {"int64", [](Statement& s) { return s.bind(1, int64_t{-9007199254740993}); }, "integer",
         "-9007199254740993"},
        {"int", [](Statement& s) { return s.bind(1, 42); }, "integer", "42"},
        {"bool", [](Statement& s) { return s.bind(1, true); }, "integer", "1"},
        {"double", [](Statement& s) { return s.bind(1, 0.25); }, "real", "0.25"},
        {"text", [](Statement& s) { return s.bind(1, std::string("it's")); }, "text", "'it''s'"},
        {"empty text stays text", [](Statement& s) { return s.bind(1, std::string_view()); },
         "text", "''"},
        {"null", [](Statement& s) { return s.bind(1, nullptr); }, "null", "NULL"},
        {"empty optional", [](Statement& s) { return s.bind(1, std::optional<std::string>()); },
         "null", "NULL"},
        {"full optional", [](Statement& s) { return s.bind(1, std::optional<int>(7)); }, "integer",
         "7"},
        {"blob", [&](Statement& s) { return s.bind(1, BlobView(bytes)); }, "blob", "X'00FF10'"},
        {"empty blob stays blob", [&](Statement& s) { return s.bind(1, BlobView(no_bytes)); },
         "blob", "X''"},
    };
    TempDir dir;
    auto conn = scratch(dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Emptying the table leaves just this case's row for the two SELECTs, which have no WHERE
        // clause.
        ASSERT_TRUE(conn.execute_batch("DELETE FROM t"));
        auto stmt = conn.prepare("INSERT INTO t (v) VALUES (?1)");
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(c.bind(*stmt));
        ASSERT_TRUE(stmt->execute());
        EXPECT_EQ(*conn.query_value<std::string>("SELECT typeof(v) FROM t"), c.storage);
        EXPECT_EQ(*conn.query_value<std::string>("SELECT quote(v) FROM t"), c.text);
    }
}

TEST(SqliteBinding, ParameterCountMustMatch) {
    TempDir dir;
    auto conn = scratch(dir);
    // SQLite itself would run a statement with an unbound parameter and treat it as NULL, so a
    // count that is too low has to be refused by the layer, as the second half checks.
    auto r = conn.execute("INSERT INTO t (v) VALUES (?1)", 1, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Wrong number of parameters passed to query. Got 2, needed 1");
    auto none = conn.execute("INSERT INTO t (v) VALUES (?1)");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "Wrong number of parameters passed to query. Got 0, needed 1");
}

TEST(SqliteBinding, BoundTextIsNeverSql) {
    TempDir dir;
    auto conn = scratch(dir);
    // Spliced into the INSERT, this text would close the literal and drop the table. Reading it
    // back unchanged shows both that t still exists and that no character was altered.
    const std::string hostile = "x'); DROP TABLE t; --";
    ASSERT_TRUE(conn.execute("INSERT INTO t (v) VALUES (?1)", hostile));
    EXPECT_EQ(*conn.query_value<std::string>("SELECT v FROM t"), hostile);
}

// The first value of `sql` read as T, as text, or "error: " and the message.
template <class T>
std::string read_as(const Connection& conn, const std::string& sql) {
    auto r = conn.query_value<T>(sql);
    if (!r) return "error: " + r.error().message();
    if constexpr (std::is_same_v<T, std::string>) {
        // The byte count makes an embedded zero byte visible: a value cut at the zero in "a\0b"
        // would report 1 byte instead of 3.
        return *r + " (" + std::to_string(r->size()) + " bytes)";
    } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
        // The first dereference opens the result and the second the optional, so a NULL column is
        // a successful read that prints "none", not an error.
        return *r ? std::to_string(**r) : "none";
    } else {
        // A bool is promoted to int here and prints as 0 or 1; a double prints with six decimals,
        // which is why its expected value is also built with to_string.
        return std::to_string(*r);
    }
}

TEST(SqliteRows, StrictColumnTypes) {
    TempDir dir;
    auto conn = scratch(dir);
    using Reader = std::string (*)(const Connection&, const std::string&);
    // Each row picks the C++ type through its read_as instance. Text '5' is not converted to a
    // number, and 3000000000 is refused for int32_t, whose maximum is 2147483647, rather than
    // wrapped. An integer is accepted as a double, and any nonzero one tried as bool reads as
    // true, so 2 gives "1". Optional admits NULL but is no looser about other types.
    const struct {
        const char* sql;
        Reader read;
        // A std::string rather than a char pointer, because one expected value contains a zero
        // byte and has to be built with an explicit length of 3.
        std::string expected;
    } cases[] = {
        {"SELECT 5 AS v", read_as<int64_t>, "5"},
        {"SELECT NULL AS word_count", read_as<int64_t>,
         "error: Invalid column type Null at index: 0, name: word_count"},
        {"SELECT '5' AS v", read_as<int64_t>,
         "error: Invalid column type Text at index: 0, name: v"},
        {"SELECT 1.5 AS v", read_as<int64_t>,
         "error: Invalid column type Real at index: 0, name: v"},
        {"SELECT 3000000000 AS v", read_as<int32_t>,
         "error: Integer 3000000000 out of range at index 0"},
        {"SELECT -1 AS v", read_as<uint64_t>, "error: Integer -1 out of range at index 0"},
        {"SELECT 7 AS v", read_as<std::string>,
         "error: Invalid column type Integer at index: 0, name: v"},
        {"SELECT X'61' AS v", read_as<std::string>,
         "error: Invalid column type Blob at index: 0, name: v"},
        {"SELECT 'a' || char(0) || 'b' AS v", read_as<std::string>,
         std::string("a\0b", 3) + " (3 bytes)"},
        {"SELECT 2 AS v", read_as<double>, std::to_string(2.0)},
        {"SELECT 0 AS v", read_as<bool>, "0"},
        {"SELECT 2 AS v", read_as<bool>, "1"},
        {"SELECT NULL AS v", read_as<std::optional<int64_t>>, "none"},
        {"SELECT 'x' AS v", read_as<std::optional<int64_t>>,
         "error: Invalid column type Text at index: 0, name: v"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(conn, c.sql), c.expected) << c.sql;
}

TEST(SqliteRows, QueryHelpers) {
    TempDir dir;
    auto conn = scratch(dir);
    // Inserted in descending order, so that the ordered result {1, 3} cannot come from insertion
    // order alone.
    ASSERT_TRUE(conn.execute_batch("INSERT INTO t VALUES (3); INSERT INTO t VALUES (1);"));
    auto none = conn.query_value<int64_t>("SELECT v FROM t WHERE v = 99");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "Query returned no rows");
    auto opt = conn.query_optional<int64_t>("SELECT v FROM t WHERE v = ?1", 99);
    // Two levels are checked: the query succeeded, and the optional inside is empty. The same lack
    // of rows is an error for query_value above.
    ASSERT_TRUE(opt);
    EXPECT_FALSE(opt->has_value());
    auto all = conn.query_map("SELECT v FROM t ORDER BY v",
                              [](const Row& r) { return r.get<int64_t>(0); });
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (std::vector<int64_t>{1, 3}));
    // With no WHERE clause both rows change, 1 to 2 and 3 to 4, and execute reports that number of
    // changed rows.
    auto changed = conn.execute("UPDATE t SET v = v + 1");
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, 2);
}

TEST(SqliteErrors, CarrySqliteMessages) {
    TempDir dir;
    auto conn = scratch(dir);
    // NOT NULL is spelled out because SQLite allows NULL in a primary key that is not INTEGER;
    // without it the NULL insert below would succeed.
    ASSERT_TRUE(conn.execute_batch("CREATE TABLE u (k TEXT PRIMARY KEY NOT NULL)"));
    ASSERT_TRUE(conn.execute("INSERT INTO u VALUES (?1)", "a"));
    // The first four messages are SQLite's own. The last two must come from the layer: SQLite's
    // prepare call compiles just the first statement of a text, and for blank text it succeeds
    // without producing a statement.
    const std::pair<std::string, std::string> cases[] = {
        {"SELEC 1", "near \"SELEC\": syntax error"},
        {"SELECT * FROM missing", "no such table: missing"},
        {"INSERT INTO u VALUES ('a')", "UNIQUE constraint failed: u.k"},
        {"INSERT INTO u VALUES (NULL)", "NOT NULL constraint failed: u.k"},
        {"SELECT 1; SELECT 2", "Multiple statements provided"},
        {"  ", "The SQL text holds no statement."},
    };
    for (const auto& [sql, message] : cases) {
        SCOPED_TRACE(sql);
        auto r = conn.execute(sql);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), message);
    }
    // A failed batch stops at the failing statement.
    auto batch = conn.execute_batch(
        "INSERT INTO u VALUES ('b'); INSERT INTO u VALUES ('a'); "
        "INSERT INTO u VALUES ('c');");
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().message(), "UNIQUE constraint failed: u.k");
    // The rows are 'a' from the setup and 'b' from the batch. No transaction surrounds the batch,
    // so 'b' was already committed when 'a' failed, and 'c' was not reached.
    EXPECT_EQ(*conn.query_value<int64_t>("SELECT COUNT(*) FROM u"), 2);
}

// ---- transactions ----------------------------------------------------------------------------

int64_t count(const Connection& conn) {
    // Reads through the same connection, which also sees its own uncommitted rows. A count proves
    // a rollback or commit only once the transaction has ended.
    return *conn.query_value<int64_t>("SELECT COUNT(*) FROM t");
}

// TRY returns the error from this function, which destroys tx before commit is reached. The first
// insert succeeds, so there is real work to undo when the second one fails.
Status insert_then_fail(Connection& conn) {
    auto tx = TRY(Transaction::begin(conn));
    TRY(conn.execute("INSERT INTO t VALUES (1)"));
    TRY(conn.execute("INSERT INTO missing VALUES (1)"));  // fails: early return
    return tx.commit();
}

TEST(SqliteTransactions, EndWithTheirScope) {
    TempDir dir;
    auto conn = scratch(dir);
    {
        auto tx = Transaction::begin(conn);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (1)"));
        EXPECT_TRUE(conn.in_transaction());
    }  // dropped without commit
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(count(conn), 0);

    auto failed = insert_then_fail(conn);
    ASSERT_FALSE(failed);
    // The caller gets the error of the failing statement; the rollback that follows on the way out
    // does not replace it.
    EXPECT_EQ(failed.error().message(), "no such table: missing");
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(count(conn), 0);

    {
        // The block goes on past commit, so the end of tx's scope is tested too: it must leave the
        // committed row alone, giving the count of 1 below.
        auto tx = Transaction::begin(conn, Transaction::Behavior::Immediate);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (2)"));
        ASSERT_TRUE(tx->commit());
        EXPECT_FALSE(tx->active());
        EXPECT_FALSE(tx->commit());  // a second commit is refused, not silently repeated
    }
    EXPECT_EQ(count(conn), 1);

    {
        auto tx = Transaction::begin(conn);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (3)"));
        ASSERT_TRUE(tx->rollback());
    }
    // Still the row with 2 from the committed block; the row with 3 went with the explicit
    // rollback.
    EXPECT_EQ(count(conn), 1);
}

TEST(SqliteTransactions, NestedBeginIsRefused) {
    TempDir dir;
    auto conn = scratch(dir);
    auto outer = Transaction::begin(conn);
    ASSERT_TRUE(outer);
    // The refused begin must not leave behind anything that rolls back on destruction, since that
    // would end the outer transaction on the shared connection.
    auto inner = Transaction::begin(conn);
    ASSERT_FALSE(inner);
    EXPECT_EQ(inner.error().message(), "cannot start a transaction within a transaction");
    EXPECT_TRUE(conn.in_transaction());  // the outer one is untouched
}

TEST(SqliteTransactions, FailedCommitRollsBack) {
    TempDir dir;
    auto conn = scratch(dir);
    ASSERT_TRUE(conn.execute_batch(
        "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
        "PRAGMA foreign_keys = ON;"));
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn.execute("INSERT INTO child VALUES (5)"));  // checked only at commit
    // SQLite keeps the transaction open when COMMIT fails on a deferred constraint, so commit has
    // to roll back itself. tx is still in scope at the checks below, so its destructor cannot be
    // what closed the transaction.
    auto r = tx->commit();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "FOREIGN KEY constraint failed");
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(*conn.query_value<int64_t>("SELECT COUNT(*) FROM child"), 0);
}

// ---- the handle's guard ------------------------------------------------------------------------

class HandleGuard : public ::testing::Test {
  protected:
    // gtest builds a new fixture for each test, so each starts with its own directory and an empty
    // table t. A failed ASSERT here keeps the test body from running on a null db_.
    void SetUp() override {
        db_ = tavvel_test::db::open_database(dir_ / "tavvel.db");
        ASSERT_TRUE(db_);
        ASSERT_TRUE(db_->with_conn(
            [](const Connection& c) { return c.execute_batch("CREATE TABLE t (v)"); }));
    }
    // Goes through the handle as a separate call, so it counts what is left after the previous
    // with_conn has finished its cleanup.
    int64_t rows() {
        return *db_->with_conn(
            [](const Connection& c) { return c.query_value<int64_t>("SELECT COUNT(*) FROM t"); });
    }
    // Declared before db_ and therefore destroyed after it: the fixture lets go of the database
    // before the directory that holds its file.
    TempDir dir_;
    std::shared_ptr<Database> db_;
};

TEST_F(HandleGuard, RawBeginLeftOpenIsRolledBack) {
    // The transaction is started by plain SQL, so no Transaction object exists to undo it; the
    // handle itself has to notice that it is still open when the callback returns.
    auto r = db_->with_conn([](const Connection& c) -> Status {
        TRY(c.execute_batch("BEGIN; INSERT INTO t VALUES (1);"));
        return ok();  // forgets to commit
    });
    // The callback's success is passed on even though its insert was rolled back.
    EXPECT_TRUE(r);
    EXPECT_EQ(rows(), 0);
    EXPECT_FALSE(
        *db_->with_conn([](const Connection& c) -> Result<bool> { return c.in_transaction(); }));
}

TEST_F(HandleGuard, ExceptionBecomesAnErrorAndRollsBack) {
    auto r = db_->with_conn_mut([](Connection& c) -> Status {
        auto tx = TRY(Transaction::begin(c));
        TRY(c.execute("INSERT INTO t VALUES (1)"));
        // Unwinding destroys tx first, which rolls back the insert; the handle then turns the
        // exception into an error made of its own prefix and the what() text.
        throw std::runtime_error("boom");
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "The database operation failed unexpectedly: boom");
    EXPECT_EQ(rows(), 0);
    // The handle keeps serving after the failure.
    EXPECT_TRUE(db_->with_conn([](const Connection& c) -> Status {
        TRY(c.execute("INSERT INTO t VALUES (2)"));
        return ok();
    }));
    EXPECT_EQ(rows(), 1);
}

TEST_F(HandleGuard, SqliteErrorKeepsTheConnectionUsable) {
    // The count afterwards matters as much as the message: it needs the same handle to accept
    // another call after the failed one.
    auto r = db_->with_conn(
        [](const Connection& c) { return c.query_value<int64_t>("SELECT x FROM nowhere"); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no such table: nowhere");
    EXPECT_EQ(rows(), 0);
}

// A connection opened without options may be shared by threads: SQLite keeps its own
// mutex. Only the database handle, which serialises every use itself, turns it off.
TEST(SqliteConnection, KeepsSqlitesMutexUnlessTheCallerSerialises) {
    TempDir dir;
    auto plain = Connection::open(dir / "plain.db");
    ASSERT_TRUE(plain) << plain.error().message();
    // sqlite3_db_mutex returns null for a connection that is not in serialized mode, so the
    // pointer tells which mode the open call chose.
    EXPECT_NE(sqlite3_db_mutex(plain->handle()), nullptr);

    OpenOptions serialised;
    serialised.no_mutex = true;
    auto own = Connection::open(dir / "own.db", serialised);
    ASSERT_TRUE(own) << own.error().message();
    EXPECT_EQ(sqlite3_db_mutex(own->handle()), nullptr);
}

}  // namespace
