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

namespace {

namespace fs = std::filesystem;
namespace ep = tavvel_lib::services::embedding_providers;
using tavvel_lib::Result;
using tavvel_lib::database::Connection;

constexpr int kDims = 1024;
constexpr int kChunks = 100'000;
constexpr int kClusters = 100;
constexpr int kQueries = 32;
constexpr std::size_t kLimit = 20;

using Vector = std::vector<float>;

// The query provider: a fixed vector per call, taken in turn from the prepared queries.
class QueryProvider : public ep::EmbeddingProvider {
  public:
    explicit QueryProvider(const Vector* query) : query_(query) {}
    Result<std::vector<Vector>> embed_batch(std::vector<std::string>) override {
        return tavvel_lib::fail("not used here");
    }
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

        std::mt19937 rng(4242);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        auto unit = [&](float scale) {
            Vector v(kDims);
            double norm = 0;
            for (float& x : v) {
                x = normal(rng);
                norm += double(x) * x;
            }
            for (float& x : v) x = static_cast<float>(x / std::sqrt(norm) * scale);
            return v;
        };
        std::vector<Vector> centres;
        for (int c = 0; c < kClusters; ++c) centres.push_back(unit(1.0f));
        auto near = [&](const Vector& centre, float spread) {
            Vector v = unit(spread);
            for (int d = 0; d < kDims; ++d) v[d] += centre[d];
            return v;
        };
        for (int q = 0; q < kQueries; ++q)
            queries.push_back(near(centres[(q * 37) % kClusters], 0.3f));

        auto filled = db->with_conn_mut([&](Connection& conn) -> tavvel_lib::Status {
            auto tx = TRY(tavvel_lib::database::Transaction::begin(conn));
            TRY(
                conn.execute_batch("INSERT OR REPLACE INTO settings (key, value) VALUES "
                                   "('indexing_enabled', 'true')"));
            auto doc = TRY(conn.prepare(
                "INSERT INTO document_index (id, file_path, file_name, file_hash, "
                "file_modified_at, title) VALUES (?1, ?2, ?3, 'h', '2024-01-01', ?4)"));
            auto chunk = TRY(conn.prepare(
                "INSERT INTO chunks (id, document_id, chunk_index, content, content_hash, "
                "section_path, start_offset, end_offset) VALUES (?1, ?2, ?3, ?4, 'h', ?5, 0, "
                "400)"));
            auto vec = TRY(
                conn.prepare("INSERT INTO vec_chunks_1024 (chunk_id, embedding) VALUES (?1, ?2)"));
            auto record =
                TRY(conn.prepare("INSERT INTO chunk_embeddings (chunk_id, model_id, vec_table) "
                                 "VALUES (?1, 1, 'vec_chunks_1024')"));
            for (int d = 0; d < kChunks / 100; ++d) {
                const std::string id = fmt::format("doc_{:012x}", d);
                doc.reset();
                TRY(doc.bind_all(id, fmt::format("/w/client-{}/matter-{}.md", d % 20, d),
                                 fmt::format("matter-{}.md", d), fmt::format("Matter {}", d)));
                TRY(doc.execute());
                for (int i = 0; i < 100; ++i) {
                    const int64_t chunk_id = int64_t(d) * 100 + i + 1;
                    chunk.reset();
                    TRY(chunk.bind_all(chunk_id, id, int64_t(i),
                                       fmt::format("Clause {} of matter {}: the parties agree that "
                                                   "notice is given in writing within thirty days.",
                                                   i, d),
                                       fmt::format("Matter {} > Part {}", d, i / 10)));
                    TRY(chunk.execute());
                    const auto blob = tavvel_lib::services::chunk_embeddings::encode_vector(
                        near(centres[(chunk_id * 7919) % kClusters], 0.45f));
                    vec.reset();
                    TRY(vec.bind(1, chunk_id));
                    TRY(vec.bind(2, tavvel_lib::database::BlobView(blob)));
                    TRY(vec.execute());
                    record.reset();
                    TRY(record.bind(1, chunk_id));
                    TRY(record.execute());
                }
            }
            return tx.commit();
        });
        if (!filled) {
            std::fprintf(stderr, "%s\n", filled.error().full_message().c_str());
            std::exit(1);
        }
        if (sqlite3_open_v2((dir / "tavvel.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) !=
            SQLITE_OK) {
            std::fprintf(stderr, "the bare connection could not be opened\n");
            std::exit(1);
        }
    }
    ~Corpus() {
        sqlite3_close(raw);
        db.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Corpus& corpus() {
    static Corpus c;
    return c;
}

double g_search_ms = 0;
double g_bare_ms = 0;
std::size_t g_hits = 0;

void BM_SearchChunks(benchmark::State& state) {
    Corpus& c = corpus();
    std::size_t q = 0;
    std::size_t hits = 0, runs = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const Vector* query = &c.queries[q++ % c.queries.size()];
        auto response = tavvel_lib::services::search::search_chunks(
            *c.db,
            [query](const auto&) -> Result<std::unique_ptr<ep::EmbeddingProvider>> {
                return std::unique_ptr<ep::EmbeddingProvider>(
                    std::make_unique<QueryProvider>(query));
            },
            "notice in writing", kLimit);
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
    g_hits = runs ? hits / runs : 0;
    state.counters["hits"] = double(g_hits);
}
BENCHMARK(BM_SearchChunks)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_BareVec0(benchmark::State& state) {
    Corpus& c = corpus();
    sqlite3_stmt* stmt = nullptr;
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
        sqlite3_reset(stmt);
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
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    (void)corpus();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf(
        "knn over %d vectors of %d dimensions, %zu neighbours: search_chunks %.2f ms (%zu hits "
        "joined), bare vec0 %.2f ms, ratio %.2f\n",
        kChunks, kDims, kLimit, g_search_ms, g_hits, g_bare_ms,
        g_bare_ms > 0 ? g_search_ms / g_bare_ms : 0);
    return 0;
}
