#include "filesystem/inotify_tree.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "filesystem/paths.hpp"
#include "filesystem/watch_filter.hpp"
#include "util/log_if_failed.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::filesystem::watcher {

namespace fs = std::filesystem;

namespace {

// Metadata changes are asked for so that they can be told apart and ignored; IN_CLOSE_WRITE
// is not, since `touch` on an existing file closes it after writing nothing.
constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                           IN_EXCL_UNLINK;

// How long the first half of a rename waits for its second half when a read ended between
// them; the kernel queues both halves together, so this is only a read boundary.
constexpr int kRenamePairWaitMs = 20;

std::string reason(int err) {
    if (err == ENOSPC) {
        return "the system's limit on watched folders is reached (raise "
               "fs.inotify.max_user_watches)";
    }
    if (err == EMFILE) return "the system's limit on file watchers is reached";
    return std::strerror(err);
}

}  // namespace

struct InotifyTree::State {
    int fd = -1;
    int wake_fd = -1;
    NotifierHandler handler;
    std::thread thread;

    mutable util::Mutex mu;
    std::unordered_map<int, fs::path> path_of GUARDED_BY(mu);  // watch descriptor → folder
    std::unordered_map<std::string, int> wd_of GUARDED_BY(mu);
    std::vector<fs::path> roots GUARDED_BY(mu);
    // The roots watched without the folders below them.
    std::vector<fs::path> flat_roots GUARDED_BY(mu);

    ~State() {
        if (fd >= 0) ::close(fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    void emit(RawKind kind, std::vector<fs::path> paths) {
        handler(RawEvent{kind, std::move(paths)});
    }

    bool is_root_locked(const fs::path& folder) const REQUIRES(mu) {
        for (const auto& r : roots) {
            if (r == folder) return true;
        }
        return false;
    }

    bool is_flat_locked(const fs::path& folder) const REQUIRES(mu) {
        return std::find(flat_roots.begin(), flat_roots.end(), folder) != flat_roots.end();
    }

    // Watches `top` and its folders; with `report`, entries found are reported as created
    // (a folder that just appeared may already hold files). The first hard failure is
    // returned; a subfolder that vanished or cannot be read is passed over.
    Status add_tree(const fs::path& top, bool report, bool top_is_root, bool* top_added = nullptr,
                    bool descend = true) {
        std::vector<fs::path> found;
        Status result = ok();
        {
            util::MutexLock lock(mu);
            std::vector<fs::path> stack{top};
            bool first = true;
            while (!stack.empty()) {
                fs::path dir = std::move(stack.back());
                stack.pop_back();
                const bool is_top = first;
                first = false;
                const int wd = ::inotify_add_watch(fd, dir.c_str(), kMask);
                if (wd < 0) {
                    const int err = errno;
                    if (is_top && top_is_root) {
                        return fail(reason(err));
                    }
                    if (err == ENOSPC || err == EMFILE) {
                        result = fail(reason(err));
                        break;
                    }
                    continue;
                }
                const auto known = path_of.find(wd);
                if (known != path_of.end() && known->second != dir) {
                    // The same folder reached a second way (a bind mount): watched once.
                    if (fs::exists(known->second)) continue;
                    wd_of.erase(known->second.native());
                }
                path_of[wd] = dir;
                wd_of[dir.native()] = wd;
                if (is_top && top_added) *top_added = true;
                if (!descend) continue;

                DIR* d = ::opendir(dir.c_str());
                if (!d) continue;
                while (const dirent* e = ::readdir(d)) {
                    const std::string_view name = e->d_name;
                    if (name == "." || name == "..") continue;
                    fs::path child = dir / std::string(name);
                    bool is_dir = e->d_type == DT_DIR;
                    if (e->d_type == DT_UNKNOWN) {
                        struct stat st {};
                        is_dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
                    }
                    if (report) found.push_back(child);
                    if (is_dir && !is_skipped_folder_name(name)) stack.push_back(std::move(child));
                }
                ::closedir(d);
            }
        }
        for (auto& p : found) emit(RawKind::Created, {std::move(p)});
        return result;
    }

    // Forgets (and removes) the watches at and below `folder`, keeping those a root needs.
    void drop_below(const fs::path& folder, bool keep_for_roots) {
        util::MutexLock lock(mu);
        for (auto it = path_of.begin(); it != path_of.end();) {
            bool drop = paths::path_contains(folder, it->second);
            if (drop && keep_for_roots) {
                for (const auto& r : roots) {
                    if (paths::path_contains(r, it->second)) drop = false;
                }
            }
            if (!drop) {
                ++it;
                continue;
            }
            ::inotify_rm_watch(fd, it->first);
            wd_of.erase(it->second.native());
            it = path_of.erase(it);
        }
    }

    // A folder moved inside the tree: its watches follow it.
    void rekey(const fs::path& from, const fs::path& to) {
        util::MutexLock lock(mu);
        for (auto& [wd, p] : path_of) {
            if (!paths::path_contains(from, p)) continue;
            wd_of.erase(p.native());
            p = p == from ? to : to / p.lexically_relative(from);
            wd_of[p.native()] = wd;
        }
    }

    struct PendingFrom {
        uint32_t cookie;
        fs::path path;
        bool is_dir;
    };

    // The first half of a rename without its second: moved out of the tree.
    void flush(std::optional<PendingFrom>& pending) {
        if (!pending) return;
        PendingFrom p = std::move(*pending);
        pending.reset();
        if (p.is_dir) drop_below(p.path, false);
        emit(RawKind::Renamed, {std::move(p.path)});
    }

    void handle(const inotify_event& ev, std::optional<PendingFrom>& pending) {
        if (ev.mask & IN_Q_OVERFLOW) {
            flush(pending);
            std::vector<std::pair<fs::path, bool>> tops;
            {
                util::MutexLock lock(mu);
                for (const auto& r : roots) tops.emplace_back(r, !is_flat_locked(r));
            }
            // Folders made while events were lost have no watch yet. They get one before the
            // loss is reported, so the rescan that follows the report misses nothing.
            for (const auto& [r, descend] : tops) {
                log_if_failed(add_tree(r, false, false, nullptr, descend),
                              "Watching the folders made while events were lost");
            }
            handler(NotifierError{"the kernel dropped file events because its queue was full", true,
                                  false});
            return;
        }
        fs::path dir;
        bool root = false;
        bool flat = false;
        {
            util::MutexLock lock(mu);
            const auto it = path_of.find(ev.wd);
            if (it == path_of.end()) return;
            dir = it->second;
            root = is_root_locked(dir);
            flat = is_flat_locked(dir);
            if (ev.mask & IN_IGNORED) {
                wd_of.erase(dir.native());
                path_of.erase(it);
                return;
            }
        }
        const bool named = ev.len > 0 && ev.name[0] != '\0';
        if (!named) {
            // A folder's own watch: its parent reports it, and only a root speaks for itself.
            if (root && (ev.mask & IN_DELETE_SELF)) emit(RawKind::Removed, {dir});
            if (root && (ev.mask & IN_MOVE_SELF)) emit(RawKind::Renamed, {dir});
            return;
        }
        fs::path path = dir / std::string(ev.name);
        // Below a root watched alone, a new folder is only an entry of it.
        const bool is_dir = ev.mask & IN_ISDIR;
        const bool descend = is_dir && !flat;

        if (pending && !((ev.mask & IN_MOVED_TO) && ev.cookie == pending->cookie)) {
            flush(pending);
        }
        if (ev.mask & IN_MOVED_FROM) {
            pending = PendingFrom{ev.cookie, std::move(path), is_dir};
            return;
        }
        if (ev.mask & IN_MOVED_TO) {
            if (pending) {
                fs::path from = std::move(pending->path);
                pending.reset();
                if (is_dir) rekey(from, path);
                emit(RawKind::Renamed, {std::move(from), path});
            } else {
                emit(RawKind::Renamed, {path});
                if (descend && !is_skipped_folder_name(ev.name)) {
                    log_if_failed(add_tree(path, true, false), "Watching a moved-in folder");
                }
            }
            return;
        }
        if (ev.mask & IN_CREATE) {
            emit(RawKind::Created, {path});
            if (descend && !is_skipped_folder_name(ev.name)) {
                log_if_failed(add_tree(path, true, false), "Watching a new folder");
            }
        }
        // A folder's data never changes by writing; its "modify" is a new timestamp.
        if (ev.mask & IN_MODIFY) {
            emit(is_dir ? RawKind::MetadataModified : RawKind::DataModified, {path});
        }
        if (ev.mask & IN_ATTRIB) emit(RawKind::MetadataModified, {path});
        if (ev.mask & IN_DELETE) emit(RawKind::Removed, {path});
    }

    void run() {
        alignas(inotify_event) char buf[64 * 1024];
        std::optional<PendingFrom> pending;
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        for (;;) {
            const int n = ::poll(fds, 2, pending ? kRenamePairWaitMs : -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                handler(NotifierError{
                    std::string("waiting for file events failed: ") + std::strerror(errno), false,
                    true});
                return;
            }
            if (fds[1].revents) return;
            if (n == 0) {
                flush(pending);
                continue;
            }
            const ssize_t len = ::read(fd, buf, sizeof buf);
            if (len < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                handler(NotifierError{
                    std::string("reading file events failed: ") + std::strerror(errno), false,
                    true});
                return;
            }
            for (ssize_t off = 0; off < len;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
                handle(*ev, pending);
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
    }
};

InotifyTree::InotifyTree(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<InotifyTree>> InotifyTree::create(NotifierHandler handler) {
    auto state = std::make_unique<State>();
    state->handler = std::move(handler);
    state->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state->fd < 0) return fail(reason(errno));
    state->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (state->wake_fd < 0) return fail(Error::from_errno(errno, std::strerror(errno)));
    State* raw = state.get();
    try {
        state->thread = std::thread([raw] { raw->run(); });
    } catch (const std::system_error& e) {
        return fail(std::string("the notifier thread could not start: ") + e.what());
    }
    return std::unique_ptr<InotifyTree>(new InotifyTree(std::move(state)));
}

InotifyTree::~InotifyTree() {
    const uint64_t one = 1;
    if (::write(state_->wake_fd, &one, sizeof one) < 0) {
        // The eventfd cannot be full after one write; nothing else can stop the thread.
    }
    if (state_->thread.joinable()) state_->thread.join();
}

Status InotifyTree::watch(const fs::path& folder, Depth depth) {
    bool top_added = false;
    const bool descend = depth == Depth::Tree;
    Status added = state_->add_tree(folder, false, true, &top_added, descend);
    if (top_added) {
        // Kept as a root even when a subfolder failed, so that unwatch can drop it all.
        util::MutexLock lock(state_->mu);
        if (!state_->is_root_locked(folder)) {
            state_->roots.push_back(folder);
            if (!descend) state_->flat_roots.push_back(folder);
        }
    }
    return added;
}

Result<InotifyTree::Unwatch> InotifyTree::unwatch(const fs::path& folder) {
    {
        util::MutexLock lock(state_->mu);
        auto& roots = state_->roots;
        const auto it = std::find(roots.begin(), roots.end(), folder);
        if (it == roots.end()) return Unwatch::NotWatched;
        roots.erase(it);
        auto& flat = state_->flat_roots;
        flat.erase(std::remove(flat.begin(), flat.end(), folder), flat.end());
    }
    state_->drop_below(folder, true);
    return Unwatch::Removed;
}

std::vector<fs::path> InotifyTree::roots() const {
    util::MutexLock lock(state_->mu);
    return state_->roots;
}

std::size_t InotifyTree::watch_count() const {
    util::MutexLock lock(state_->mu);
    return state_->path_of.size();
}

}  // namespace tavvel_lib::filesystem::watcher
