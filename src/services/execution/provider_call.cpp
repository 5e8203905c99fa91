/*
 * Runs a provider's blocking completion on the runtime's pool while the calling thread waits in
 * short steps. Between steps it checks for shutdown and for the time limit, and each way of giving
 * up becomes a failed Result.
 */
#include "services/execution/provider_call.hpp"

#include <exception>
#include <future>

namespace tavvel_lib::services::execution {

namespace {

// How often a wait looks whether the program began to shut down.
constexpr std::chrono::milliseconds kShutdownPoll{100};

}  // namespace

bool stopped_at_limit(const providers::CompletionResponse& response) {
    return response.stop_reason == "max_tokens" ||
           response.stop_reason == "model_context_window_exceeded";
}

Result<providers::CompletionResponse> complete_on_blocking_pool(
    runtime::Runtime& runtime, std::shared_ptr<providers::LLMProvider> provider,
    providers::CompletionRequest request, runtime::Duration limit) {
    if (runtime.shutting_down())
        return fail("The model call was not made: the program is shutting down.");
    // The task owns its provider and request, so it does not depend on this frame if the wait ends
    // early.
    auto future = runtime.spawn_blocking(
        [provider = std::move(provider), request = std::move(request)]() mutable {
            return provider->complete(std::move(request));
        });
    const auto end = std::chrono::steady_clock::now() + limit;
    // Looks every 100 ms, so a shutdown or an expired limit is noticed up to about that much late.
    while (future.wait_for(kShutdownPoll) != std::future_status::ready) {
        if (runtime.shutting_down())
            return fail("The model call was abandoned: the program is shutting down.");
        if (std::chrono::steady_clock::now() >= end)
            return fail(ErrorKind::TimedOut, "The model call did not finish in time.");
    }
    try {
        // get() rethrows what the task threw.
        return future.get();
    } catch (const std::exception& e) {
        return fail(std::string("The model call failed to run: ") + e.what());
    }
}

}  // namespace tavvel_lib::services::execution
