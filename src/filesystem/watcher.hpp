#pragma once
// The file watcher: notices what other programs do inside the workspace folders and hands
// out settled changes. Bursts (an editor's temporary file and rename, repeated writes, a
// folder copy) collapse into one change per path once the path has been quiet for half a
// second. It does not act on the changes; the change dispatch does.

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/inotify_tree.hpp"
#include "util/result.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::filesystem::watcher {

enum class FileChangeType { Created, Modified, Deleted, Moved };

// "created", "modified", "deleted", "moved".
std::string_view wire_name(FileChangeType type);

struct FileChange {
    std::filesystem::path path;  // for a move, the new location
    FileChangeType change_type = FileChangeType::Created;
    std::optional<std::filesystem::path> from;  // a move's old location
    std::optional<std::string> document_id;     // filled by the dispatch

    friend bool operator==(const FileChange&, const FileChange&) = default;
};

// The pending-change map: classification of raw events, the merge of kinds per path and
// the settling of quiet paths. Kept apart from the notifier so that time can be given.
class PendingChanges {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kQuietPeriod{500};

    void record(const RawEvent& event, Clock::time_point now);
    // Every entry untouched for the quiet period, as a change, removed from the map. An
    // unresolved rename becomes created when `exists` holds for its path, else deleted.
    std::vector<FileChange> settle(Clock::time_point now,
                                   const std::function<bool(const std::filesystem::path&)>& exists);
    std::size_t size() const { return entries_.size(); }
    // When the path touched last becomes quiet; none while nothing is pending.
    std::optional<Clock::time_point> last_quiet_at() const;

  private:
    enum class Kind { Created, Modified, Deleted, Moved, UnresolvedRename };
    struct Entry {
        Kind kind;
        std::optional<std::filesystem::path> from;
        Clock::time_point touched;
    };
    void merge(const std::filesystem::path& path, Kind kind,
               std::optional<std::filesystem::path> from, Clock::time_point now);

    std::map<std::filesystem::path, Entry> entries_;
};

class FileWatcher {
  public:
    // Watches each folder recursively; a path that is not a folder, or cannot be watched, is
    // passed over with a warning. Fails only when the notifier itself cannot be created.
    static Result<std::shared_ptr<FileWatcher>> create(
        const std::vector<std::filesystem::path>& folders);
    ~FileWatcher();

    Status watch_path(const std::filesystem::path& folder);
    // Succeeds, with a debug line, for a folder that was not watched.
    Status unwatch_path(const std::filesystem::path& folder);

    // Drains what the notifier sent and gives the changes whose paths have been quiet for
    // the quiet period, counted from when the notifier sent each event. Never waits.
    std::vector<FileChange> poll_changes();
    // When every change drained so far will have settled; none while nothing is pending.
    std::optional<PendingChanges::Clock::time_point> all_settled_at() const;

    // The watched folders when the kernel dropped events since the last call (they have to
    // be scanned again to find what was missed); empty otherwise.
    std::vector<std::filesystem::path> take_rescan_roots();

    std::size_t watch_count() const;

    // Hands an item in as the notifier would; tests report lost events with it.
    void report(NotifierItem item);

    struct Channel {
        util::Mutex mu;
        // Each item with the moment it came.
        std::deque<std::pair<PendingChanges::Clock::time_point, NotifierItem>> items GUARDED_BY(mu);
    };

  private:
    FileWatcher() = default;

    mutable util::Mutex mu_;
    std::shared_ptr<Channel> channel_;
    std::unique_ptr<InotifyTree> tree_;
    PendingChanges pending_ GUARDED_BY(mu_);
    bool rescan_ GUARDED_BY(mu_) = false;
    bool disconnected_ GUARDED_BY(mu_) = false;
};

// Managed state: the watcher, or nothing when it could not be created at start-up.
struct WatcherHandle {
    std::shared_ptr<FileWatcher> watcher;
};

}  // namespace tavvel_lib::filesystem::watcher
