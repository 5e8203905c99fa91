#pragma once
// The indexing start of launch: two seconds after start-up it reads the indexing switch;
// when it is on, it tidies the queue (repairs the embedding status of fully embedded
// documents, drops failed jobs), queues chunk and embed jobs for the indexed roots and runs
// the worker until it is stopped. Each failing step is logged and the next one runs.

#include <chrono>
#include <functional>
#include <memory>

#include "runtime/runtime.hpp"
#include "services/index/indexing_worker.hpp"
#include "shell/app.hpp"

namespace tavvel_lib {

inline constexpr std::chrono::seconds kIndexingStartDelay{2};

// The whole task on the calling thread, over the app's Database and TavvelConfig; with the
// switch on it returns only once the worker has stopped.
void run_indexing_start(const shell::App& app,
                        std::shared_ptr<services::indexing_worker::IndexingWorker> worker);

// Runs it on the runtime after `delay`; `done` (when given) is called after it.
runtime::TaskHandle schedule_indexing_start(
    const shell::App& app, std::shared_ptr<services::indexing_worker::IndexingWorker> worker,
    runtime::Duration delay, std::function<void()> done = {});

}  // namespace tavvel_lib
