/*
 * Watches the folder of the overlay file and tells a poller whether the prompts should be loaded
 * again. The notifier's handler queues items on a shared channel; `poll_changes` takes the whole
 * queue and reduces it to one yes or no, leaving the reload to its caller. Watching the folder
 * rather than the file means that an overlay created later, or replaced by a rename, is still
 * noticed.
 */
#include "prompts/watcher.hpp"

#include <system_error>
#include <utility>
#include <variant>

#include "util/log.hpp"
#include "util/text.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::prompts {

namespace fs = std::filesystem;
using filesystem::watcher::InotifyTree;
using filesystem::watcher::NotifierError;
using filesystem::watcher::NotifierItem;
using filesystem::watcher::RawEvent;
using filesystem::watcher::RawKind;

namespace {

// Paths are compared as written, without resolving links, which is why both spellings of the
// overlay are tried. One match among the event's paths is enough.
bool names_overlay(const RawEvent& event, const fs::path& overlay, const fs::path& watched) {
    for (const auto& path : event.paths) {
        if (path == watched || path == overlay) return true;
    }
    return false;
}

}  // namespace

PromptsWatcher::PromptsWatcher(fs::path overlay_path)
    : overlay_path_(std::move(overlay_path)), watched_path_(overlay_path_) {}

Result<std::shared_ptr<PromptsWatcher>> PromptsWatcher::create(fs::path overlay_path) {
    std::shared_ptr<PromptsWatcher> watcher(new PromptsWatcher(std::move(overlay_path)));
    const fs::path parent = watcher->overlay_path_.parent_path();
    fs::path folder = parent;
    if (!parent.empty()) {
        // Event paths name the folder as it is watched; a folder reached through a link is
        // watched under its real path.
        std::error_code ec;
        folder = fs::canonical(parent, ec);
        // Resolving fails if the folder does not exist, for one; the path as given is then used.
        // If /cfg links to /data/cfg, the overlay is also known as /data/cfg/prompts.yaml.
        if (ec) folder = parent;
        watcher->watched_path_ = folder / watcher->overlay_path_.filename();
    }
    // The handler holds the channel only, and never blocks.
    auto tree = InotifyTree::create([channel = watcher->channel_, overlay = watcher->overlay_path_,
                                     watched = watcher->watched_path_](NotifierItem item) {
        const auto* event = std::get_if<RawEvent>(&item);
        // Errors count as relevant, so the queue's bound never discards them.
        const bool relevant = !event || names_overlay(*event, overlay, watched);
        channel->push(std::move(item), relevant);
    });
    if (!tree) return fail(tree.error().prefixed("Failed to create prompts watcher: "));
    watcher->tree_ = std::move(*tree);
    // A bare file name has no parent folder, so no watch is set and creation still succeeds.
    if (!parent.empty()) {
        if (auto watched = watcher->tree_->watch(folder, InotifyTree::Depth::Folder); !watched) {
            return fail(watched.error().prefixed("Failed to watch prompts config: "));
        }
    }
    log::info("Prompts watcher started for {}",
              util::debug_quoted(watcher->overlay_path_.string()));
    return watcher;
}

void PromptsWatcher::Channel::push(NotifierItem item, bool relevant) {
    {
        util::MutexLock lock(mu);
        // The folder also holds the database, whose writes can come by the thousand between
        // two polls; past the bound only what may concern the overlay is kept.
        if (!relevant && items.size() >= kMaxPending) return;
        items.push_back(std::move(item));
    }
    cv.notify_all();
}

void PromptsWatcher::report(NotifierItem item) { channel_->push(std::move(item), true); }

bool PromptsWatcher::wait_pending(const std::function<bool(const Pending&)>& ready,
                                  std::chrono::milliseconds limit) {
    // The queue is inspected, not emptied. `ready` runs with the channel locked, so it must not
    // call `report` or `poll_changes`.
    util::UniqueMutexLock lock(channel_->mu);
    return channel_->cv.wait_for(lock, limit,
                                 [&]() REQUIRES(channel_->mu) { return ready(channel_->items); });
}

bool PromptsWatcher::poll_changes() {
    util::MutexLock poll_lock(poll_mu_);
    std::deque<NotifierItem> items;
    {
        util::MutexLock lock(channel_->mu);
        // Swapping the queue out keeps the lock short, so the handler does not wait while items
        // are examined and logged.
        items.swap(channel_->items);
    }
    bool changed = false;
    for (auto& item : items) {
        if (const auto* error = std::get_if<NotifierError>(&item)) {
            log::warn("Prompts watcher error: {}", error->message);
            // Lost events may have held the overlay's; a reload too many costs little.
            if (error->overflow) changed = true;
            // The flag stays set, so every later poll logs the disconnection again. A fatal error
            // alone does not count as a change.
            if (error->fatal) disconnected_ = true;
            continue;
        }
        const auto& event = std::get<RawEvent>(item);
        // Unrelated events are queued too while there is room, so the names are checked again. A
        // removal asks for no reload; an overlay that is then created anew does.
        if (event.kind == RawKind::Removed || !names_overlay(event, overlay_path_, watched_path_)) {
            continue;
        }
        log::debug("Prompts config file changed: {}", util::debug_quoted(overlay_path_.string()));
        changed = true;
    }
    if (disconnected_) log::error("Prompts watcher channel disconnected");
    return changed;
}

}  // namespace tavvel_lib::prompts
