#pragma once
// Throwing the whole semantic index away: every vector, chunk_embeddings row and chunk, the
// documents' embedding status and the finished jobs of the queue. With indexing switched on,
// every document of the indexed workspace roots is scheduled again and the worker restarted,
// so the index is rebuilt from the files.
//
// The worker is stopped and waited for (with a bound) first, so no job writes while the
// tables are emptied; the deletions and the recount are one transaction.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

namespace tavvel_lib::services::clear_index {

struct ClearEmbeddingsResult {
    int64_t chunks_cleared = 0;      // chunks rows just before the deletion
    int64_t embeddings_cleared = 0;  // chunk_embeddings rows just before the deletion
};
void to_json(Json& j, const ClearEmbeddingsResult& r);

// The indexed roots of the configuration that resolve, as text, in configuration order.
std::vector<std::string> indexed_root_paths(const filesystem::UserConfig& config);

// "DELETE FROM <name>" for a valid vector table name. An invalid name is logged as a
// warning (`who` names the caller) and left alone; a table that does not exist holds no
// vectors. Any other failure is the result: a vector left under a chunk id could later be
// read as the vector of another chunk.
Status empty_vec_table(const database::Connection& conn, std::string_view name,
                       std::string_view who);

struct ClearOptions {
    // How long the clear waits for the job the worker is on.
    runtime::Duration idle_limit = std::chrono::minutes(2);
};

Result<ClearEmbeddingsResult> clear_all_embeddings(
    const shell::App& app, database::Database& db,
    const std::shared_ptr<indexing_worker::IndexingWorker>& worker,
    const filesystem::TavvelConfig& config, const ClearOptions& options = {});

}  // namespace tavvel_lib::services::clear_index
