#pragma once
// A recursive watch over folders through inotify. The kernel watches one folder at a time,
// so every folder below a root gets a watch of its own, folders that appear later get one as
// they appear (their contents are reported as created, since files may land before the watch
// does), and a folder moved inside the tree keeps its watches under its new path. The two
// halves of a rename are paired by their cookie. Results go to a handler on the notifier's
// own thread; the handler must not block.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace tavvel_lib::filesystem::watcher {

enum class RawKind { Created, DataModified, MetadataModified, Renamed, Removed };

struct RawEvent {
    RawKind kind = RawKind::Created;
    // One path; a rename whose both halves were seen has the old path, then the new one.
    std::vector<std::filesystem::path> paths;
};

// What the notifier could not deliver as an event. `overflow`: the kernel dropped events,
// so the watched folders must be looked at again. `fatal`: nothing more will arrive.
struct NotifierError {
    std::string message;
    bool overflow = false;
    bool fatal = false;
};

using NotifierItem = std::variant<RawEvent, NotifierError>;
using NotifierHandler = std::function<void(NotifierItem)>;

class InotifyTree {
  public:
    static Result<std::unique_ptr<InotifyTree>> create(NotifierHandler handler);
    ~InotifyTree();
    InotifyTree(const InotifyTree&) = delete;
    InotifyTree& operator=(const InotifyTree&) = delete;

    // Tree: `folder` and every folder below it. Folder: `folder` alone, its subfolders
    // reported as entries but never watched themselves.
    enum class Depth { Tree, Folder };
    // Watches `folder` to `depth`; links are never followed. The error text is the reason
    // alone (the caller names the folder). Folders already watched are kept when a subfolder
    // fails.
    Status watch(const std::filesystem::path& folder, Depth depth = Depth::Tree);

    enum class Unwatch { Removed, NotWatched };
    // Drops the watches of a folder given to watch(), except those another root still needs.
    Result<Unwatch> unwatch(const std::filesystem::path& folder);

    std::vector<std::filesystem::path> roots() const;
    std::size_t watch_count() const;

    struct State;

  private:
    explicit InotifyTree(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tavvel_lib::filesystem::watcher
