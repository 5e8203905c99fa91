/*
 * Starts a program with its output on two pipes and turns what it writes, and then its end, into
 * events. Child::start prepares the pipes and spawn attributes, spawns, and hands a Shared to a
 * thread running reader_loop, which is where the handler is called. That thread polls both pipes
 * and the pidfd, reaps the process under the mutex, drains what is left and reports the
 * termination. Child's methods work on the same Shared from other threads, and the mutex keeps
 * them from using a pid that has already been given back to the system.
 */
#include "engine/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "util/thread_annotations.hpp"

extern char** environ;

namespace tavvel_lib::engine::process {

// Owned jointly by the Child and the reader thread, so the descriptors close when the later of the
// two lets go. The pid, descriptors and handler are set before the reader starts and not changed
// after, which is why they are read without the lock.
struct Child::Shared {
    pid_t pid = -1;
    int pidfd = -1;  // -1 when the kernel has none: the reader then polls with waitpid
    std::array<int, 2> fds{-1, -1};  // read ends of standard output and standard error
    EventHandler on_event;

    util::Mutex mutex;  // guards reaped (and so the pid's validity), terminated
    std::condition_variable_any changed;
    bool reaped GUARDED_BY(mutex) = false;
    bool terminated GUARDED_BY(mutex) = false;  // the termination event has been handed out
    std::thread reader;

    ~Shared() {
        for (int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
        if (pidfd >= 0) ::close(pidfd);
    }
};

namespace {

using Shared = Child::Shared;

constexpr int kNoPidfdPollMs = 50;
// Output read after the end, from a descendant that kept the pipe open, stops here.
constexpr std::size_t kMaxDrainBytes = 1024 * 1024;

// Gives -1 with errno set when the kernel or the build headers lack the call; the reader then
// falls back to a timed poll, so this is no error for start.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// At most one field is set: exit status 3 gives code 3 and no signal, a SIGKILL gives signal 9 and
// no code.
Termination termination_of(int status) {
    Termination t;
    if (WIFEXITED(status)) t.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) t.signal = WTERMSIG(status);
    return t;
}

// Splits one stream into lines.
class LineSplitter {
  public:
    template <class Emit>
    void feed(std::string_view data, Emit&& emit) {
        while (!data.empty()) {
            const size_t nl = data.find('\n');
            const size_t take = nl == data.npos ? data.size() : nl;
            // pending_ is shorter than kMaxLineBytes here because a full piece is handed out at
            // once, so room is at least 1 and every pass makes progress.
            const size_t room = kMaxLineBytes - pending_.size();
            if (take >= room) {
                pending_.append(data.substr(0, room));
                emit(std::move(pending_));
                // A moved-from string has unspecified contents, so it is emptied before it is used
                // again.
                pending_.clear();
                data.remove_prefix(room);
                // The line filled the piece exactly and its break comes next; leaving the break in
                // place would produce an extra empty line.
                if (take == room && nl == room) data.remove_prefix(1);
                continue;
            }
            pending_.append(data.substr(0, take));
            if (nl == data.npos) return;
            emit(std::move(pending_));
            pending_.clear();
            data.remove_prefix(nl + 1);
        }
    }
    template <class Emit>
    void flush(Emit&& emit) {
        // The last output may lack a line break and still counts as a line; an empty rest yields
        // nothing.
        if (!pending_.empty()) emit(std::move(pending_));
        pending_.clear();
    }

  private:
    std::string pending_;
};

// Takes its own reference to the state, so it can outlive the Child. The loop ends when the
// process has been reaped, not when the streams close, since a program may close its output and go
// on running.
void reader_loop(std::shared_ptr<Shared> s) {
    std::array<LineSplitter, 2> lines;
    std::array<bool, 2> open{s->fds[0] >= 0, s->fds[1] >= 0};
    const Event::Kind kinds[2] = {Event::Kind::Stdout, Event::Kind::Stderr};
    char buffer[16 * 1024];

    auto emit_line = [&](int i) {
        return [&, i](std::string line) { s->on_event(Event{kinds[i], std::move(line), {}}); };
    };
    // Reads what is there now; false once the stream has ended or failed.
    auto read_some = [&](int i, size_t* budget) {
        for (;;) {
            const ssize_t n = ::read(s->fds[i], buffer, sizeof buffer);
            if (n > 0) {
                lines[i].feed(std::string_view(buffer, static_cast<size_t>(n)), emit_line(i));
                // Without a budget one read per round is enough: poll reports leftover data again,
                // so a busy stream cannot hold up the other one or the process's end.
                if (!budget) return true;
                if (*budget <= static_cast<size_t>(n)) return false;
                *budget -= static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // The read ends are non-blocking, so an empty pipe shows up as EAGAIN and the stream
            // stays open.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n < 0) {
                s->on_event(
                    Event{Event::Kind::Error,
                          fmt::format("reading the output failed: {}", std::strerror(errno)),
                          {}});
            }
            return false;
        }
    };
    auto close_stream = [&](int i) {
        lines[i].flush(emit_line(i));
        open[i] = false;
    };

    std::optional<Termination> ended;
    while (!ended) {
        std::array<pollfd, 3> p{};
        // poll skips negative descriptors, so closed streams and a missing pidfd keep their slots
        // and the indices stay fixed.
        p[0] = {open[0] ? s->fds[0] : -1, POLLIN, 0};
        p[1] = {open[1] ? s->fds[1] : -1, POLLIN, 0};
        p[2] = {s->pidfd, POLLIN, 0};
        const int timeout = s->pidfd >= 0 ? -1 : kNoPidfdPollMs;
        const int rc = ::poll(p.data(), p.size(), timeout);
        if (rc < 0 && errno != EINTR) {
            s->on_event(
                Event{Event::Kind::Error,
                      fmt::format("waiting for the output failed: {}", std::strerror(errno)),
                      {}});
            ::poll(nullptr, 0, kNoPidfdPollMs);  // no busy loop while this persists
        }
        for (int i = 0; i < 2; ++i) {
            if (open[i] && (p[i].revents & (POLLIN | POLLHUP | POLLERR)) &&
                !read_some(i, nullptr)) {
                close_stream(i);
            }
        }
        // A pidfd becomes readable when the process ends. Without one, waitpid is asked in every
        // round, which the timeout brings round at least every 50 ms or so.
        if (s->pidfd < 0 || (p[2].revents & POLLIN)) {
            // Reaping frees the pid for reuse, so waitpid and the change of reaped happen under
            // one lock; otherwise kill could signal an unrelated process in between.
            util::MutexLock lock(s->mutex);
            int status = 0;
            const pid_t r = ::waitpid(s->pid, &status, WNOHANG);
            // ECHILD means the status is no longer there to collect; the end is then reported with
            // neither code nor signal instead of looping forever.
            if (r == s->pid || (r < 0 && errno == ECHILD)) {
                s->reaped = true;
                ended = r == s->pid ? termination_of(status) : Termination{};
            }
        }
    }
    // What was written before the end is in the pipes now.
    for (int i = 0; i < 2; ++i) {
        if (!open[i]) continue;
        // A descendant may still hold the pipe, so end of file may not come. Reading stops when
        // the pipe is empty, or at the budget if the writer keeps it filled.
        size_t budget = kMaxDrainBytes;
        read_some(i, &budget);
        close_stream(i);
    }
    s->on_event(Event{Event::Kind::Terminated, {}, *ended});
    {
        util::MutexLock lock(s->mutex);
        // Set only after the handler has returned, so a waiter that sees it knows the termination
        // event has been dealt with.
        s->terminated = true;
    }
    s->changed.notify_all();
}

struct SpawnResources {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actions_ready = false;
    bool attr_ready = false;
    ~SpawnResources() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attr_ready) posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

// Variables from `set` go in after the filtering, so they survive a matching drop prefix: dropping
// "FOO_" while setting FOO_A to 1 leaves just FOO_A=1 of that family.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& set,
    const std::vector<std::string>& drop_prefixes) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool drop = false;
        for (const std::string& prefix : drop_prefixes) {
            if (name.rfind(prefix, 0) == 0) drop = true;
        }
        for (const auto& [k, v] : set) {
            if (name == k) drop = true;
        }
        if (!drop) out.emplace_back(entry);
    }
    for (const auto& [k, v] : set) out.push_back(k + "=" + v);
    return out;
}

Child::Child(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Result<std::unique_ptr<Child>> Child::start(const Command& command, EventHandler on_event) {
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    // Close-on-exec keeps other programs started by this process from inheriting a write end,
    // which would delay end of file here.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        return fail(Error::from_errno(errno, std::strerror(errno)));
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return fail(Error::from_errno(e, std::strerror(e)));
    }
    auto close_write_ends = [&] {
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
    };
    auto shared = std::make_shared<Shared>();
    shared->fds = {out_pipe[0], err_pipe[0]};
    shared->on_event = std::move(on_event);
    // Only the read ends become non-blocking; the child's ends are separate open files and keep
    // blocking writes.
    for (int fd : shared->fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    SpawnResources r;
    posix_spawn_file_actions_init(&r.actions);
    r.actions_ready = true;
    posix_spawnattr_init(&r.attr);
    r.attr_ready = true;
    posix_spawn_file_actions_addopen(&r.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&r.actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&r.actions, err_pipe[1], 2);
    // Must come after the dup2 actions, since their source descriptors are usually 3 or higher and
    // would be closed before being copied.
    posix_spawn_file_actions_addclosefrom_np(&r.actions, 3);
    // Blocked or ignored signals of this process (a signal listener, SIGPIPE) are not the
    // child's business.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&r.attr, &none);
    posix_spawnattr_setsigdefault(&r.attr, &all);
    // Without these flags posix_spawn ignores the mask and the default set given above.
    posix_spawnattr_setflags(&r.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_text;
    argv_text.push_back(command.program.string());
    argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    // The pointers refer into argv_text, which must not grow or change from here until the spawn;
    // the same holds for env_text.
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = command.environment;
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, command.program.c_str(), &r.actions, &r.attr, argv.data(), envp.data());
    // The parent's copies must go whether or not the spawn worked: while one is open, the reader
    // never sees end of file.
    close_write_ends();
    if (rc != 0) return fail(Error::from_errno(rc, std::strerror(rc)));
    shared->pid = pid;
    // Nothing here reaps the child before the reader starts, so the pid still names it even if it
    // has already exited.
    shared->pidfd = open_pidfd(pid);

    try {
        // If no thread can be made, the child would block on full pipes and stay a zombie, so it
        // is killed and reaped before the error is returned.
        shared->reader = std::thread(reader_loop, shared);
    } catch (const std::system_error& e) {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return fail(fmt::format("the output reader could not start: {}", e.what()));
    }
    return std::unique_ptr<Child>(new Child(std::move(shared)));
}

Child::~Child() {
    if (!shared_->reader.joinable()) return;
    bool done = false;
    {
        util::MutexLock lock(shared_->mutex);
        done = shared_->terminated;
    }
    // Once terminated is set the reader has almost nothing left to do, so the join is short. A
    // Child destroyed inside its own handler finds the flag unset and detaches, which avoids a
    // thread joining itself.
    if (done) {
        shared_->reader.join();
    } else {
        shared_->reader.detach();  // it owns what it needs and ends with the process
    }
}

pid_t Child::pid() const { return shared_->pid; }

Status Child::kill() {
    util::MutexLock lock(shared_->mutex);
    // Under the lock the reader cannot reap, so the pid still names our child.
    if (shared_->reaped) return fail("the process has already ended");
    int rc = -1;
    // Preset so that a missing pidfd takes the same path as a kernel without the call: both fall
    // back to plain kill.
    errno = ENOSYS;
#ifdef SYS_pidfd_send_signal
    if (shared_->pidfd >= 0) {
        rc =
            static_cast<int>(::syscall(SYS_pidfd_send_signal, shared_->pidfd, SIGKILL, nullptr, 0));
    }
#endif
    if (rc != 0 && errno == ENOSYS) rc = ::kill(shared_->pid, SIGKILL);
    if (rc != 0) return fail(Error::from_errno(errno, std::strerror(errno)));
    return ok();
}

bool Child::has_ended() const {
    util::MutexLock lock(shared_->mutex);
    if (shared_->reaped) return true;
    // Zeroed because, with WNOHANG, si_pid left at 0 is how a running child is told from an ended
    // one. WNOWAIT leaves the status for the reader to collect.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(shared_->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return true;
    }
    return info.si_pid != 0;
}

// Called from the event handler this would use up the whole limit, since the flag is set on that
// same thread after the handler returns.
bool Child::wait_for_termination(std::chrono::milliseconds limit) {
    util::UniqueMutexLock lock(shared_->mutex);
    return shared_->changed.wait_for(
        lock, limit, [&]() REQUIRES(shared_->mutex) { return shared_->terminated; });
}

}  // namespace tavvel_lib::engine::process
