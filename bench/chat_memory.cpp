// Two costs of finishing a chat turn, each beside its floor, with the ratios printed at the
// end:
// - one memory write into a 1 MB document (write guard, snapshot, read, front matter, guarded
//   replace), beside a bare guarded replace of the same bytes (goal: at most 1.5 times);
// - the output budget of a turn whose 1,000 messages must give up images and tool results to
//   make room, beside one linear pass that estimates every message (goal: at most 3 times).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "filesystem/config.hpp"
#include "filesystem/file_io.hpp"
#include "filesystem/guarded_replace.hpp"
#include "filesystem/write_guard.hpp"
#include "services/chat/memory_persist.hpp"
#include "services/chat/turn_budget.hpp"
#include "util/log.hpp"

namespace {
namespace fs = std::filesystem;
namespace chat = tavvel_lib::services::chat;
namespace fm = tavvel_lib::filesystem::frontmatter;
namespace content = tavvel_lib::providers::content;

// A workspace root with one document of about 1 MB, the settings naming the root, a guard.
class Workspace {
  public:
    Workspace() {
        const char* tmp = std::getenv("TMPDIR");
        base_ = fs::path(tmp && *tmp ? tmp : "/tmp") /
                fmt::format("tavvel-bench-memory-{}", ::getpid());
        fs::create_directories(base_ / "root");
        root_ = fs::canonical(base_ / "root");
        config_ = std::make_shared<tavvel_lib::filesystem::TavvelConfig>(base_ / "data");
        (void)config_->ensure_app_data();
        tavvel_lib::filesystem::UserConfig settings;
        settings.workspaces.roots = {{root_.string(), true}};
        (void)config_->save_user_config(settings);
        guard_ = std::make_shared<tavvel_lib::filesystem::write_guard::WriteGuard>();
        std::string text =
            "---\nid: doc_0123456789ab\ntitle: Large report\ncreated: 2025-03-05T08:00:00Z\n"
            "modified: 2025-03-05T08:00:00Z\nstatus: active\n---\n\n";
        for (int i = 0; text.size() < 1024 * 1024; ++i) {
            text += fmt::format("Paragraph {} of the report, with findings and numbers.\n\n", i);
        }
        doc_ = root_ / "report.md";
        std::ofstream(doc_, std::ios::binary) << text;
    }
    ~Workspace() {
        std::error_code ec;
        fs::remove_all(base_, ec);
    }
    const fs::path& doc() const { return doc_; }
    chat::MemoryFiles files() const { return {guard_, config_, {}}; }

  private:
    fs::path base_, root_, doc_;
    std::shared_ptr<tavvel_lib::filesystem::TavvelConfig> config_;
    std::shared_ptr<tavvel_lib::filesystem::write_guard::WriteGuard> guard_;
};

Workspace& workspace() {
    static Workspace w;
    return w;
}

// Seconds per iteration of the last run of each benchmark.
double g_memory_write = 0;
double g_bare_replace = 0;
double g_budget = 0;
double g_linear_pass = 0;

double per_iteration(std::chrono::steady_clock::duration spent, int64_t iterations) {
    const double seconds = std::chrono::duration<double>(spent).count();
    return iterations > 0 ? seconds / static_cast<double>(iterations) : 0;
}

void BM_MemoryWrite(benchmark::State& state) {
    tavvel_lib::log::set_quiet(true);
    auto& w = workspace();
    const auto files = w.files();
    // A new rule each time, also across the runs of this benchmark, so that every write
    // changes the file.
    static int64_t rule = 0;
    int64_t n = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const auto written = chat::persist_memory_change_sync(
            w.doc().string(), chat::constraint_tags_mutation({fmt::format("rule {}", rule++)}),
            files);
        if (!written) state.SkipWithError("the memory write did not happen");
        ++n;
    }
    g_memory_write = per_iteration(std::chrono::steady_clock::now() - start, n);
}
BENCHMARK(BM_MemoryWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the guarded replace of the same document's bytes, snapshot included.
void BM_BareGuardedReplace(benchmark::State& state) {
    auto& w = workspace();
    const auto text =
        tavvel_lib::filesystem::read_whole_file(w.doc(), tavvel_lib::filesystem::kMaxDocumentBytes);
    if (!text) {
        state.SkipWithError("the document could not be read");
        return;
    }
    int64_t n = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!fm::replace_file_guarded(w.doc(), *text, fm::snapshot_mtime(w.doc()))) {
            state.SkipWithError("the replace failed");
        }
        ++n;
    }
    g_bare_replace = per_iteration(std::chrono::steady_clock::now() - start, n);
}
BENCHMARK(BM_BareGuardedReplace)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kMessages = 1000;
constexpr int kImages = 100;
constexpr int kResultsToEvict = 300;

// Alternating results and calls: the first kImages results carry a large image, every
// result 2000 bytes of text, every call a little reasoning.
chat::Messages conversation() {
    chat::Messages m;
    for (int i = 0; i < kMessages; ++i) {
        if (i % 2 == 0) {
            std::optional<tavvel_lib::providers::ToolResultImage> image;
            if (i / 2 < kImages) image = {{"image/png", std::string(4096, 'A'), 4000, 4000}};
            m.push_back({"user",
                         {content::ToolResult{"t" + std::to_string(i), std::string(2000, 'r'),
                                              std::move(image), false}}});
        } else {
            m.push_back({"assistant",
                         {content::Thinking{std::string(400, 't'), "sig"},
                          content::ToolUse{"t" + std::to_string(i + 1),
                                           "read_document",
                                           tavvel_lib::Json{{"page", i}},
                                           {}},
                          content::Text{"Reading the next page."}}});
        }
    }
    return m;
}

// A budget that needs every image (3278 tokens each) and kResultsToEvict results (492
// tokens each) to go.
chat::TurnBudget tight_budget() {
    const uint32_t freed = kImages * 3278 + kResultsToEvict * 492;
    return {200000, 4096, 200000 - 256 - 512 + freed};
}

void BM_TurnMaxTokensWithEvictions(benchmark::State& state) {
    tavvel_lib::log::set_quiet(true);
    const chat::Messages base = conversation();
    int64_t n = 0;
    std::chrono::steady_clock::duration spent{};
    for (auto _ : state) {
        state.PauseTiming();
        chat::Messages m = base;
        chat::TurnBudget budget = tight_budget();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        const uint32_t max = chat::turn_max_tokens(
            budget, m, std::nullopt, 0, tavvel_lib::providers::ProviderType::Cloud, false);
        spent += std::chrono::steady_clock::now() - t0;
        benchmark::DoNotOptimize(max);
        if (max < 512) state.SkipWithError("no room was made");
        ++n;
    }
    g_budget = per_iteration(spent, n);
}
BENCHMARK(BM_TurnMaxTokensWithEvictions)->Unit(benchmark::kMicrosecond);

// The floor: one pass that estimates every message of the same list.
void BM_LinearPassOverTheMessages(benchmark::State& state) {
    const chat::Messages base = conversation();
    int64_t n = 0;
    std::chrono::steady_clock::duration spent{};
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        uint64_t total = 0;
        for (const auto& message : base)
            total += chat::estimate_message_tokens(message.content, true);
        spent += std::chrono::steady_clock::now() - t0;
        benchmark::DoNotOptimize(total);
        ++n;
    }
    g_linear_pass = per_iteration(spent, n);
}
BENCHMARK(BM_LinearPassOverTheMessages)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_memory_write > 0 && g_bare_replace > 0) {
        std::printf(
            "memory write of a 1 MB document: %.3f ms; bare guarded replace: %.3f ms; ratio %.2f "
            "(goal 1.5)\n",
            g_memory_write * 1e3, g_bare_replace * 1e3, g_memory_write / g_bare_replace);
    }
    if (g_budget > 0 && g_linear_pass > 0) {
        std::printf(
            "turn_max_tokens with %d evictions over %d messages: %.1f us; one linear pass: %.1f "
            "us; ratio %.2f (goal 3)\n",
            kResultsToEvict + kImages, kMessages, g_budget * 1e6, g_linear_pass * 1e6,
            g_budget / g_linear_pass);
    }
    return 0;
}
