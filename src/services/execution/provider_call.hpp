#pragma once
// One blocking model call of a batch, run on the runtime's blocking pool so that the task
// driving the batch never blocks a worker, and waited for within a bound.

#include <chrono>
#include <memory>
#include <string_view>

#include "providers/provider.hpp"
#include "runtime/runtime.hpp"

namespace tavvel_lib::services::execution {

// The provider's own HTTP time-outs end a call long before this; it only keeps a stuck call
// from holding the batch forever.
inline constexpr std::chrono::minutes kModelCallLimit{30};

// Whether a stop reason means the answer stopped at the output or context limit.
bool stopped_at_limit(const providers::CompletionResponse& response);

Result<providers::CompletionResponse> complete_on_blocking_pool(
    runtime::Runtime& runtime, std::shared_ptr<providers::LLMProvider> provider,
    providers::CompletionRequest request, runtime::Duration limit = kModelCallLimit);

}  // namespace tavvel_lib::services::execution
