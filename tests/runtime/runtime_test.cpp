#include <gtest/gtest.h>

#include <latch>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"

using namespace tavvel_lib::runtime;
using namespace std::chrono_literals;

namespace {

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (p()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return p();
}

TEST(RuntimeTest, SpawnedTasksRunOnWorkersAndBlockingWorkReturnsItsValue) {
    Runtime rt({2, 2});
    std::atomic<int> ran{0};
    auto main_id = std::this_thread::get_id();
    std::atomic<bool> other_thread{true};
    for (int i = 0; i < 100; ++i)
        rt.spawn([&] {
            if (std::this_thread::get_id() == main_id) other_thread = false;
            ++ran;
        });
    auto f = rt.spawn_blocking([] { return 6 * 7; });
    EXPECT_EQ(f.get(), 42);
    EXPECT_TRUE(eventually([&] { return ran == 100; }));
    EXPECT_TRUE(other_thread.load());
}

// Held until the test lets it go, or until a bound passes (a test that never does fails
// instead of hanging).
class Gate {
  public:
    void open() { opened_.set_value(); }
    bool wait(std::chrono::milliseconds bound = 30s) const {
        return waited_.wait_for(bound) == std::future_status::ready;
    }

  private:
    std::promise<void> opened_;
    std::shared_future<void> waited_ = opened_.get_future().share();
};

TEST(RuntimeTest, BlockingWorkDoesNotStarveTasks) {
    Runtime rt({1, 2});
    Gate release;
    auto a = rt.spawn_blocking([&] { return release.wait() ? 1 : -1; });
    Gate task_ran;
    rt.spawn([&] { task_ran.open(); });
    EXPECT_TRUE(task_ran.wait());
    release.open();
    EXPECT_EQ(a.get(), 1);
}

TEST(RuntimeTest, TimersFireAfterTheirDelayAndCancelledOnesNever) {
    Runtime rt({2, 1});
    std::atomic<int> fired{0}, cancelled_fired{0};
    auto start = std::chrono::steady_clock::now();
    std::atomic<int64_t> elapsed_ms{0};
    rt.after(50ms, [&] {
        elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
        ++fired;
    });
    auto h = rt.after(50ms, [&] { ++cancelled_fired; });
    h.cancel();
    EXPECT_TRUE(eventually([&] { return fired == 1; }));
    EXPECT_GE(elapsed_ms.load(), 50);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(cancelled_fired.load(), 0);
}

TEST(RuntimeTest, IntervalRunsNeverOverlapAndStopWhenCancelled) {
    Runtime rt({4, 1});
    std::atomic<int> runs{0}, inside{0}, max_inside{0};
    auto h = rt.interval(0ms, 1ms, [&] {
        int now = ++inside;
        max_inside = std::max(max_inside.load(), now);
        std::this_thread::sleep_for(3ms);
        --inside;
        ++runs;
    });
    EXPECT_TRUE(eventually([&] { return runs >= 5; }));
    h.cancel();
    std::this_thread::sleep_for(20ms);
    int after_cancel = runs;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs.load(), after_cancel);
    EXPECT_EQ(max_inside.load(), 1);
}

TEST(RuntimeTest, ShutdownJoinsThreadsAndDropsLaterWork) {
    auto rt = std::make_unique<Runtime>(RuntimeOptions{2, 2});
    std::atomic<int> ran{0};
    rt->interval(0ms, 1ms, [&] { ++ran; });
    rt->after(1h, [&] { ++ran; });  // a far timer must not hold shutdown up
    EXPECT_TRUE(eventually([&] { return ran > 0; }));
    rt->shutdown();
    int at_stop = ran;
    rt->spawn([&] { ran += 1000; });
    auto f = rt->spawn_blocking([] { return 1; });
    EXPECT_EQ(f.wait_for(50ms), std::future_status::ready);  // broken promise, not a hang
    EXPECT_THROW(f.get(), std::future_error);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ran.load(), at_stop);
    rt->shutdown();  // idempotent
    rt.reset();
}

// Shutdown from inside a task, with the owner destroying the runtime straight after, or
// shutting it down at the same moment.
TEST(RuntimeTest, ShutdownFromInsideATask) {
    enum class Owner { Destroys, ShutsDownToo };
    for (Owner owner : {Owner::Destroys, Owner::ShutsDownToo}) {
        SCOPED_TRACE(static_cast<int>(owner));
        auto rt = std::make_unique<Runtime>(RuntimeOptions{2, 1});
        auto finished = std::make_shared<std::atomic<bool>>(false);
        Runtime* raw = rt.get();
        auto started = std::make_shared<std::latch>(1);
        rt->spawn([raw, owner, finished, started] {
            started->count_down();
            // Only once the owner holds the stop in hand, so both really overlap.
            if (owner == Owner::ShutsDownToo)
                while (!raw->shutting_down()) std::this_thread::yield();
            raw->shutdown();
            std::this_thread::sleep_for(30ms);  // still inside the task after shutdown returned
            finished->store(true);
        });
        // A task still queued when the stop comes is dropped, not run.
        started->wait();
        if (owner == Owner::Destroys) {
            ASSERT_TRUE(eventually([&] { return rt->shutting_down(); }));
        }
        // Run off the test thread, so that a deadlock fails the case instead of hanging it.
        auto done = std::async(std::launch::async, [&rt, owner] {
            if (owner == Owner::ShutsDownToo) rt->shutdown();
            rt.reset();
        });
        if (done.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "shutdown deadlocked";
            std::quick_exit(1);
        }
        // Destroying the runtime waits for the task that stopped it to leave its thread.
        EXPECT_TRUE(finished->load());
    }
}

TEST(RuntimeTest, WaitForReportsATimeOut) {
    Runtime rt({1, 1});
    Gate release;
    auto f = rt.spawn_blocking([&] { return release.wait() ? 5 : -1; });
    auto r = wait_for(f, 20ms, "loading the model");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "loading the model timed out after 20 ms");
    release.open();
    auto r2 = wait_for(f, 10s);
    ASSERT_TRUE(r2);
    EXPECT_EQ(*r2, 5);
}

TEST(FifoSemaphoreTest, PermitGoesToWaitersInArrivalOrder) {
    FifoSemaphore sem;
    auto first = sem.acquire();
    EXPECT_FALSE(sem.try_acquire());
    std::mutex m;
    std::vector<int> order;
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<std::latch>> arriving;
    for (int i = 0; i < 5; ++i) {
        // The next waiter starts only once this one is at the semaphore.
        arriving.push_back(std::make_unique<std::latch>(1));
        threads.emplace_back([&, i, at = arriving.back().get()] {
            at->count_down();
            auto p = sem.acquire();
            std::lock_guard l(m);
            order.push_back(i);
        });
        arriving.back()->wait();
    }
    first.release();
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(sem.available());
}

TEST(FifoSemaphoreTest, AWaiterThatGivesUpDoesNotBlockTheNext) {
    FifoSemaphore sem;
    auto held = sem.acquire();
    auto gave_up = sem.acquire_for(10ms);
    EXPECT_FALSE(gave_up);
    std::atomic<bool> got{false};
    std::thread t([&] {
        auto p = sem.acquire();
        got = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(got.load());
    held.release();
    t.join();
    EXPECT_TRUE(got.load());
    auto p = sem.try_acquire();
    EXPECT_TRUE(p);
}

TEST(NotifierTest, KeepsOneWakeUpForTheNextWait) {
    Notifier n;
    n.notify();
    n.notify();  // still one
    EXPECT_TRUE(n.wait_for(10ms));
    EXPECT_FALSE(n.wait_for(10ms));
    std::thread t([&] {
        std::this_thread::sleep_for(10ms);
        n.notify();
    });
    n.wait();
    t.join();
}

// Freeing a runtime from inside one of its tasks would free the loop the task runs in.
TEST(RuntimeDeathTest, DestroyingTheRuntimeFromItsOwnTaskAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto* rt = new Runtime(RuntimeOptions{1, 1});
            std::promise<void> done;
            rt->spawn([rt, &done] {
                delete rt;
                done.set_value();
            });
            done.get_future().wait_for(std::chrono::seconds(10));
        },
        "never destroyed on one of its own threads");
}

}  // namespace
