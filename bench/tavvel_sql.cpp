// An SQL tavvel's query over 200,000 stored chunks that gives 1,000 rows: the runner (text
// checks, parameter rewrite, its own read-only connection with the authorizer and the limits,
// every value read into the result) beside the same statement prepared once and stepped bare
// on the C API over a plain connection to the same file, reading the same columns: the floor
// any runner over that table can reach. Prints the ratio (goal: at most 1.3).

#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "database/database.hpp"
#include "tavvels/sql_executor.hpp"

namespace {

namespace fs = std::filesystem;
namespace sql = tavvel_lib::tavvels::sql_executor;
using tavvel_lib::database::Connection;

// Token counts run from 1 to kChunks, so `token_count % 200 = 7` picks 7, 207 and so on up to
// 199,807: 200,000 / 200 = 1,000 rows. kRows has to follow when this number or the divisor in the
// queries changes, as both benchmarks stop on any other count.
constexpr int kChunks = 200'000;
constexpr int kDocuments = 2'000;
constexpr std::size_t kRows = 1'000;

// Every 200th chunk by its token count: a full scan of the table for 1,000 rows.
constexpr const char* kRunnerQuery =
    "SELECT id, document_id, content, token_count FROM chunks "
    "WHERE token_count % 200 = :step ORDER BY id";
// Has to stay the same as kRunnerQuery apart from the parameter, or the ratio compares different
// work. BM_BareStep reads the columns by position, so their order matters too.
constexpr const char* kBareQuery =
    "SELECT id, document_id, content, token_count FROM chunks "
    "WHERE token_count % 200 = ?1 ORDER BY id";

struct Corpus {
    fs::path dir;
    std::shared_ptr<tavvel_lib::database::Database> db;
    sqlite3* raw = nullptr;

    Corpus() {
        const char* tmp = std::getenv("TMPDIR");
        dir = fs::path(tmp && *tmp ? tmp : "/tmp") / fmt::format("tavvel-bench-sql-{}", ::getpid());
        fs::create_directories(dir);
        auto opened = tavvel_lib::database::Database::open(dir / "tavvel.db");
        if (!opened) {
            std::fprintf(stderr, "%s\n", opened.error().message().c_str());
            std::exit(1);
        }
        db = *opened;
        // The recursion stops at kDocuments - 1, which gives the ids doc_0 to doc_1999. Chunk i
        // goes to doc_(i % 2000) at index i / 2000: chunk 4,007 lands in doc_7 at index 2. So each
        // chunk names a document that exists, and no document gets the same index twice. One
        // transaction spares a commit per row.
        const std::string fill = fmt::format(
            "BEGIN;"
            "INSERT INTO document_index (id, file_path, file_name, file_hash, file_modified_at, "
            "title) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
            "SELECT 'doc_' || i, '/w/matter-' || i || '.md', 'matter-' || i || '.md', 'h', "
            "'2024-01-01', 'Matter ' || i FROM n;"
            "INSERT INTO chunks (id, document_id, chunk_index, content, content_hash, "
            "token_count) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
            "i < {1}) SELECT i, 'doc_' || (i % {2}), i / {2}, 'Clause ' || i || ' of the "
            "matter: the parties agree that notice is given in writing within thirty days.', "
            "'h', i FROM n;"
            "COMMIT;",
            kDocuments - 1, kChunks, kDocuments);
        auto filled = db->with_conn(
            [&](const Connection& conn) -> tavvel_lib::Status { return conn.execute_batch(fill); });
        if (!filled) {
            std::fprintf(stderr, "%s\n", filled.error().full_message().c_str());
            std::exit(1);
        }
        // Opened after the fill, as the read-only flag does not let SQLite create the file.
        if (sqlite3_open_v2((dir / "tavvel.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) !=
            SQLITE_OK) {
            std::fprintf(stderr, "the bare connection could not be opened\n");
            std::exit(1);
        }
    }
    ~Corpus() {
        sqlite3_close(raw);
        db.reset();
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Filled at the first call and kept until the program exits. main makes that call before the
// benchmarks, so the fill stays out of the timings.
Corpus& corpus() {
    static Corpus c;
    return c;
}

// Mean times per query for the closing line in main. The library may call a benchmark several
// times with growing iteration counts, and a later call overwrites the value of an earlier one.
double g_runner_ms = 0;
double g_bare_ms = 0;

void BM_Runner(benchmark::State& state) {
    Corpus& c = corpus();
    tavvel_lib::tavvels::types::ExecutionContext context;
    context.variables["step"] = 7;
    const fs::path file = c.dir / "tavvel.db";
    std::size_t runs = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto result = sql::SqlExecutor::execute(file, kRunnerQuery, context);
        if (!result || result->rows.size() != kRows) {
            state.SkipWithError(result ? "wrong row count" : result.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(result);
        ++runs;
    }
    g_runner_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count() /
        double(runs ? runs : 1);
}
BENCHMARK(BM_Runner)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_BareStep(benchmark::State& state) {
    Corpus& c = corpus();
    sqlite3_stmt* stmt = nullptr;
    // Prepared once, before the clock starts, so the floor holds binding, stepping and reading but
    // no SQL parsing.
    if (sqlite3_prepare_v2(c.raw, kBareQuery, -1, &stmt, nullptr) != SQLITE_OK) {
        state.SkipWithError(sqlite3_errmsg(c.raw));
        return;
    }
    std::size_t runs = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // SQLite refuses to bind to a statement that has been stepped and not reset since, so the
        // reset comes first.
        sqlite3_reset(stmt);
        sqlite3_bind_int64(stmt, 1, 7);
        std::size_t rows = 0;
        int64_t sum = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            // Reading the four columns makes SQLite fetch the values the runner has to read as
            // well. The sum and DoNotOptimize keep the compiler from dropping that work.
            sum += sqlite3_column_int64(stmt, 0) + sqlite3_column_int64(stmt, 3);
            sum += sqlite3_column_bytes(stmt, 1) + sqlite3_column_bytes(stmt, 2);
            benchmark::DoNotOptimize(sqlite3_column_text(stmt, 2));
            ++rows;
        }
        if (rows != kRows) {
            state.SkipWithError("wrong row count");
            // Leaves the loop and not the function, so the statement is still finalized below.
            break;
        }
        benchmark::DoNotOptimize(sum);
        ++runs;
    }
    g_bare_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count() /
                double(runs ? runs : 1);
    sqlite3_finalize(stmt);
}
BENCHMARK(BM_BareStep)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    (void)corpus();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The ratio prints as 0 when the bare benchmark did not run, for example because a filter left
    // it out.
    std::printf(
        "a %zu-row query over %d chunks: SQL tavvel runner %.2f ms, bare C API %.2f ms, ratio "
        "%.2f (goal at most 1.30)\n",
        kRows, kChunks, g_runner_ms, g_bare_ms, g_bare_ms > 0 ? g_runner_ms / g_bare_ms : 0);
    return 0;
}
