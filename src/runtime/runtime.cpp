/*
 * Runs tasks on two Asio contexts, each driven by its own threads, and adds timers and small
 * blocking primitives. Work enters through spawn, the blocking post or a timer handler, and a
 * thread inside run_loop picks it up. Shutdown raises the stopping flag that the entry points and
 * timer handlers check, then stops both contexts and joins the threads. FifoSemaphore and Notifier
 * stand apart from the pools: each guards its own state with a mutex and wakes waiters through a
 * condition variable.
 */
#include "runtime/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "util/log.hpp"
#include "util/thread_annotations.hpp"
#include "util/verify.hpp"

namespace tavvel_lib::runtime {

namespace {
// The runtime whose pool the current thread belongs to, so that shutdown knows it was
// called from one of its own tasks.
thread_local const void* current_pool = nullptr;
}  // namespace

struct Runtime::Impl {
    asio::io_context workers;
    asio::io_context blocking;
    // Without the guards run() would return as soon as its queue was empty, and the pool's threads
    // would end.
    asio::executor_work_guard<asio::io_context::executor_type> workers_guard{
        workers.get_executor()};
    asio::executor_work_guard<asio::io_context::executor_type> blocking_guard{
        blocking.get_executor()};
    std::vector<std::thread> threads;
    // Raised when shutdown starts and read without a lock; stopped, under stop_mutex, is set only
    // after the threads were joined or detached.
    std::atomic<bool> stopping{false};
    util::Mutex stop_mutex;
    bool stopped = false;
    // Pool threads whose loop has not returned yet; a thread that shut the runtime down from
    // inside a task is detached, and the destructor still waits for it to leave the loop.
    util::Mutex live_mutex;
    std::condition_variable_any live_cv;
    std::size_t live GUARDED_BY(live_mutex) = 0;

    void enter_loop(asio::io_context& io, const char* pool) {
        current_pool = this;
        run_loop(io, pool);
        util::MutexLock lock(live_mutex);
        --live;
        // Notified with the lock held, so the destructor cannot see zero and free live_cv while
        // this call still uses it.
        live_cv.notify_all();
    }

    static void run_loop(asio::io_context& io, const char* pool) {
        for (;;) {
            try {
                // An exception from a handler leaves run(), and calling it again resumes with the
                // next handler. A normal return means the context was stopped or ran out of work.
                io.run();
                return;
            } catch (const std::exception& e) {
                // A task must not take its thread down with it; the loop goes on.
                log::error("A {} task failed: {}", pool, e.what());
            } catch (...) {
                log::error("A {} task failed with an unknown error.", pool);
            }
        }
    }
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>()) {
    {
        util::MutexLock lock(impl_->live_mutex);
        // Set before any thread starts, since each one subtracts itself on leaving. A pool size of
        // zero counts as one: 0 workers and 8 blocking threads give 9.
        impl_->live = std::max<std::size_t>(1, options.worker_threads) +
                      std::max<std::size_t>(1, options.blocking_threads);
    }
    for (std::size_t i = 0; i < std::max<std::size_t>(1, options.worker_threads); ++i)
        impl_->threads.emplace_back([this] { impl_->enter_loop(impl_->workers, "runtime"); });
    for (std::size_t i = 0; i < std::max<std::size_t>(1, options.blocking_threads); ++i)
        impl_->threads.emplace_back([this] { impl_->enter_loop(impl_->blocking, "blocking"); });
}

Runtime::~Runtime() {
    // A task would be left running inside the loop being freed.
    TAVVEL_VERIFY(current_pool != impl_.get(),
                  "a runtime is never destroyed on one of its own threads");
    shutdown();
    util::UniqueMutexLock lock(impl_->live_mutex);
    // Joining does not cover a thread that shutdown detached, and that thread still uses the
    // context, so impl_ may be freed only once the count is zero.
    impl_->live_cv.wait(lock, [&]() REQUIRES(impl_->live_mutex) { return impl_->live == 0; });
}

void Runtime::spawn(std::function<void()> task) {
    // Not atomic with the post: a task that slips in as shutdown starts stays queued on the
    // stopped context and is destroyed without running.
    if (impl_->stopping.load()) return;
    asio::post(impl_->workers, std::move(task));
}

void Runtime::post_blocking(std::function<void()> work) {
    // After shutdown the work is dropped; its future then reports a broken promise.
    if (impl_->stopping.load()) return;
    asio::post(impl_->blocking, std::move(work));
}

TaskHandle Runtime::after(Duration delay, std::function<void()> task) {
    TaskHandle handle;
    if (impl_->stopping.load()) {
        // The handle comes back already cancelled, so the caller can tell that the task will not
        // run.
        handle.cancel();
        return handle;
    }
    auto timer = std::make_shared<asio::steady_timer>(impl_->workers, delay);
    auto flag = handle.flag();
    // The handler owns the timer, because the returned handle holds only the flag. Cancelling does
    // not end the wait: with a 10 s delay cancelled after 1 s, the handler still fires at 10 s and
    // returns without running the task.
    timer->async_wait([timer, flag, task = std::move(task), this](const std::error_code& ec) {
        if (ec || flag->load() || impl_->stopping.load()) return;
        task();
    });
    return handle;
}

namespace {
struct PeriodicState {
    asio::steady_timer timer;
    Duration period;
    std::function<void()> task;
    std::shared_ptr<std::atomic<bool>> cancelled;
    // Points into the runtime's Impl; it is read only in handlers, which run on that runtime's
    // threads.
    const std::atomic<bool>* stopping;
    PeriodicState(asio::io_context& io, Duration p, std::function<void()> t,
                  std::shared_ptr<std::atomic<bool>> c, const std::atomic<bool>* s)
        : timer(io), period(p), task(std::move(t)), cancelled(std::move(c)), stopping(s) {}
};

// Each handler holds the state and arms the next wait, so returning without rescheduling ends the
// series and frees it. The period counts from the end of a run: with 10 s and a task of 3 s, runs
// start 13 s apart.
void schedule(const std::shared_ptr<PeriodicState>& st, Duration delay) {
    st->timer.expires_after(delay);
    st->timer.async_wait([st](const std::error_code& ec) {
        if (ec || st->cancelled->load() || st->stopping->load()) return;
        st->task();
        // Checked again because the task may have cancelled its own handle, or shutdown may have
        // begun while it ran.
        if (st->cancelled->load() || st->stopping->load()) return;
        schedule(st, st->period);
    });
}
}  // namespace

TaskHandle Runtime::interval(Duration first_delay, Duration period, std::function<void()> task) {
    TaskHandle handle;
    if (impl_->stopping.load()) {
        handle.cancel();
        return handle;
    }
    auto st = std::make_shared<PeriodicState>(impl_->workers, period, std::move(task),
                                              handle.flag(), &impl_->stopping);
    schedule(st, first_delay);
    return handle;
}

void Runtime::shutdown() {
    std::unique_lock<util::Mutex> lock(impl_->stop_mutex, std::defer_lock);
    if (current_pool == impl_.get()) {
        // Whoever holds the lock is shutting down and joins this thread: waiting here would
        // deadlock, and the stop is already under way.
        if (!lock.try_lock()) return;
    } else {
        // An outside caller waits for a shutdown in progress, then finds stopped set and returns,
        // so the threads are finished with when it does.
        lock.lock();
    }
    if (impl_->stopped) return;
    impl_->stopping.store(true);
    impl_->workers_guard.reset();
    impl_->blocking_guard.reset();
    // Pending timers would keep run() alive; stopping the contexts ends every loop once the
    // handler in progress (if any) returns.
    impl_->workers.stop();
    impl_->blocking.stop();
    for (auto& t : impl_->threads) {
        // A thread cannot join itself.
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();  // shutdown from inside a task: that thread ends on its own
        } else if (t.joinable()) {
            t.join();
        }
    }
    // Every entry is joined or detached by now; destroying a std::thread that is still joinable
    // would terminate the program.
    impl_->threads.clear();
    impl_->stopped = true;
}

bool Runtime::shutting_down() const { return impl_->stopping.load(); }

void sleep(Duration d) { std::this_thread::sleep_for(d); }

// FIFO semaphore: tickets are served strictly in the order they were drawn.
struct FifoSemaphore::Impl {
    mutable util::Mutex mutex;
    std::condition_variable_any cv;
    // next_ticket is the next number to draw and serving the one whose turn it is; they are equal
    // when nobody is queued.
    uint64_t next_ticket GUARDED_BY(mutex) = 0;
    uint64_t serving GUARDED_BY(mutex) = 0;
    bool held GUARDED_BY(mutex) = false;
    std::deque<uint64_t> abandoned GUARDED_BY(mutex);  // tickets whose waiters gave up

    void skip_abandoned() REQUIRES(mutex) {
        bool moved = true;
        // Rescans after every hit because waiters give up in any order. With serving at 3 and 5,
        // 3, 4 abandoned, it removes 3, then 4, then 5, and stops at 6.
        while (moved) {
            moved = false;
            for (auto it = abandoned.begin(); it != abandoned.end(); ++it) {
                if (*it == serving) {
                    ++serving;
                    abandoned.erase(it);
                    moved = true;
                    break;
                }
            }
        }
    }
};

FifoSemaphore::FifoSemaphore() : impl_(std::make_unique<Impl>()) {}
FifoSemaphore::~FifoSemaphore() = default;

FifoSemaphore::Permit& FifoSemaphore::Permit::operator=(Permit&& o) noexcept {
    if (this != &o) {
        // The permit held so far goes back first; clearing the source then leaves a single owner,
        // so the new one is released once.
        release();
        owner_ = o.owner_;
        o.owner_ = nullptr;
    }
    return *this;
}

void FifoSemaphore::Permit::release() {
    if (owner_) {
        owner_->release();
        owner_ = nullptr;
    }
}

FifoSemaphore::Permit FifoSemaphore::acquire() {
    util::UniqueMutexLock lock(impl_->mutex);
    uint64_t ticket = impl_->next_ticket++;
    impl_->cv.wait(
        lock, [&]() REQUIRES(impl_->mutex) { return !impl_->held && impl_->serving == ticket; });
    impl_->held = true;
    // The turn moves on when the permit is taken, not when it is returned; held keeps the next
    // ticket waiting until then.
    ++impl_->serving;
    return Permit(this);
}

FifoSemaphore::Permit FifoSemaphore::try_acquire() {
    util::MutexLock lock(impl_->mutex);
    // A difference means someone is queued, so even a free permit is refused rather than taken out
    // of turn.
    if (impl_->held || impl_->serving != impl_->next_ticket) return Permit();
    impl_->held = true;
    ++impl_->next_ticket;
    ++impl_->serving;
    return Permit(this);
}

FifoSemaphore::Permit FifoSemaphore::acquire_for(Duration limit) {
    util::UniqueMutexLock lock(impl_->mutex);
    uint64_t ticket = impl_->next_ticket++;
    bool got = impl_->cv.wait_for(lock, limit, [&]() REQUIRES(impl_->mutex) {
        return !impl_->held && impl_->serving == ticket;
    });
    if (!got) {
        // serving would otherwise stop at this ticket for good and block every later one. If its
        // turn has not come yet, it stays listed until a later skip reaches it.
        impl_->abandoned.push_back(ticket);
        impl_->skip_abandoned();
        impl_->cv.notify_all();
        return Permit();
    }
    impl_->held = true;
    ++impl_->serving;
    return Permit(this);
}

// Only a snapshot, and it ignores the queue: it can return true while try_acquire still fails
// because a waiter is about to take the permit.
bool FifoSemaphore::available() const {
    util::MutexLock lock(impl_->mutex);
    return !impl_->held;
}

void FifoSemaphore::release() {
    {
        util::MutexLock lock(impl_->mutex);
        impl_->held = false;
        impl_->skip_abandoned();
    }
    // Everyone is woken because a condition variable cannot pick out the thread holding the served
    // ticket; the others go back to waiting.
    impl_->cv.notify_all();
}

struct Notifier::Impl {
    util::Mutex mutex;
    std::condition_variable_any cv;
    // A flag, not a count: three notifies before a wait release one wait, not three.
    bool pending GUARDED_BY(mutex) = false;
};

Notifier::Notifier() : impl_(std::make_unique<Impl>()) {}
Notifier::~Notifier() = default;

void Notifier::notify() {
    {
        util::MutexLock lock(impl_->mutex);
        // Set under the mutex so that a waiter between checking the flag and going to sleep cannot
        // miss it.
        impl_->pending = true;
    }
    impl_->cv.notify_one();
}

void Notifier::wait() {
    util::UniqueMutexLock lock(impl_->mutex);
    impl_->cv.wait(lock, [&]() REQUIRES(impl_->mutex) { return impl_->pending; });
    impl_->pending = false;
}

bool Notifier::wait_for(Duration limit) {
    util::UniqueMutexLock lock(impl_->mutex);
    // The flag is tested before sleeping, so a kept notify returns at once even with a zero limit.
    if (!impl_->cv.wait_for(lock, limit, [&]() REQUIRES(impl_->mutex) { return impl_->pending; }))
        return false;
    impl_->pending = false;
    return true;
}

}  // namespace tavvel_lib::runtime
