#pragma once
// Switching the whole semantic index to another embedding model: the worker is paused and
// waited for, the new model is checked by embedding a probe text, and then, in one
// transaction, the old vectors go, the new model becomes the default, its vector table is
// made the active one and every document of the indexed roots is queued for re-embedding.
// A failure anywhere leaves the old model, its table and its vectors as they were; the
// worker leaves its paused state on every way out.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "database/database.hpp"
#include "filesystem/config.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::shell {
class App;
}
namespace tavvel_lib::services::indexing_worker {
class IndexingWorker;
}

namespace tavvel_lib::services::model_switch {

struct SwitchModelResult {
    std::string old_model;
    std::string new_model;
    uint64_t documents_scheduled = 0;
};
void to_json(Json& j, const SwitchModelResult& r);

struct SwitchOptions {
    // How long the switch waits for the job the worker is on.
    runtime::Duration idle_limit = std::chrono::minutes(2);
};

Result<SwitchModelResult> switch_embedding_model(const shell::App& app, database::Database& db,
                                                 indexing_worker::IndexingWorker& worker,
                                                 const filesystem::TavvelConfig& config,
                                                 std::string_view model_name,
                                                 const SwitchOptions& options = {});

}  // namespace tavvel_lib::services::model_switch
