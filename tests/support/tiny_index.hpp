#pragma once
// The semantic index over the real embedding engine for the peer test and the benchmark: a
// headless program with the tiny encoder installed as the embedding model "tiny-bge" and
// served by llama-server (small context, two threads), its database switched to that model,
// one indexed workspace root, and an indexing worker whose jobs follow one another at once.

#include <filesystem>
#include <memory>
#include <string>

#include "database/database.hpp"
#include "engine/embedding_server.hpp"
#include "filesystem/config.hpp"
#include "runtime/runtime.hpp"
#include "services/index/indexing_worker.hpp"
#include "shell/headless/headless_app.hpp"
#include "util/result.hpp"

namespace tavvel_test {

inline constexpr std::size_t kTinyIndexDims = 32;  // the tiny encoder's embedding length

// Generated Markdown: a title, then `1 + n % 3 + extra_sections` sections of `words` words
// each, chosen by the document's number.
std::string generated_document(int n, int words, int extra_sections = 0);

class TinyIndex {
  public:
    // Everything set up, the engine loaded by the model switch; `dir` must outlive it.
    static tavvel_lib::Result<std::unique_ptr<TinyIndex>> create(const std::filesystem::path& dir);
    ~TinyIndex();

    // Writes `count` documents of generated_document(n, words, extra_sections) into the
    // workspace (every second one in "notes/"), their index rows, and queues their chunking.
    // Gives the jobs queued.
    tavvel_lib::Result<int64_t> add_documents(int count, int words, int extra_sections = 0);
    // Starts the worker through its command and waits (bounded) until it finds the queue
    // empty; the worker is stopped then.
    tavvel_lib::Status index_all(tavvel_lib::runtime::Duration limit);

    tavvel_lib::shell::HeadlessApp& app() { return *app_; }
    tavvel_lib::database::Database& db() { return *db_; }
    tavvel_lib::engine::embedding_server::EmbeddingEngineHandle& engine() { return *engine_; }
    const std::filesystem::path& workspace() const { return workspace_; }

  private:
    TinyIndex() = default;

    std::unique_ptr<tavvel_lib::shell::HeadlessApp> app_;
    std::shared_ptr<tavvel_lib::database::Database> db_;
    std::shared_ptr<tavvel_lib::filesystem::TavvelConfig> config_;
    std::shared_ptr<tavvel_lib::engine::embedding_server::EmbeddingEngineHandle> engine_;
    std::shared_ptr<tavvel_lib::services::indexing_worker::IndexingWorker> worker_;
    tavvel_lib::runtime::Notifier drained_;
    std::filesystem::path workspace_;
};

}  // namespace tavvel_test
