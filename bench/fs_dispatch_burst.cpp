// 10,000 indexed documents rewritten in one burst inside a watched workspace: the time until
// the program's poll task and change dispatch have handled the last of them (its last event
// sent), beside the bare watcher's time for the same burst on the same tree, polled every
// 10 ms (the floor: nothing can be dispatched before the watcher has settled it). Both
// include the watcher's 500 ms quiet period; the poll task adds its own 500 ms between polls.

#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "database/database.hpp"
#include "filesystem/config.hpp"
#include "filesystem/user_config.hpp"
#include "filesystem/watcher.hpp"
#include "filesystem/write_guard.hpp"
#include "lib/fs_watch.hpp"
#include "shell/headless/headless_app.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tavvel_lib;
using filesystem::watcher::FileWatcher;

// The number is padded to twelve hex digits, so 255 gives doc_0000000000ff. The files' front
// matter and the index rows both take their ids from here, which keeps the two in agreement for a
// given i.
std::string id_of(int i) { return fmt::format("doc_{:012x}", i); }
// Document 1234 lands in 34/1234.md, so 10,000 documents spread as 100 to a folder. The folders 0
// to 99 must exist already, since opening a stream does not create them.
fs::path file_of(const fs::path& root, int i) {
    return root / std::to_string(i % 100) / (std::to_string(i) + ".md");
}

// The id stays the same from one call to the next and only the body differs, so a later call
// changes the content of documents already indexed. The temporary stream closes at the end of its
// statement, before the next file is opened.
void rewrite_all(const fs::path& root, int files, const std::string& body) {
    for (int i = 0; i < files; ++i) {
        std::ofstream(file_of(root, i)) << "---\nid: " << id_of(i) << "\n---\n" << body << "\n";
    }
}

double ms_since(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// An iteration builds a fresh tree and index, then writes two bursts against the same watcher: one
// drained by a plain polling loop, one by the poll task. Only the second is reported as the
// benchmark's time.
void BM_DispatchBurst(benchmark::State& state) {
    log::set_quiet(true);
    log::set_level(log::Level::Warn);
    const int files = static_cast<int>(state.range(0));
    const fs::path base = fs::temp_directory_path() / "tavvel-bench-dispatch";
    // Overwritten in every iteration, so the counters set after the loop describe the last one,
    // not an average.
    double floor_ms = 0, dispatch_ms = 0, floor_write_ms = 0, dispatch_write_ms = 0;
    for (auto _ : state) {
        // The tree of the iteration before is still there, because the removal at the end runs
        // only once, after the loop.
        fs::remove_all(base);
        const fs::path root = base / "ws";
        for (int d = 0; d < 100; ++d) fs::create_directories(root / std::to_string(d));
        rewrite_all(root, files, "first");
        filesystem::TavvelConfig config(base / "data");
        (void)config.ensure_app_data();
        filesystem::UserConfig user;
        user.workspaces.roots.push_back({fs::canonical(root).string(), true});
        (void)config.save_user_config(user);
        auto db = database::Database::open(config.db_path());
        if (!db) {
            state.SkipWithError(db.error().message().c_str());
            return;
        }
        // All rows go into one transaction, which spares a commit per document. A failing insert
        // leaves through TRY before the commit is reached.
        auto indexed = (*db)->with_conn_mut([&](database::Connection& conn) -> Status {
            auto tx = TRY(database::Transaction::begin(conn));
            for (int i = 0; i < files; ++i) {
                // canonical needs the file to exist, hence the first write before this. It also
                // resolves links in the temporary folder's path, as is done for the root handed to
                // the watcher.
                const std::string p = fs::canonical(file_of(root, i)).string();
                TRY(
                    conn.execute("INSERT INTO document_index (id, file_path, file_name, "
                                 "file_hash, file_modified_at, title) VALUES (?1, ?2, 'n', 'h', "
                                 "'2024-01-01', 'T')",
                                 id_of(i), p));
            }
            return tx.commit();
        });
        if (!indexed) {
            state.SkipWithError(indexed.error().message().c_str());
            return;
        }
        // Created after the tree is written and indexed, so that the bursts it is timed on are
        // rewrites of existing files.
        auto watcher = FileWatcher::create({fs::canonical(root)});
        if (!watcher) {
            state.SkipWithError(watcher.error().message().c_str());
            return;
        }

        // The floor: the bare watcher settling the burst.
        auto start = Clock::now();
        rewrite_all(root, files, "second");
        floor_write_ms = ms_since(start, Clock::now());
        // A set, so a path that arrives in two batches counts once.
        std::set<fs::path> seen;
        auto last = start;
        // Ends when enough distinct paths have been seen or after 120 seconds; the size check
        // after the call tells the two apart.
        const auto settle = [&](auto&& on_batch) {
            const auto deadline = Clock::now() + std::chrono::seconds(120);
            while (static_cast<int>(seen.size()) < files && Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                auto batch = (*watcher)->poll_changes();
                if (batch.empty()) continue;
                // The paths are taken before the batch is moved from.
                for (const auto& c : batch) seen.insert(c.path);
                on_batch(std::move(batch));
                last = Clock::now();
            }
        };
        settle([](auto&&) {});
        if (static_cast<int>(seen.size()) < files) {
            state.SkipWithError("the watcher lost changes");
            return;
        }
        floor_ms = ms_since(start, last);

        // The same burst through the program's poll task and dispatch, at its own pace.
        shell::HeadlessApp app(shell::Folders::under(base / "app"));
        app.app().manage<database::Database>(*db);
        app.app().manage<filesystem::TavvelConfig>(
            std::make_shared<filesystem::TavvelConfig>(config));
        app.app().manage<filesystem::write_guard::WriteGuard>(
            std::make_shared<filesystem::write_guard::WriteGuard>());
        std::mutex mu;
        std::condition_variable cv;
        std::size_t dispatched = 0;
        auto done_at = Clock::now();
        FsPollOptions options;
        options.first_delay = std::chrono::milliseconds(0);
        // Captures the counters and the lock by reference, so they must outlive the poll task's
        // calls.
        options.after_batch = [&](const std::vector<filesystem::watcher::FileChange>& batch) {
            std::lock_guard lock(mu);
            dispatched += batch.size();
            done_at = Clock::now();
            cv.notify_all();
        };
        start = Clock::now();
        rewrite_all(root, files, "third");
        dispatch_write_ms = ms_since(start, Clock::now());
        auto poll = start_fs_poll(app.app(), *watcher, options);
        {
            std::unique_lock lock(mu);
            // The predicate is tested before the first sleep, so a batch handled before this point
            // is not missed.
            cv.wait_for(lock, std::chrono::seconds(120),
                        [&] { return dispatched >= static_cast<std::size_t>(files); });
        }
        poll.cancel();
        // The time recorded in the callback, which leaves out the delay of waking this thread.
        last = done_at;
        const auto reported = app.events().named("fs:changes");
        std::size_t reported_changes = 0;
        // One event can carry many changes, so payload sizes are summed rather than events
        // counted.
        for (const auto& e : reported) reported_changes += e.payload.size();
        if (dispatched < static_cast<std::size_t>(files) ||
            reported_changes < static_cast<std::size_t>(files)) {
            state.SkipWithError("the dispatch lost changes");
            return;
        }
        dispatch_ms = ms_since(start, last);
        // Given in seconds and including the writing: 2,500 ms is reported as 2.5.
        state.SetIterationTime(dispatch_ms / 1000.0);
    }
    fs::remove_all(base);
    // Writing the burst is the disk's business and varies with the machine's load; what
    // follows the last write is what the watcher and the dispatch take.
    const double floor_after = floor_ms - floor_write_ms;
    // For example, 1,700 ms in all with 400 ms of writing leaves 1,300 ms; beside 650 ms for the
    // bare watcher the ratio is 2.
    const double dispatch_after = dispatch_ms - dispatch_write_ms;
    state.counters["floor_burst_write_ms"] = floor_write_ms;
    state.counters["burst_write_ms"] = dispatch_write_ms;
    state.counters["watcher_after_burst_ms"] = floor_after;
    state.counters["dispatch_after_burst_ms"] = dispatch_after;
    state.counters["ratio"] = floor_after > 0 ? dispatch_after / floor_after : 0;
    state.counters["files_per_s"] = files / (dispatch_ms / 1000.0);
}
// Manual time keeps the setup and the bare watcher's burst out of the result. The fixed count
// stops the library from choosing its own number of these slow iterations.
BENCHMARK(BM_DispatchBurst)
    ->Arg(10000)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
