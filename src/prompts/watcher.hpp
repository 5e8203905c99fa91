#pragma once
// Notices when the overlay `prompts.yaml` is created or changed by hand while the program
// runs. Its folder is watched, not the file, so that the file's first creation and its
// replacement by rename are seen. The watcher only collects; the caller asks every so often
// whether the overlay changed since it last asked, and reloads.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "filesystem/inotify_tree.hpp"
#include "util/result.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::prompts {

class PromptsWatcher {
  public:
    static Result<std::shared_ptr<PromptsWatcher>> create(std::filesystem::path overlay_path);

    // True when a creation or change of the overlay arrived since the previous call (also
    // when events were lost, since one of them may have been the overlay's). Several events
    // give one true answer; a removal is no change. Never waits.
    bool poll_changes();

    // Hands an item in as the notifier would (tests report errors with it).
    void report(filesystem::watcher::NotifierItem item);
    using Pending = std::deque<filesystem::watcher::NotifierItem>;
    static constexpr std::size_t kMaxPending = 4096;
    // Waits until `ready` holds for the items waiting for the next poll (true) or `limit`
    // passed; tests order themselves after the notifier with it.
    bool wait_pending(const std::function<bool(const Pending&)>& ready,
                      std::chrono::milliseconds limit);

    struct Channel {
        util::Mutex mu;
        std::condition_variable_any cv;
        Pending items GUARDED_BY(mu);
        // An item that cannot concern the overlay is dropped once kMaxPending wait.
        void push(filesystem::watcher::NotifierItem item, bool relevant);
    };

  private:
    explicit PromptsWatcher(std::filesystem::path overlay_path);

    std::filesystem::path overlay_path_;
    // The overlay's name under the folder as it is watched (links in the folder resolved).
    std::filesystem::path watched_path_;
    std::shared_ptr<Channel> channel_ = std::make_shared<Channel>();
    std::unique_ptr<filesystem::watcher::InotifyTree> tree_;
    util::Mutex poll_mu_;
    bool disconnected_ GUARDED_BY(poll_mu_) = false;
};

}  // namespace tavvel_lib::prompts
