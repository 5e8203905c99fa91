#include "services/index/worker_task.hpp"

#include <utility>

#include "shell/app.hpp"
#include "util/log.hpp"

namespace tavvel_lib::services::indexing_worker {

void spawn_worker(const shell::App& app, std::shared_ptr<IndexingWorker> worker,
                  std::string error_prefix) {
    // The loop holds a runtime thread for as long as it runs; the runtime's shutdown ends it.
    shell::App borrowed = app.borrowed();
    const uint64_t asked = worker->stop_count();
    borrowed.runtime().spawn(
        [app = borrowed, worker = std::move(worker), prefix = std::move(error_prefix), asked] {
            if (auto st = start_worker(app, worker, asked); !st)
                log::error("{}{}", prefix, st.error().full_message());
        });
}

}  // namespace tavvel_lib::services::indexing_worker
