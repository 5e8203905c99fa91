// The chat's `semantic_search` tool over 10,000 stored 1024-dimension chunk vectors (a search
// of every document the user allowed: neighbours, joined rows, the last-accessed stamps, the
// outline of the open document, fragments cut to their share, the excerpt framing) beside the
// bare `search_chunks` for the same query and the same 10 neighbours, both with an in-process
// query provider. Prints the ratio; the goal is at most 1.2.

#include <benchmark/benchmark.h>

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
#include "services/chat/tool_dispatch.hpp"
#include "services/index/chunk_store.hpp"
#include "services/index/vector_search.hpp"
#include "shell/headless/headless_app.hpp"
#include "vector_corpus.hpp"

namespace {

namespace fs = std::filesystem;
namespace ep = tavvel_lib::services::embedding_providers;
namespace td = tavvel_lib::services::chat::tool_dispatch;
using tavvel_lib::Result;
using tavvel_lib::database::Connection;

// 100 documents of 100 chunks make the 10,000 stored vectors.
constexpr int kDocuments = 100;
constexpr int kChunksPerDocument = 100;
constexpr int kClusters = 50;
// Both benchmarks cycle through these query vectors, so the times do not rest on a single
// neighbourhood.
constexpr int kQueries = 32;
constexpr std::size_t kLimit = 10;  // the most the tool asks for

using tavvel_bench::Vector;

// Stands in for an embedding model by handing out a vector made beforehand, so the timings hold
// search work and no inference. It keeps the address of the corpus's current pointer, not the
// vector, so a provider created earlier still sees the query chosen for the present run.
class QueryProvider : public ep::EmbeddingProvider {
  public:
    explicit QueryProvider(const Vector* const* query) : query_(query) {}
    Result<std::vector<Vector>> embed_batch(std::vector<std::string>) override {
        return tavvel_lib::fail("not used here");
    }
    // Ignores the text and copies the current vector. The pointer starts as null, so a benchmark
    // must set it before it searches.
    Result<Vector> embed(std::string_view) override { return **query_; }

  private:
    const Vector* const* query_;
};

void die(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(1);
}

// Owns what both benchmarks share. The factory captures this and the address of current, so the
// object must stay where it was built; corpus() keeps it as a static and hands out references.
struct Corpus {
    fs::path dir;
    std::shared_ptr<tavvel_lib::database::Database> db;
    std::vector<Vector> queries;
    const Vector* current = nullptr;
    tavvel_lib::services::search::ProviderFactory factory;
    std::unique_ptr<tavvel_lib::shell::HeadlessApp> app;

    Corpus() {
        const char* tmp = std::getenv("TMPDIR");
        // The process id in the name keeps runs started side by side in separate folders.
        dir =
            fs::path(tmp && *tmp ? tmp : "/tmp") / fmt::format("tavvel-bench-tool-{}", ::getpid());
        fs::create_directories(dir);
        if (auto st =
                tavvel_lib::database::register_vec_extension(fs::path(TAVVEL_BIN_DIR) / "vec0.so");
            !st)
            die(st.error().message());
        auto opened = tavvel_lib::database::Database::open(dir / "tavvel.db");
        if (!opened) die(opened.error().message());
        db = *opened;
        app = std::make_unique<tavvel_lib::shell::HeadlessApp>(
            tavvel_lib::shell::Folders::under(dir / "app"));
        // Each call makes a new provider, and all of them read the same current pointer.
        factory = [this](const auto&) -> Result<std::unique_ptr<ep::EmbeddingProvider>> {
            return std::unique_ptr<ep::EmbeddingProvider>(
                std::make_unique<QueryProvider>(&current));
        };

        auto filled =
            tavvel_bench::fill_clustered_corpus(*db, {.documents = kDocuments,
                                                      .chunks_per_document = kChunksPerDocument,
                                                      .clusters = kClusters,
                                                      .queries = kQueries});
        if (!filled) die(filled.error().full_message());
        queries = std::move(*filled);
    }
    // The app and the database are let go before their folder is deleted. The error_code overload
    // keeps a failed removal from throwing out of the destructor.
    ~Corpus() {
        app.reset();
        db.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Built on the first call. main makes that call before the benchmarks run, so filling the database
// stays out of the timings.
Corpus& corpus() {
    static Corpus c;
    return c;
}

// These carry the mean times out to the summary in main. The library may call a benchmark several
// times while it settles the iteration count; each call overwrites the value, so the last one is
// reported.
double g_tool_ms = 0;
double g_bare_ms = 0;

// Returns the mean milliseconds per run, not a median. f gets the run's index, counted from 0, and
// returns false once it has marked the state as skipped; the loop may only be left early after
// that mark.
template <class F>
double time_runs(benchmark::State& state, F&& f) {
    std::size_t runs = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!f(runs)) return 0;
        ++runs;
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
               .count() /
           double(runs ? runs : 1);
}

void BM_SemanticSearchTool(benchmark::State& state) {
    Corpus& c = corpus();
    tavvel_lib::services::chat::types::DocumentContext document{
        "doc_000000000000", "Matter 0", "", "# Matter 0\n\n## Part 0\n\nClause text.\n", {}};
    tavvel_lib::services::chat::view_image::ShownImages shown;
    uint32_t calls = 0;
    // The context is filled once, outside the timed loop, and reused by each run. It points at the
    // locals above, so they must outlive the loop.
    td::ToolDispatchContext context{c.app->app()};
    context.document = &document;
    context.viewed_images = &shown;
    context.execute_tavvel_calls = &calls;
    context.database = c.db;
    context.result_limit = 30'000;
    context.workspace_search_granted = true;
    context.embedding_providers = c.factory;
    const tavvel_lib::Json input = {
        {"query", "notice in writing"}, {"scope", "all"}, {"limit", kLimit}};
    g_tool_ms = time_runs(state, [&](std::size_t run) {
        // Chosen before the dispatch, because the provider reads the pointer when asked to embed.
        // The query text stays the same and only the vector changes: run 33 uses vector 1.
        c.current = &c.queries[run % c.queries.size()];
        auto out = td::dispatch_tool("semantic_search", input, "call", context);
        // An answer without a first result also counts as a failure, since an empty search would
        // be quicker and distort the ratio.
        if (out.is_error() || out.output.find("[Result 1]") == std::string::npos) {
            state.SkipWithError(out.output.c_str());
            return false;
        }
        benchmark::DoNotOptimize(out);
        return true;
    });
}
BENCHMARK(BM_SemanticSearchTool)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The baseline uses the same database, factory, query text, limit and order of vectors, so the gap
// between the two times is the work the tool adds.
void BM_SearchChunks(benchmark::State& state) {
    Corpus& c = corpus();
    g_bare_ms = time_runs(state, [&](std::size_t run) {
        c.current = &c.queries[run % c.queries.size()];
        auto response = tavvel_lib::services::search::search_chunks(*c.db, c.factory,
                                                                    "notice in writing", kLimit);
        if (!response || response->status != "ok" || response->results.empty()) {
            state.SkipWithError("search_chunks failed");
            return false;
        }
        benchmark::DoNotOptimize(response);
        return true;
    });
}
BENCHMARK(BM_SearchChunks)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Unknown arguments end the program before the costly corpus is built.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    (void)corpus();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A benchmark that was filtered out leaves its time at 0; the ratio then prints 0 instead of
    // dividing by a zero baseline.
    std::printf(
        "semantic_search over %d chunks of %d dimensions, %zu neighbours: the tool %.2f ms, bare "
        "search_chunks %.2f ms, ratio %.2f (goal 1.2)\n",
        kDocuments * kChunksPerDocument, tavvel_bench::kCorpusDims, kLimit, g_tool_ms, g_bare_ms,
        g_bare_ms > 0 ? g_tool_ms / g_bare_ms : 0);
    return 0;
}
