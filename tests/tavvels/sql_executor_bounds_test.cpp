// The limits of one tavvel query run against a real database file: the row cap at its edge
// and the run-time bound that stops a statement giving no rows at all.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "database/sqlite.hpp"
#include "support/temp_dir.hpp"
#include "tavvels/sql_executor.hpp"

namespace {

using namespace tavvel_lib::tavvels::sql_executor;
namespace fs = std::filesystem;

// The queries below read no table, so any database file serves.
void write_empty_index(const fs::path& file) {
    tavvel_lib::database::OpenOptions options;
    options.create = true;
    auto conn = tavvel_lib::database::Connection::open(file, options);
    ASSERT_TRUE(conn) << conn.error().message();
    auto made = conn->execute_batch("CREATE TABLE chunks (id INTEGER PRIMARY KEY, content TEXT);");
    ASSERT_TRUE(made) << made.error().message();
}

std::string counting_to(std::size_t n) {
    return "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < " +
           std::to_string(n) + ") SELECT n FROM r";
}

TEST(SqlExecutorBounds, TheRowCapIsExact) {
    tavvel_test::TempDir dir("sql-bounds");
    const fs::path file = dir / "index.db";
    write_empty_index(file);
    const struct {
        std::size_t rows;
        bool accepted;
    } cases[] = {
        {kMaxRows - 1, true},
        {kMaxRows, true},
        {kMaxRows + 1, false},
        {2 * kMaxRows, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        auto result = SqlExecutor::execute(file, counting_to(c.rows), {});
        if (c.accepted) {
            ASSERT_TRUE(result) << result.error().message();
            ASSERT_EQ(result->rows.size(), c.rows);
            EXPECT_EQ(result->rows.front()[0], 1);
            EXPECT_EQ(result->rows.back()[0], static_cast<int64_t>(c.rows));
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), SqlError::Kind::TooManyRows);
            EXPECT_EQ(result.error().message(),
                      "The query returned more than 10000 rows. Add a LIMIT or narrow the query.");
        }
    }
}

// A runaway statement that never yields a row is ended by the clock, not by the row cap.
TEST(SqlExecutorBounds, ARunawayStatementEndsWithTheTimeOutSentence) {
    tavvel_test::TempDir dir("sql-bounds");
    const fs::path file = dir / "index.db";
    write_empty_index(file);

    struct Outcome {
        SqlOutcome<SqlResult> result = tl::unexpected(SqlError::database("not run"));
        std::chrono::steady_clock::duration took{};
    };
    // The run owns its state, so a run that never ends fails the test instead of hanging it.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto finished = promise->get_future();
    std::thread([promise, file] {
        const auto start = std::chrono::steady_clock::now();
        Outcome out;
        out.result = SqlExecutor::execute(
            file,
            "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT max(n) FROM r",
            {});
        out.took = std::chrono::steady_clock::now() - start;
        promise->set_value(std::move(out));
    }).detach();

    ASSERT_EQ(finished.wait_for(kMaxRunTime * 24), std::future_status::ready)
        << "the runaway statement was not stopped";
    const Outcome out = finished.get();
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().kind(), SqlError::Kind::TooSlow);
    EXPECT_EQ(out.result.error().message(), "The query ran longer than 5 seconds and was stopped.");
    EXPECT_GE(out.took, kMaxRunTime);
}

}  // namespace
