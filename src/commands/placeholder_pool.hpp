#pragma once
// Work of a placeholder command on the runtime's blocking pool, awaited by the command's task
// with a bound. Every failure of the task (it threw, the program is shutting down, it ran past
// the bound) answers as the command's name, " join failed: " and the failure's text.

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <type_traits>

#include "runtime/runtime.hpp"
#include "shell/invocation.hpp"
#include "util/result.hpp"

namespace tavvel_lib::commands::placeholders {

// Managed state a test adds to make the blocking task of a long text fail: `before_work`
// runs on the pool thread first, and what it throws is the task's failure.
struct PlaceholderPoolHooks {
    std::function<void()> before_work;
};

// Far beyond any fill of the largest source or the largest series; a task still running then
// is given up.
inline constexpr std::chrono::minutes kBlockingLimit{10};

template <class F>
auto on_blocking_pool(shell::Invocation& inv, std::string_view command, F work)
    -> Result<std::invoke_result_t<F>> {
    using namespace std::chrono_literals;
    const std::string failed = std::string(command) + " join failed: ";
    runtime::Runtime& rt = inv.app().runtime();
    if (rt.shutting_down()) return fail(failed + "the program is shutting down.");
    auto hooks = inv.app().try_state<PlaceholderPoolHooks>();
    auto future = rt.spawn_blocking([hooks, work = std::move(work)]() mutable {
        if (hooks && hooks->before_work) hooks->before_work();
        return work();
    });
    const auto end = std::chrono::steady_clock::now() + kBlockingLimit;
    while (future.wait_for(100ms) != std::future_status::ready) {
        if (rt.shutting_down()) return fail(failed + "the program is shutting down.");
        if (std::chrono::steady_clock::now() >= end)
            return fail(failed + "the task did not finish in time.");
    }
    try {
        return future.get();
    } catch (const std::exception& e) {
        return fail(failed + e.what());
    } catch (...) {
        return fail(failed + "the task failed.");
    }
}

}  // namespace tavvel_lib::commands::placeholders
