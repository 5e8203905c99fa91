/*
 * Builds a headless program around a generated embedding model, fills its workspace with generated
 * documents and runs the indexing worker on them. The order is create, then add_documents, then
 * index_all. The worker's wait hook, installed by create, signals `drained_` when the queue is
 * empty, and index_all waits for that signal.
 */
#include "support/tiny_index.hpp"

#include <fstream>

#include "engine/installed.hpp"
#include "services/index/embedding_provider.hpp"
#include "services/index/indexing_queue.hpp"
#include "services/index/provider_factory.hpp"
#include "support/document_rows.hpp"
#include "support/installed_models.hpp"
#include "support/llama_server.hpp"
#include "support/program.hpp"
#include "support/tiny_model.hpp"

namespace tavvel_test {

using namespace tavvel_lib;
using database::Connection;
using services::indexing_worker::IndexingWorker;
using services::indexing_worker::WaitKind;
namespace fs = std::filesystem;
namespace ep = services::embedding_providers;

std::string generated_document(int n, int words, int extra_sections) {
    static const char* vocabulary[] = {"contract", "payment", "notice",  "liability", "term",
                                       "party",    "clause",  "invoice", "delivery",  "warranty",
                                       "court",    "lease",   "tenant",  "deposit",   "refund",
                                       "penalty",  "audit",   "supply",  "license",   "renewal"};
    std::string out = "# Document " + std::to_string(n) + "\n\n";
    for (int s = 0; s < 1 + n % 3 + extra_sections; ++s) {
        out += "## Section " + std::to_string(s) + "\n\n";
        for (int w = 0; w < words; ++w) {
            // The text depends on the arguments alone, so runs can be compared. For n = 4, s = 1,
            // w = 2 the index is (28 + 13 + 2 * 5 + 0) % 20 = 11, "lease". The w / 17 term moves
            // the pattern on, as a stride of 5 would otherwise repeat the same four words.
            out += vocabulary[(n * 7 + s * 13 + w * (n % 5 + 1) + w / 17) % 20];
            out += w % 15 == 14 ? ".\n" : " ";
        }
        out += "\n\nReference " + std::to_string(n * 10 + s) + ".\n\n";
    }
    return out;
}

Result<std::unique_ptr<TinyIndex>> TinyIndex::create(const fs::path& dir) {
    std::unique_ptr<TinyIndex> index(new TinyIndex());
    index->app_ = std::make_unique<shell::HeadlessApp>(shell::Folders::under(dir / "app"),
                                                       program_dispatch());
    shell::App& app = index->app_->app();

    const fs::path folder = app.folders().app_data / "models" / "tiny-bge";
    TinyBertOptions options;
    options.file_name = "Q8_0.gguf";
    const fs::path model = TRY(try_write_tiny_bert_model(folder, options));
    auto record = sample_record("tiny-bge", "Q8_0", engine::installed::ModelRole::Embedding);
    record.size_bytes = fs::file_size(model);
    // The embedding_models row inserted below gives the dimensions as a literal 32, so the two
    // must change together.
    record.dimensions = options.embedding_length;
    TRY(engine::installed::write_metadata(folder / "Q8_0.json", record));
    engine::embedding_server::EngineOptions engine_options;
    engine_options.program = TRY(write_small_context_server(dir));
    index->engine_ = std::make_shared<engine::embedding_server::EmbeddingEngineHandle>(
        app.borrowed(), engine_options);
    app.manage<ep::EmbeddingEndpointSource>(ep::endpoint_source_of(index->engine_));

    index->db_ = TRY(database::Database::open(dir / "tavvel.db"));
    app.manage(index->db_);
    index->config_ = std::make_shared<filesystem::TavvelConfig>(dir / "data");
    TRY(index->config_->ensure_app_data());
    app.manage(index->config_);
    // Links in `dir` are resolved first, which needs `dir` to exist. The configured root and the
    // document paths are both built from this one spelling.
    index->workspace_ = fs::canonical(dir) / "workspace";
    fs::create_directories(index->workspace_ / "notes");
    filesystem::UserConfig user;
    user.workspaces.roots.push_back({index->workspace_.string(), true});
    TRY(index->config_->save_user_config(user));

    services::indexing_worker::WorkerHooks hooks;
    // A plain pointer is enough: the object stays at its heap address when the unique_ptr is
    // returned, and its destructor stops the worker before `drained_` is destroyed.
    hooks.wait = [raw = index.get()](IndexingWorker& w, WaitKind kind, runtime::Duration d) {
        if (kind == WaitKind::BetweenJobs) return;
        // Signals before waiting, so index_all wakes as soon as the queue is found empty and not
        // after the wait.
        if (kind == WaitKind::EmptyQueue) raw->drained_.notify();
        w.wait_interruptibly(d);
    };
    index->worker_ = std::make_shared<IndexingWorker>(hooks);
    app.manage(index->worker_);

    TRY(index->db_->with_conn([](const Connection& c) {
        return c.execute_batch(
            "INSERT INTO embedding_models (name, provider, dimensions, is_default, is_available) "
            "VALUES ('tiny-bge', 'llamacpp', 32, 0, 1);"
            "INSERT OR REPLACE INTO settings (key, value) VALUES ('indexing_enabled', 'true');");
    }));
    auto switched = index->app_->invoke("switch_embedding_model", Json{{"modelName", "tiny-bge"}});
    if (!switched.ok)
        return fail("The index did not switch to the tiny model: " + switched.value.dump());
    return index;
}

// The members are checked because create can fail halfway and destroy a partly built object. The
// worker stops before the app goes, and `engine_` is still valid after the reset because this
// object holds its own share.
TinyIndex::~TinyIndex() {
    if (worker_) worker_->stop();
    app_.reset();
    if (engine_) engine_->shutdown();
}

Result<int64_t> TinyIndex::add_documents(int count, int words, int extra_sections) {
    TRY(db_->with_conn([&](const Connection& c) -> Status {
        for (int n = 0; n < count; ++n) {
            // Joining with "" adds only a separator, so doc-0.md lands in the workspace itself and
            // doc-1.md in notes. Numbering restarts at 0 on each call, so a second call uses the
            // same names and ids again.
            const fs::path file =
                workspace_ / (n % 2 ? "notes" : "") / ("doc-" + std::to_string(n) + ".md");
            std::ofstream out(file, std::ios::trunc);
            out << generated_document(n, words, extra_sections);
            // Flushing here brings a write error to light before the row for the file is inserted.
            if (!out.flush()) return fail("A generated document could not be written.");
            TRY(rows::insert_row(
                c, {"doc_" + std::to_string(n), file.string(), file.filename().string(), "h",
                    "2024-01-01", "Document " + std::to_string(n)}));
        }
        return ok();
    }));
    return services::indexing_queue::schedule_all_documents(*db_, 0, {workspace_.string()});
}

Status TinyIndex::index_all(runtime::Duration limit) {
    auto started = app_->invoke("start_indexing_worker");
    if (!started.ok) return fail("The worker did not start: " + started.value.dump());
    const bool drained = drained_.wait_for(limit);
    // Stops the worker after a timeout too, before the failure is returned.
    worker_->stop();
    if (!drained) return fail("The worker did not empty the queue in time.");
    return ok();
}

}  // namespace tavvel_test
