// Nearest-neighbour latency over 100,000 stored 1024-dimension chunk vectors: `search_chunks`
// (query embedding by an in-process provider, the neighbour query, the distance cut and the
// joined records of 20 hits) beside the bare vec0 query for the same 20 neighbours on a plain
// SQLite connection to the same file: the floor any search over that table can reach. Prints
// the ratio. The vectors lie in 100 clusters, so each query has real hits to join.

#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/database.hpp"
#include "database/vec_extension.hpp"
#include "services/index/chunk_store.hpp"
#include "services/index/vector_search.hpp"
#include "vector_corpus.hpp"

namespace {

namespace fs = std::filesystem;
namespace ep = tavvel_lib::services::embedding_providers;
using tavvel_lib::Result;
using tavvel_lib::database::Connection;

// Divided by 100 below to give 1,000 documents of 100 chunks. With 100 clusters each centre gets
// 1,000 chunks, far more than the 20 neighbours asked for.
constexpr int kChunks = 100'000;
constexpr int kClusters = 100;
constexpr int kQueries = 32;
constexpr std::size_t kLimit = 20;

using tavvel_bench::Vector;

// The query provider: a fixed vector per call, taken in turn from the prepared queries.
class QueryProvider : public ep::EmbeddingProvider {
  public:
    // Keeps a pointer without owning the vector. The queries live in the static Corpus, which
    // outlasts the provider.
    explicit QueryProvider(const Vector* query) : query_(query) {}
    Result<std::vector<Vector>> embed_batch(std::vector<std::string>) override {
        return tavvel_lib::fail("not used here");
    }
    // Ignores the text and returns a copy of the prepared vector, so the embedding step adds next
    // to nothing to the timing.
    Result<Vector> embed(std::string_view) override { return *query_; }

  private:
    const Vector* query_;
};

struct Corpus {
    fs::path dir;
    std::shared_ptr<tavvel_lib::database::Database> db;
    std::vector<Vector> queries;
    sqlite3* raw = nullptr;

    Corpus() {
        const char* tmp = std::getenv("TMPDIR");
        dir = fs::path(tmp && *tmp ? tmp : "/tmp") / fmt::format("tavvel-bench-knn-{}", ::getpid());
        fs::create_directories(dir);
        // Comes before both connections are opened: the fill writes to vec_chunks_1024 and the
        // bare query matches against it, and the extension is loaded nowhere else in this
        // constructor.
        if (auto st =
                tavvel_lib::database::register_vec_extension(fs::path(TAVVEL_BIN_DIR) / "vec0.so");
            !st) {
            std::fprintf(stderr, "%s\n", st.error().message().c_str());
            std::exit(1);
        }
        auto opened = tavvel_lib::database::Database::open(dir / "tavvel.db");
        if (!opened) {
            std::fprintf(stderr, "%s\n", opened.error().message().c_str());
            std::exit(1);
        }
        db = *opened;

        auto filled = tavvel_bench::fill_clustered_corpus(*db, {.documents = kChunks / 100,
                                                                .chunks_per_document = 100,
                                                                .clusters = kClusters,
                                                                .queries = kQueries});
        if (!filled) {
            std::fprintf(stderr, "%s\n", filled.error().full_message().c_str());
            std::exit(1);
        }
        queries = std::move(*filled);
        if (sqlite3_open_v2((dir / "tavvel.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) !=
            SQLITE_OK) {
            std::fprintf(stderr, "the bare connection could not be opened\n");
            std::exit(1);
        }
    }
    ~Corpus() {
        sqlite3_close(raw);
        // Lets go of the database before its directory is removed, as the line above does for the
        // bare connection.
        db.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Built on first use. main calls it before the benchmarks, so writing 100,000 vectors does not
// count as query time.
Corpus& corpus() {
    static Corpus c;
    return c;
}

// Set by the benchmarks for the line main prints, and overwritten when the library calls a
// benchmark again with more iterations.
double g_search_ms = 0;
double g_bare_ms = 0;
std::size_t g_hits = 0;

void BM_SearchChunks(benchmark::State& state) {
    Corpus& c = corpus();
    std::size_t q = 0;
    std::size_t hits = 0, runs = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Takes the 32 queries in turn, so the 33rd call uses the first again and the mean covers
        // several clusters. The pointer stays valid because the list is not changed after the
        // constructor.
        const Vector* query = &c.queries[q++ % c.queries.size()];
        auto response = tavvel_lib::services::search::search_chunks(
            *c.db,
            [query](const auto&) -> Result<std::unique_ptr<ep::EmbeddingProvider>> {
                // Converted to a pointer to the base type explicitly, since the lambda returns it
                // wrapped in a Result.
                return std::unique_ptr<ep::EmbeddingProvider>(
                    std::make_unique<QueryProvider>(query));
            },
            "notice in writing", kLimit);
        // A response without an error still carries a status, and anything but "ok" ends the
        // benchmark, so that no other outcome is timed as a search.
        if (!response || response->status != "ok") {
            state.SkipWithError("search_chunks failed");
            return;
        }
        hits += response->results.size();
        ++runs;
        benchmark::DoNotOptimize(response);
    }
    g_search_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count() /
        double(runs ? runs : 1);
    // Whole-number division rounds down: 1,999 hits over 100 runs give 19, so even one missing hit
    // shows in the printed number.
    g_hits = runs ? hits / runs : 0;
    state.counters["hits"] = double(g_hits);
}
BENCHMARK(BM_SearchChunks)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_BareVec0(benchmark::State& state) {
    Corpus& c = corpus();
    sqlite3_stmt* stmt = nullptr;
    // vec0 takes the number of neighbours from the constraint on k, to which kLimit is bound
    // below, the same limit that search_chunks gets.
    if (sqlite3_prepare_v2(
            c.raw,
            "SELECT chunk_id, distance FROM vec_chunks_1024 WHERE embedding MATCH ?1 "
            "AND k = ?2 ORDER BY distance",
            -1, &stmt, nullptr) != SQLITE_OK) {
        state.SkipWithError(sqlite3_errmsg(c.raw));
        return;
    }
    std::size_t q = 0, runs = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const Vector& query = c.queries[q++ % c.queries.size()];
        // Needed before the new bindings, as SQLite rejects a bind on a statement stepped since
        // its last reset.
        sqlite3_reset(stmt);
        // 4 is the size of a float, so 1,024 values make 4,096 bytes. SQLITE_STATIC tells SQLite
        // to use the vector in place without a copy, which holds because c.queries outlives the
        // loop.
        sqlite3_bind_blob(stmt, 1, query.data(), int(query.size() * 4), SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 2, int64_t(kLimit));
        int64_t sum = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) sum += sqlite3_column_int64(stmt, 0);
        benchmark::DoNotOptimize(sum);
        ++runs;
    }
    g_bare_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count() /
                double(runs ? runs : 1);
    sqlite3_finalize(stmt);
}
BENCHMARK(BM_BareVec0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Unknown flags end the program before the costly fill.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    (void)corpus();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The ratio prints as 0 when the bare query was not timed, which avoids a division by zero.
    std::printf(
        "knn over %d vectors of %d dimensions, %zu neighbours: search_chunks %.2f ms (%zu hits "
        "joined), bare vec0 %.2f ms, ratio %.2f\n",
        kChunks, tavvel_bench::kCorpusDims, kLimit, g_search_ms, g_hits, g_bare_ms,
        g_bare_ms > 0 ? g_search_ms / g_bare_ms : 0);
    return 0;
}
