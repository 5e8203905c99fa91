// One transaction around one operation: what a successful operation wrote stays, nothing a
// failed one wrote does, the operation's own error comes back, and a transaction inside
// another is refused without touching the outer one.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "database/database.hpp"
#include "database/in_transaction.hpp"
#include "support/database_support.hpp"

namespace {

using namespace tavvel_lib;
using namespace tavvel_lib::database;
using tavvel_test::db::TempDir;

// Runs operations through in_transaction on a newly made database and counts the rows of t
// afterwards to see what was kept. The table of cases covers success, returned errors, a failing
// statement, an exception and a refused commit, under two locking behaviors. The other tests cover
// a returned value and a nested call. Cases share one connection handle, so each starts by
// emptying t.
class InTransaction : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = tavvel_test::db::open_database(dir_ / "tx.db");
        ASSERT_TRUE(db_->with_conn([](const Connection& c) {
            return c.execute_batch(
                "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                "CREATE TABLE t (v TEXT, parent INTEGER REFERENCES parent(id));");
        }));
    }
    // A failed count comes back as -1, which equals no real row count, so the caller's comparison
    // fails as well.
    int64_t rows() {
        auto n = db_->with_conn(
            [](const Connection& c) { return c.query_value<int64_t>("SELECT COUNT(*) FROM t"); });
        EXPECT_TRUE(n) << n.error().message();
        return n ? *n : -1;
    }

    // Declared before db_, so it is destroyed after it: the handle is let go while the directory
    // object still exists.
    TempDir dir_;
    std::shared_ptr<Database> db_;
};

struct Case {
    const char* label;
    std::function<Status(Connection&)> op;
    const char* error;  // nullptr: the operation succeeds
    int64_t rows_after;
};

TEST_F(InTransaction, KeepsWhatASuccessWroteAndNothingOfAFailure) {
    const Case cases[] = {
        {"success commits",
         [](Connection& c) -> Status {
             TRY(c.execute("INSERT INTO t (v) VALUES ('a')"));
             TRY(c.execute("INSERT INTO t (v) VALUES ('b')"));
             return ok();
         },
         nullptr, 2},
        {"an error after a write rolls the write back",
         [](Connection& c) -> Status {
             TRY(c.execute("INSERT INTO t (v) VALUES ('a')"));
             return fail("The second step failed.");
         },
         "The second step failed.", 0},
        {"a failing statement rolls the earlier ones back",
         [](Connection& c) -> Status {
             TRY(c.execute("INSERT INTO t (v) VALUES ('a')"));
             // The first insert has already run when SQLite rejects this one, so zero rows
             // afterwards proves a rollback and not just a refused statement.
             TRY(c.execute("INSERT INTO no_such_table (v) VALUES ('b')"));
             return ok();
         },
         "no such table: no_such_table", 0},
        {"an exception becomes an error and rolls back",
         [](Connection& c) -> Status {
             TRY(c.execute("INSERT INTO t (v) VALUES ('a')"));
             // Nothing in the loop below catches, so in_transaction itself has to turn this into a
             // Status, with its own prefix before the exception's text.
             throw std::runtime_error("boom");
         },
         "The database operation failed unexpectedly: boom", 0},
        // The operation succeeds, the commit is refused: the deferred key check fails.
        {"a refused commit gives its error and keeps nothing",
         [](Connection& c) -> Status {
             TRY(c.execute_batch("PRAGMA defer_foreign_keys = 1"));
             TRY(c.execute("INSERT INTO t (v, parent) VALUES ('a', 99)"));
             return ok();
         },
         "FOREIGN KEY constraint failed", 0},
    };
    // Deferred takes the write lock at the first write, Immediate at the start; the outcome must
    // be the same for both.
    for (const auto& behavior :
         {Transaction::Behavior::Deferred, Transaction::Behavior::Immediate}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.label);
            // rows_after is an absolute count, so rows kept by the previous case have to go first.
            ASSERT_TRUE(db_->with_conn(
                [](const Connection& conn) { return conn.execute_batch("DELETE FROM t"); }));
            const Status out = in_transaction(*db_, behavior, c.op);
            if (c.error) {
                ASSERT_FALSE(out);
                // A substring is enough here, because the full message may carry context around
                // the expected text.
                EXPECT_NE(out.error().full_message().find(c.error), std::string::npos)
                    << out.error().full_message();
            } else {
                EXPECT_TRUE(out) << out.error().full_message();
            }
            EXPECT_EQ(rows(), c.rows_after);
            // The connection is never left inside a transaction.
            EXPECT_TRUE(db_->with_conn_mut([](Connection& conn) -> Status {
                // A transaction left open would also make the next case fail as a nested one,
                // hiding which case caused it.
                if (conn.in_transaction()) return fail("still inside a transaction");
                return ok();
            }));
        }
    }
}

TEST_F(InTransaction, GivesTheOperationsValueBack) {
    // The count runs inside the transaction and sees its own uncommitted insert; rows() below
    // confirms that the row was also committed.
    auto n = in_transaction(*db_, [](Connection& c) -> Result<int64_t> {
        TRY(c.execute("INSERT INTO t (v) VALUES ('a')"));
        return c.query_value<int64_t>("SELECT COUNT(*) FROM t");
    });
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(rows(), 1);
}

// A nested call is refused before its operation runs; the outer transaction goes on and
// decides alone what stays.
TEST_F(InTransaction, RefusesATransactionInsideAnother) {
    for (const bool outer_fails : {false, true}) {
        SCOPED_TRACE(outer_fails ? "outer fails" : "outer succeeds");
        // The round whose outer operation succeeds leaves one row, which would turn the 0 expected
        // from the failing round into 1.
        ASSERT_TRUE(
            db_->with_conn([](const Connection& c) { return c.execute_batch("DELETE FROM t"); }));
        bool inner_ran = false;
        // Starts as success, so the ASSERT_FALSE below also catches a nested call that was not
        // reached.
        Status inner = ok();
        const Status outer = in_transaction(*db_, [&](Connection& c) -> Status {
            TRY(c.execute("INSERT INTO t (v) VALUES ('outer')"));
            // The refusal is stored and not passed on with TRY, which would end the outer
            // operation and roll it back for the wrong reason.
            inner = in_transaction(c, [&](Connection& nested) -> Status {
                inner_ran = true;
                TRY(nested.execute("INSERT INTO t (v) VALUES ('inner')"));
                return ok();
            });
            // A refusal that rolled back or committed would leave the connection outside any
            // transaction here.
            if (!c.in_transaction()) return fail("the refusal ended the outer transaction");
            if (outer_fails) return fail("The outer operation failed.");
            return ok();
        });
        ASSERT_FALSE(inner);
        EXPECT_NE(inner.error().message().find("already open"), std::string::npos)
            << inner.error().message();
        EXPECT_FALSE(inner_ran);
        EXPECT_EQ(bool(outer), !outer_fails) << (outer ? "" : outer.error().message());
        // The inner insert would show as 2 rows; 1 or 0 depends on the outer result alone.
        EXPECT_EQ(rows(), outer_fails ? 0 : 1);
    }
}

}  // namespace
