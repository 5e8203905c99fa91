#pragma once
// Starting the indexing worker from a command: a detached task on the app's runtime that
// runs the loop until the worker is stopped. The worker itself keeps a single loop, so two
// starts close together are harmless.

#include <memory>
#include <string>

#include "services/index/indexing_worker.hpp"

namespace tavvel_lib::shell {
class App;
}

namespace tavvel_lib::services::indexing_worker {

// When the loop ends with an error, logs `error_prefix` followed by its text.
void spawn_worker(const shell::App& app, std::shared_ptr<IndexingWorker> worker,
                  std::string error_prefix);

}  // namespace tavvel_lib::services::indexing_worker
