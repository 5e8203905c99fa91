#pragma once
// The async runtime: a pool of worker threads for tasks (command bodies, background
// loops), a separate pool for blocking file and database work, timers, and orderly
// shutdown that joins every thread. Built on standalone Asio.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/result.hpp"

namespace tavvel_lib::runtime {

using Duration = std::chrono::steady_clock::duration;

struct RuntimeOptions {
    std::size_t worker_threads = 4;
    std::size_t blocking_threads = 8;
};

// A handle on a timer or periodic task; cancel() stops future runs (a run in progress
// finishes). Dropping the handle does not cancel.
class TaskHandle {
  public:
    void cancel() { cancelled_->store(true); }
    bool cancelled() const { return cancelled_->load(); }
    std::shared_ptr<std::atomic<bool>> flag() const { return cancelled_; }

  private:
    std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

class Runtime {
  public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs `task` on a worker thread. After shutdown began, the task is dropped.
    void spawn(std::function<void()> task);

    // Runs `work` on the blocking pool; the future carries its value.
    template <class F>
    auto spawn_blocking(F&& work) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
        auto future = task->get_future();
        post_blocking([task] { (*task)(); });
        return future;
    }

    // Runs `task` on a worker once `delay` has passed, unless cancelled first.
    TaskHandle after(Duration delay, std::function<void()> task);
    // Runs `task` every `period` (first run after `first_delay`); the next run is scheduled
    // when the previous one finished, so runs never overlap.
    TaskHandle interval(Duration first_delay, Duration period, std::function<void()> task);

    // Stops timers, lets running tasks finish, drops queued ones and joins all threads.
    // Idempotent; the destructor calls it.
    void shutdown();
    bool shutting_down() const;

  private:
    void post_blocking(std::function<void()> work);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Blocks the calling thread for `d`.
void sleep(Duration d);

// Waits at most `limit` for `future`; "{what} timed out after {n} ms" when it does not finish.
template <class T>
Result<T> wait_for(std::future<T>& future, Duration limit, std::string_view what = "operation") {
    if (future.wait_for(limit) != std::future_status::ready) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
        return fail(ErrorKind::TimedOut,
                    std::string(what) + " timed out after " + std::to_string(ms) + " ms");
    }
    if constexpr (std::is_void_v<T>) {
        future.get();
        return {};
    } else {
        return future.get();
    }
}

// A one-permit semaphore that hands the permit out in arrival order.
class FifoSemaphore {
  public:
    FifoSemaphore();
    ~FifoSemaphore();
    class Permit {
      public:
        Permit() = default;
        explicit Permit(FifoSemaphore* owner) : owner_(owner) {}
        Permit(Permit&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
        Permit& operator=(Permit&& o) noexcept;
        ~Permit() { release(); }
        explicit operator bool() const { return owner_ != nullptr; }
        void release();

      private:
        FifoSemaphore* owner_ = nullptr;
    };
    Permit acquire();
    // An empty permit when it is taken.
    Permit try_acquire();
    // An empty permit when not acquired within `limit`.
    Permit acquire_for(Duration limit);
    bool available() const;

  private:
    void release();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Wakes one waiter; a notify() with nobody waiting is kept (at most one) for the next wait.
class Notifier {
  public:
    Notifier();
    ~Notifier();
    void notify();
    void wait();
    // True when woken, false on time-out.
    bool wait_for(Duration limit);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavvel_lib::runtime
