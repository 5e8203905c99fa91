/*
 * Watches the workspace roots and carries their file changes to the index dispatch.
 * start_file_watcher gathers the permitted roots, creates the watcher and starts a PollLoop; each
 * poll fetches settled changes and folders with lost events, and dispatch_batch turns them into
 * one dispatch call with the program's shared state. The loop schedules its next poll only after
 * the current batch is done, so batches of one loop never overlap. An exception from a batch is
 * logged and polling goes on.
 */
#include "lib/fs_watch.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "database/database.hpp"
#include "filesystem/config.hpp"
#include "filesystem/root_rules.hpp"
#include "filesystem/write_guard.hpp"
#include "services/index/indexing_worker.hpp"
#include "services/workspace/fs_dispatch.hpp"
#include "util/log.hpp"

namespace tavvel_lib {

namespace fs = std::filesystem;
using filesystem::watcher::FileChange;
using filesystem::watcher::FileWatcher;
using filesystem::watcher::WatcherHandle;

namespace {

// A poll meant for the moment the pending changes settle comes this much after it.
constexpr std::chrono::milliseconds kSettleSlack{2};
// Polls never follow each other closer than this.
constexpr std::chrono::milliseconds kMinPollDelay{10};

// Nothing owns the loop but its pending timer or job, each holding a shared pointer to it. Once
// the handle is cancelled no new timer is set, and the loop is freed when the last one lets go. It
// must be created through a shared pointer, or shared_from_this throws.
class PollLoop : public std::enable_shared_from_this<PollLoop> {
  public:
    PollLoop(shell::App app, std::shared_ptr<FileWatcher> watcher, FsPollOptions options,
             runtime::TaskHandle handle)
        : app_(std::move(app)),
          watcher_(std::move(watcher)),
          options_(std::move(options)),
          handle_(std::move(handle)) {}

    // Cancellation is tested here and again at the start of poll, since it may come while the
    // timer runs. A batch already under way is finished.
    void schedule(runtime::Duration delay) {
        if (handle_.cancelled()) return;
        (void)app_.runtime().after(delay, [self = shared_from_this()] { self->poll(); });
    }

  private:
    void poll() {
        if (handle_.cancelled()) return;
        auto batch = watcher_->poll_changes();
        auto rescan = watcher_->take_rescan_roots();
        // Both lists are fetched before this test, so lost events alone are enough to start a job
        // even when no single change is known.
        if (batch.empty() && rescan.empty()) {
            schedule(next_delay());
            return;
        }
        // The future is not waited on: the next poll is scheduled by the job itself.
        (void)app_.runtime().spawn_blocking(
            [self = shared_from_this(), batch = std::move(batch), rescan = std::move(rescan)] {
                // Scheduling comes after the run, which keeps batches in order; were run to let an
                // exception out, the next poll would never be set.
                self->run(batch, rescan);
                self->schedule(self->next_delay());
            });
    }

    // The period, or less when everything pending settles sooner: then the next poll finds
    // all of it settled at once rather than up to a period late.
    runtime::Duration next_delay() const {
        const auto settled = watcher_->all_settled_at();
        if (!settled) return options_.period;
        // With a period of 500 ms, changes that settle in 120 ms give 122 ms. A settling time
        // already past gives a negative value, raised to 10 ms below, and one 900 ms away is cut
        // to the period.
        const auto until = *settled - std::chrono::steady_clock::now() + kSettleSlack;
        const auto wait = std::max<runtime::Duration>(
            kMinPollDelay, std::chrono::duration_cast<runtime::Duration>(until));
        return std::min<runtime::Duration>(wait, options_.period);
    }

    void run(const std::vector<FileChange>& batch, const std::vector<fs::path>& rescan) {
        try {
            dispatch_batch(app_, batch, rescan);
            // Gets the batch as it was polled: dispatch_batch works on its own copy, so changes
            // added by a rescan are not in it. Skipped when the dispatch throws.
            if (options_.after_batch) options_.after_batch(batch);
        } catch (const std::exception& e) {
            log::error("fs_dispatch batch panicked: {}", e.what());
        } catch (...) {
            log::error("fs_dispatch batch panicked: unknown error");
        }
    }

    shell::App app_;
    std::shared_ptr<FileWatcher> watcher_;
    FsPollOptions options_;
    runtime::TaskHandle handle_;
};

}  // namespace

void dispatch_batch(const shell::App& app, std::vector<FileChange> batch,
                    const std::vector<fs::path>& rescan_folders) {
    auto db = app.try_state<database::Database>();
    auto config = app.try_state<filesystem::TavvelConfig>();
    auto guard = app.try_state<filesystem::write_guard::WriteGuard>();
    // All three are required, and without them the batch is dropped, not kept for a later poll.
    // The indexing worker further down is passed on as looked up, without such a test.
    if (!db || !config || !guard) {
        log::warn(
            "File changes not dispatched: the database, configuration or write guard is "
            "not set up");
        return;
    }
    if (!rescan_folders.empty()) {
        log::info("File events were lost; comparing {} watched folder(s) with the index",
                  rescan_folders.size());
        // Differences found by the rescan are merged into the batch first, so they and the watched
        // changes go through a single dispatch.
        services::fs_dispatch::merge_changes(
            batch, services::fs_dispatch::rescan_changes(*db, rescan_folders));
    }
    const filesystem::frontmatter::WriteScope scope{*guard, *config};
    // The emit callback refers to `app` by reference, so this context must not be used after the
    // call returns.
    const services::fs_dispatch::Context ctx{
        *db, *config, scope,
        [&app](std::string_view event, const Json& payload) -> Status {
            app.emit(std::string(event), payload);
            return ok();
        },
        app.try_state<services::indexing_worker::IndexingWorker>()};
    services::fs_dispatch::dispatch(ctx, std::move(batch));
}

runtime::TaskHandle start_fs_poll(const shell::App& app, std::shared_ptr<FileWatcher> watcher,
                                  FsPollOptions options) {
    runtime::TaskHandle handle;
    // Read before `options` is moved into the loop.
    const auto first = options.first_delay;
    auto loop =
        std::make_shared<PollLoop>(app.borrowed(), std::move(watcher), std::move(options), handle);
    loop->schedule(first);
    return handle;
}

void start_file_watcher(shell::App& app) {
    std::vector<fs::path> roots;
    if (auto config = app.try_state<filesystem::TavvelConfig>()) {
        // A configuration that cannot be read counts as one without roots.
        const auto user = config->load_user_config().value_or(filesystem::UserConfig{});
        for (const auto& root : user.workspaces.roots) {
            auto p = filesystem::WorkspaceConfig::resolve_path(root.path);
            // A root whose path cannot be resolved is passed over without a log line, and the
            // others are still watched.
            if (!p) continue;
            // A hand-written root the rules forbid ("/", /proc) is never walked.
            if (auto refused = filesystem::root_rules::refusal(*p, config->app_data())) {
                log::warn("Not watching the workspace root {}: {}", root.path, *refused);
                continue;
            }
            roots.push_back(std::move(*p));
        }
    }
    if (roots.empty()) log::info("No workspace roots — file watcher will start with empty set");
    auto watcher = FileWatcher::create(roots);
    if (!watcher) {
        log::warn("Failed to initialize file watcher: {}", watcher.error().message());
        // An empty handle is still registered, so a later lookup finds a WatcherHandle, only one
        // without a watcher. No poll loop is started on this path.
        app.manage<WatcherHandle>(std::make_shared<WatcherHandle>());
        return;
    }
    // The application state, the handle and the poll loop all share this one watcher.
    app.manage<FileWatcher>(*watcher);
    app.manage<WatcherHandle>(std::make_shared<WatcherHandle>(WatcherHandle{*watcher}));
    log::info("File watcher initialized for all workspace roots");
    (void)start_fs_poll(app, *watcher);
}

}  // namespace tavvel_lib
