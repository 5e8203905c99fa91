// Switching indexing on for a root of N Markdown files without ids: the background run
// (ids written into the front matter, rows and "chunk" jobs stored a chunk per transaction)
// beside the bare atomic write of the same new texts (temporary file, fsync, rename: the I/O
// floor of a durable rewrite) and beside the one-file-at-a-time registration the run
// replaced (a discovery and a queued job per file, each its own statement). Prints the
// run's files per second, its speed-up over the old way (the goal: 10x) and its ratio to the
// floor.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "filesystem/config.hpp"
#include "filesystem/frontmatter.hpp"
#include "filesystem/user_config.hpp"
#include "filesystem/write_guard.hpp"
#include "services/index/indexing_queue.hpp"
#include "services/workspace/file_scanner.hpp"
#include "services/workspace/identity.hpp"
#include "services/workspace/workspace_roots.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tavvel_lib;

fs::path file_of(const fs::path& root, int i) {
    return root / std::to_string(i % 100) / (std::to_string(i) + ".md");
}

void make_files(const fs::path& root, int files) {
    fs::remove_all(root);
    for (int d = 0; d < 100; ++d) fs::create_directories(root / std::to_string(d));
    for (int i = 0; i < files; ++i) {
        std::ofstream(file_of(root, i)) << "# Note " << i << "\n\nSome body text.\n";
    }
}

// TAVVEL_BENCH_FILES and TAVVEL_BENCH_ROUNDS size the large runs without an edit.
int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v ? std::max(1, std::atoi(v)) : fallback;
}

const int kRounds = env_int("TAVVEL_BENCH_ROUNDS", 3);

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The floor: each file's new text into a temporary beside it, synced, renamed over it.
bool atomic_write_all(const fs::path& root, int files) {
    for (int i = 0; i < files; ++i) {
        const fs::path target = file_of(root, i);
        const fs::path tmp = target.parent_path() / ("." + target.filename().string() + ".tmp");
        const std::string text = "---\nid: doc_000000000000\n---\n\n# Note " + std::to_string(i) +
                                 "\n\nSome body text.\n";
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        const bool written =
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        const bool synced = ::fsync(fd) == 0;
        ::close(fd);
        if (!written || !synced || ::rename(tmp.c_str(), target.c_str()) != 0) return false;
    }
    return true;
}

struct Setup {
    std::shared_ptr<filesystem::TavvelConfig> config;
    std::shared_ptr<database::Database> db;
};

Setup fresh_setup(const fs::path& base, const fs::path& root) {
    fs::remove_all(base / "data");
    Setup s;
    s.config = std::make_shared<filesystem::TavvelConfig>(base / "data");
    (void)s.config->ensure_app_data();
    filesystem::UserConfig user;
    user.workspaces.roots.push_back({fs::canonical(root).string(), true});
    (void)s.config->save_user_config(user);
    auto db = database::Database::open(s.config->db_path());
    if (db) s.db = *db;
    return s;
}

// What switching on did before: one discovery and one queued job per file.
void one_by_one(const Setup& s, const filesystem::write_guard::WriteGuard& guard,
                const fs::path& root) {
    const filesystem::frontmatter::WriteScope scope{guard, *s.config};
    auto files = services::file_scanner::FileScanner(root).scan_documents();
    if (!files) return;
    for (const auto& f : *files) {
        auto id = services::file_scanner::discover_and_index_file(*s.db, f.path, true, scope);
        if (id && *id) {
            (void)services::indexing_queue::enqueue_document(*s.db, **id,
                                                             services::indexing_queue::kOpChunk, 0);
        }
    }
}

void BM_SwitchIndexingOn(benchmark::State& state) {
    log::set_quiet(true);
    log::set_level(log::Level::Warn);
    const int files = static_cast<int>(state.range(0));
    const fs::path base = fs::temp_directory_path() / "tavvel-bench-root-indexing";
    const fs::path root = base / "ws";
    auto guard = std::make_shared<filesystem::write_guard::WriteGuard>();
    // The machine is shared: each way runs kRounds times, interleaved, and the medians count.
    std::vector<double> floors, runs, olds;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            make_files(root, files);
            auto start = Clock::now();
            if (!atomic_write_all(root, files)) {
                state.SkipWithError("the bare atomic write failed");
                return;
            }
            floors.push_back(ms_since(start));

            make_files(root, files);
            Setup old_setup = fresh_setup(base, root);
            if (!old_setup.db) {
                state.SkipWithError("the database could not be opened");
                return;
            }
            start = Clock::now();
            one_by_one(old_setup, *guard, fs::canonical(root));
            olds.push_back(ms_since(start));
            old_setup.db.reset();

            make_files(root, files);
            Setup s = fresh_setup(base, root);
            if (!s.db) {
                state.SkipWithError("the database could not be opened");
                return;
            }
            services::workspace_roots::RunContext ctx{s.db, s.config, guard, {}, {}};
            services::workspace_roots::IndexWork work;
            services::root_indexing::CancelFlag cancelled{false};
            start = Clock::now();
            const auto out = services::workspace_roots::index_root_documents(
                ctx, work, fs::canonical(root), cancelled);
            runs.push_back(ms_since(start));
            if (out.scheduled != static_cast<std::size_t>(files)) {
                state.SkipWithError("the run did not queue every file");
                return;
            }
        }
        state.SetIterationTime(median(runs) / 1000.0);
    }
    fs::remove_all(base);
    const double floor_ms = median(floors), run_ms = median(runs), old_ms = median(olds);
    state.counters["floor_ms"] = floor_ms;
    state.counters["run_ms"] = run_ms;
    state.counters["one_by_one_ms"] = old_ms;
    state.counters["ratio_to_floor"] = floor_ms > 0 ? run_ms / floor_ms : 0;
    state.counters["speedup_over_one_by_one"] = run_ms > 0 ? old_ms / run_ms : 0;
    state.counters["files_per_s"] = files / (run_ms / 1000.0);
    double load[3] = {0, 0, 0};
    (void)::getloadavg(load, 3);
    std::printf(
        "root indexing, %d files, medians of %d rounds (load %.1f): run %.0f ms, one file at a "
        "time %.0f ms, speed-up %.1fx; bare serial atomic writes %.0f ms, run/floor %.2f\n",
        files, kRounds, load[0], run_ms, old_ms, run_ms > 0 ? old_ms / run_ms : 0, floor_ms,
        floor_ms > 0 ? run_ms / floor_ms : 0);
}
BENCHMARK(BM_SwitchIndexingOn)
    ->Arg(env_int("TAVVEL_BENCH_FILES", 2000))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
