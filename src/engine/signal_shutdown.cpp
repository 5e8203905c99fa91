#include "engine/signal_shutdown.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "engine/chat_engine.hpp"
#include "engine/embedding_server.hpp"
#include "shell/exit_request.hpp"
#include "util/log.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::engine {

namespace {

// The write end of the process's one signal pipe; the handler's only state.
std::atomic<int> g_signal_fd{-1};

extern "C" void on_termination_signal(int sig) {
    const int saved = errno;
    const unsigned char c = static_cast<unsigned char>(sig);
    [[maybe_unused]] const auto n = ::write(g_signal_fd.load(std::memory_order_relaxed), &c, 1);
    errno = saved;
}

// One listener's reaction to the signals it receives, in the order they come.
struct Listener {
    StopEngines stop;
    std::shared_ptr<shell::ExitRequest> exit;
    std::function<void(int)> exit_now;
    int received = 0;  // touched by the dispatch thread only
    std::thread stopper;

    ~Listener() {
        if (stopper.joinable()) stopper.join();
    }

    void on_signal(int sig) {
        const std::string name = signal_name(sig);
        if (received++ == 0) {
            log::warn("[engine] {} received; stopping sidecars before exit", name);
            // Off the dispatch thread, so that a second signal is heard while servers stop.
            // Without a front to ask (a tool), the process itself ends as the front would.
            stopper = std::thread([stop = stop, exit = exit, exit_now = exit_now] {
                if (stop) stop();
                if (exit) {
                    exit->request_exit(0);
                } else {
                    exit_now(0);
                }
            });
            return;
        }
        log::warn("[engine] {} received again; exiting now", name);
        exit_now(128 + sig);
    }
};

// Handlers are process-wide, so the pipe and its reader are too: created with the first
// listener and kept for the life of the process. The newest live listener gets the signals;
// the handlers that were there before go back once the last listener has gone.
struct Hub {
    util::Mutex mutex;
    int read_fd = -1;
    std::vector<std::weak_ptr<Listener>> listeners GUARDED_BY(mutex);
    std::map<int, struct sigaction> previous GUARDED_BY(mutex);

    std::shared_ptr<Listener> current() {
        util::MutexLock lock(mutex);
        while (!listeners.empty()) {
            if (auto l = listeners.back().lock()) return l;
            listeners.pop_back();
        }
        return nullptr;
    }

    void dispatch() {
        for (;;) {
            unsigned char c = 0;
            const ssize_t n = ::read(read_fd, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            if (auto l = current()) l->on_signal(c);
        }
    }

    Status open_pipe() REQUIRES(mutex) {
        if (read_fd >= 0) return ok();
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return fail(Error::from_errno(errno, std::strerror(errno)));
        // A signal never blocks in its handler: a full pipe drops the byte.
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        read_fd = fds[0];
        g_signal_fd.store(fds[1]);
        std::thread([this] { dispatch(); }).detach();
        return ok();
    }

    // Registers every signal or none.
    Status register_handlers(const std::vector<int>& signals) REQUIRES(mutex) {
        std::vector<std::string> errors;
        std::map<int, struct sigaction> saved;
        for (int sig : signals) {
            struct sigaction sa {};
            sa.sa_handler = on_termination_signal;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = SA_RESTART;
            struct sigaction old {};
            if (::sigaction(sig, &sa, &old) != 0) {
                errors.push_back(signal_name(sig) + ": " + std::strerror(errno));
                continue;
            }
            saved.emplace(sig, old);
        }
        if (!errors.empty()) {
            for (auto& [sig, old] : saved) ::sigaction(sig, &old, nullptr);
            std::string joined;
            for (const auto& e : errors) joined += (joined.empty() ? "" : "; ") + e;
            return fail(joined);
        }
        previous = std::move(saved);
        return ok();
    }

    void drop(const std::shared_ptr<Listener>& gone) {
        util::MutexLock lock(mutex);
        std::erase_if(listeners, [&](const std::weak_ptr<Listener>& w) {
            auto l = w.lock();
            return !l || l == gone;
        });
        if (!listeners.empty()) return;
        for (auto& [sig, old] : previous) ::sigaction(sig, &old, nullptr);
        previous.clear();
    }
};

Hub& hub() {
    static Hub* h = new Hub;  // never destroyed: its thread reads the pipe until the end
    return *h;
}

}  // namespace

class SignalShutdown {
  public:
    explicit SignalShutdown(std::shared_ptr<Listener> listener) : listener_(std::move(listener)) {}
    ~SignalShutdown() {
        hub().drop(listener_);
        listener_.reset();  // joins a stop in progress when this was the last reference
    }

  private:
    std::shared_ptr<Listener> listener_;
};

std::string signal_name(int sig) {
    switch (sig) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "signal " + std::to_string(sig);
    }
}

SignalShutdownOptions default_signal_options() {
    return {{SIGTERM, SIGINT, SIGHUP}, [](int code) { ::_exit(code); }};
}

std::shared_ptr<SignalShutdown> listen_for_termination(const shell::App& app, StopEngines stop,
                                                       SignalShutdownOptions options) {
    auto listener = std::make_shared<Listener>();
    listener->stop = std::move(stop);
    listener->exit = app.try_state<shell::ExitRequest>();
    listener->exit_now = std::move(options.exit_now);
    Hub& h = hub();
    {
        util::MutexLock lock(h.mutex);
        std::erase_if(h.listeners, [](const std::weak_ptr<Listener>& w) { return w.expired(); });
        if (h.listeners.empty()) {
            Status ready = h.open_pipe();
            if (ready) ready = h.register_handlers(options.signals);
            if (!ready) {
                log::warn("[engine] signal shutdown not installed: {}", ready.error().message());
                return nullptr;
            }
        }
        h.listeners.push_back(listener);
    }
    return std::make_shared<SignalShutdown>(std::move(listener));
}

void install_signal_shutdown(const shell::App& app) {
    auto chat = app.try_state<llama_server::ChatEngineHandle>();
    auto embed = app.try_state<embedding_server::EmbeddingEngineHandle>();
    auto listener = listen_for_termination(app, [chat, embed] {
        if (chat) chat->shutdown();
        if (embed) embed->shutdown();
    });
    // Copies of the app share its state.
    if (listener) shell::App(app).manage<SignalShutdown>(std::move(listener));
}

}  // namespace tavvel_lib::engine
