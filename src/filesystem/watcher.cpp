/*
 * Turns raw notifier events into settled changes. The notifier's handler stamps each item with its
 * arrival time and queues it in the shared channel; poll_changes empties that queue, merges the
 * events per path into the pending map and hands out the paths that have gone quiet. Two mutexes
 * divide the work: the channel's covers the queue, mu_ covers the tree, the pending map and the
 * flags. Where both are needed, mu_ is taken first, and the handler takes the channel's alone, so
 * the notifier does not wait for a poll to finish its work.
 */
#include "filesystem/watcher.hpp"

#include "filesystem/file_io.hpp"
#include "filesystem/lossy_text.hpp"
#include "filesystem/watch_filter.hpp"
#include "util/log.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::filesystem::watcher {

namespace fs = std::filesystem;

std::string_view wire_name(FileChangeType type) {
    switch (type) {
        case FileChangeType::Created:
            return "created";
        case FileChangeType::Modified:
            return "modified";
        case FileChangeType::Deleted:
            return "deleted";
        case FileChangeType::Moved:
            return "moved";
    }
    // Reached only by a value outside the enum.
    return "modified";
}

// Keeps one entry per path. Each event restarts the quiet period, even one that leaves the kind
// alone. Otherwise the later kind wins: created then deleted ends as deleted, and deleted then
// modified ends as modified.
void PendingChanges::merge(const fs::path& path, Kind kind, std::optional<fs::path> from,
                           Clock::time_point now) {
    const auto it = entries_.find(path);
    if (it == entries_.end()) {
        entries_.emplace(path, Entry{kind, std::move(from), now});
        return;
    }
    Entry& e = it->second;
    e.touched = now;
    // A created file stays created however often it is written before it settles, a moved
    // one stays moved, and a rename whose other half is unknown waits for the disk to say.
    const bool keep = kind == Kind::Modified && (e.kind == Kind::UnresolvedRename ||
                                                 e.kind == Kind::Moved || e.kind == Kind::Created);
    // The touch time is already renewed above, and the old location of a move is kept because from
    // is not overwritten.
    if (keep) return;
    e.kind = kind;
    e.from = std::move(from);
}

// Filtering comes before classification, so an event can lose some of its paths and be read
// differently for it.
void PendingChanges::record(const RawEvent& event, Clock::time_point now) {
    std::vector<fs::path> paths;
    for (const auto& p : event.paths) {
        if (is_watched_path(p)) paths.push_back(p);
    }
    if (paths.empty()) return;
    switch (event.kind) {
        case RawKind::Created:
            for (const auto& p : paths) merge(p, Kind::Created, std::nullopt, now);
            return;
        case RawKind::DataModified:
            for (const auto& p : paths) merge(p, Kind::Modified, std::nullopt, now);
            return;
        // Metadata changes neither add an entry nor extend the quiet period of one that is
        // pending.
        case RawKind::MetadataModified:
            return;
        case RawKind::Removed:
            for (const auto& p : paths) merge(p, Kind::Deleted, std::nullopt, now);
            return;
        case RawKind::Renamed:
            // One path is left when the notifier knew only one side, or when the other side was
            // filtered out. Renaming a.txt.tmp to a.txt leaves a.txt, which settle reports as
            // created if it exists by then.
            if (paths.size() == 1) {
                merge(paths[0], Kind::UnresolvedRename, std::nullopt, now);
            } else {
                // The order matters: the first path is the old location, the second the new one,
                // and the entry is filed under the new one.
                merge(paths[1], Kind::Moved, paths[0], now);
            }
            return;
    }
}

// The latest touch decides, since the other entries become quiet no later than that one. With
// touches at 0 ms and 400 ms the answer is 900 ms.
std::optional<PendingChanges::Clock::time_point> PendingChanges::last_quiet_at() const {
    std::optional<Clock::time_point> last;
    for (const auto& [path, e] : entries_) {
        if (!last || e.touched > *last) last = e.touched;
    }
    if (last) *last += kQuietPeriod;
    return last;
}

std::vector<FileChange> PendingChanges::settle(Clock::time_point now,
                                               const std::function<bool(const fs::path&)>& exists) {
    std::vector<FileChange> out;
    for (auto it = entries_.begin(); it != entries_.end();) {
        // A path touched exactly 500 ms ago counts as quiet, which agrees with the moment
        // last_quiet_at gives.
        if (now - it->second.touched < kQuietPeriod) {
            ++it;
            continue;
        }
        FileChange change;
        change.path = it->first;
        switch (it->second.kind) {
            case Kind::Created:
                change.change_type = FileChangeType::Created;
                break;
            case Kind::Modified:
                change.change_type = FileChangeType::Modified;
                break;
            case Kind::Deleted:
                change.change_type = FileChangeType::Deleted;
                break;
            case Kind::Moved:
                change.change_type = FileChangeType::Moved;
                change.from = it->second.from;
                break;
            case Kind::UnresolvedRename:
                // The disk is asked only now, after the burst, so a file that was renamed away and
                // put back within the quiet period is not reported as deleted.
                change.change_type =
                    exists(it->first) ? FileChangeType::Created : FileChangeType::Deleted;
                break;
        }
        out.push_back(std::move(change));
        // erase gives the next entry, so the loop advances without using the iterator it has just
        // invalidated.
        it = entries_.erase(it);
    }
    return out;
}

Result<std::shared_ptr<FileWatcher>> FileWatcher::create(const std::vector<fs::path>& folders) {
    std::shared_ptr<FileWatcher> watcher(new FileWatcher());
    auto channel = std::make_shared<Channel>();
    // The channel is in place before the tree exists, because events may arrive as soon as a
    // folder is watched.
    watcher->channel_ = channel;
    // The handler holds the channel itself, so it can never outlive what it sends to.
    auto tree = InotifyTree::create([channel](NotifierItem item) {
        const auto now = PendingChanges::Clock::now();
        util::MutexLock lock(channel->mu);
        channel->items.emplace_back(now, std::move(item));
    });
    // This is the one failure that ends creation; the folder loop below only warns, so the watcher
    // may come back watching nothing.
    if (!tree) return fail(tree.error().prefixed("Failed to create file watcher: "));
    watcher->tree_ = std::move(*tree);
    for (const auto& folder : folders) {
        if (!is_folder(folder)) {
            log::warn("Skipping non-directory watch path: {}", quote_path(folder));
            continue;
        }
        if (auto st = watcher->tree_->watch(folder); !st) {
            log::warn("Failed to watch {}: {}", quote_path(folder), st.error().message());
            continue;
        }
        log::info("File watcher watching {}", quote_path(folder));
    }
    return watcher;
}

FileWatcher::~FileWatcher() = default;

// mu_ is held across the call because the tree is also used by unwatch_path, take_rescan_roots and
// watch_count.
Status FileWatcher::watch_path(const fs::path& folder) {
    util::MutexLock lock(mu_);
    if (auto st = tree_->watch(folder); !st) {
        return fail(st.error().prefixed("Failed to watch " + quote_path(folder) + ": "));
    }
    log::info("File watcher now watching {}", quote_path(folder));
    return ok();
}

Status FileWatcher::unwatch_path(const fs::path& folder) {
    util::MutexLock lock(mu_);
    auto removed = tree_->unwatch(folder);
    if (!removed) {
        return fail(removed.error().prefixed("Failed to unwatch " + quote_path(folder) + ": "));
    }
    if (*removed == InotifyTree::Unwatch::NotWatched) {
        log::debug("unwatch skipped — path was not registered: {}", quote_path(folder));
    } else {
        log::info("File watcher stopped watching {}", quote_path(folder));
    }
    return ok();
}

std::vector<FileChange> FileWatcher::poll_changes() {
    util::MutexLock lock(mu_);
    std::deque<std::pair<PendingChanges::Clock::time_point, NotifierItem>> items;
    {
        util::MutexLock channel_lock(channel_->mu);
        // Swapping with an empty queue keeps the channel locked for a moment only; the merging and
        // logging below run without it.
        items.swap(channel_->items);
    }
    for (auto& [came, item] : items) {
        if (auto* event = std::get_if<RawEvent>(&item)) {
            // The arrival time is used, not the time of this poll, so a late poll does not make a
            // path wait another half second.
            pending_.record(*event, came);
            continue;
        }
        const auto& error = std::get<NotifierError>(item);
        log::warn("File watch error: {}", error.message);
        // The flag stays set over further polls until take_rescan_roots collects it.
        if (error.overflow) rescan_ = true;
        if (error.fatal) disconnected_ = true;
    }
    if (disconnected_) log::error("File watcher channel disconnected");
    // Pending changes are still settled after a fatal error, so what was received before it is not
    // lost.
    return pending_.settle(PendingChanges::Clock::now(), exists_following_links);
}

// Items still waiting in the channel are not counted; they enter the map at the next poll_changes.
std::optional<PendingChanges::Clock::time_point> FileWatcher::all_settled_at() const {
    util::MutexLock lock(mu_);
    return pending_.last_quiet_at();
}

std::vector<fs::path> FileWatcher::take_rescan_roots() {
    util::MutexLock lock(mu_);
    if (!rescan_) return {};
    // Clearing the flag makes the request one-shot: a second call gives nothing until another
    // overflow has been polled.
    rescan_ = false;
    return tree_->roots();
}

// Takes the channel's mutex but not mu_, as the handler does, so the item has no effect before the
// next poll_changes.
void FileWatcher::report(NotifierItem item) {
    const auto now = PendingChanges::Clock::now();
    util::MutexLock lock(channel_->mu);
    channel_->items.emplace_back(now, std::move(item));
}

std::size_t FileWatcher::watch_count() const {
    util::MutexLock lock(mu_);
    return tree_->watch_count();
}

}  // namespace tavvel_lib::filesystem::watcher
