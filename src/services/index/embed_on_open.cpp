/*
 * Turns the text of an unsaved editor buffer into an index row, chunks and embeddings. Both entry
 * points check the input, write the row and then synchronise the chunks; index_and_embed goes on
 * to embed the new chunk ids through a DeadlineProvider, mark the row and emit an event. The row
 * comes before the chunks because its result tells whether the id belongs to a file, and then
 * neither the later steps nor the rollback may run. A single deadline, taken at the start, governs
 * the requests, and a failure after the row step ends in rollback_ephemeral_index.
 */
#include "services/index/embed_on_open.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "database/document_rows.hpp"
#include "engine/installed.hpp"
#include "services/index/chunk_store.hpp"
#include "services/index/chunk_sync.hpp"
#include "services/index/embedding_provider.hpp"
#include "services/index/index_stats.hpp"
#include "services/index/indexing_events.hpp"
#include "services/index/provider_factory.hpp"
#include "shell/app.hpp"
#include "util/file_read.hpp"
#include "util/hash.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::services::embed_on_open {

using database::Connection;
using database::Database;
using embedding_providers::EmbeddingProvider;
using embedding_providers::Vector;
using Clock = std::chrono::steady_clock;

namespace {

// The row is written only for a new id or one that is itself ephemeral: false when the id
// is indexed from a file, whose index the buffer must not replace (nor a rollback remove).
Result<bool> upsert_row(const Database& db, std::string_view id, std::string_view path,
                        std::string_view buffer, std::string_view title) {
    database::document_rows::BufferRecord record;
    record.path = std::string(path);
    record.title = std::string(title);
    record.hash = util::sha256_hex(buffer);
    // Bytes, not characters: a buffer holding only "é" in UTF-8 has size 2.
    record.size = static_cast<int64_t>(buffer.size());
    record.word_count = static_cast<int64_t>(util::count_words(buffer));
    return db.with_conn([&](const Connection& conn) {
        return database::document_rows::upsert_from_buffer(conn, id, record);
    });
}

Status check_input(std::string_view path, std::string_view buffer) {
    // substr clamps its length, so a path shorter than the prefix is refused rather than read past
    // its end: "virt" yields "virt", which is unequal.
    if (path.substr(0, kVirtualPrefix.size()) != kVirtualPrefix)
        return fail("\"" + std::string(path) + "\" is not the path of an unsaved document.");
    // A buffer of exactly kMaxDocumentBytes still passes.
    if (buffer.size() > util::kMaxDocumentBytes)
        return fail(
            fmt::format("The buffer of {} bytes is larger than a document may be.", buffer.size()));
    return ok();
}

Error file_owned(std::string_view id) {
    return Error("Document " + std::string(id) +
                 " is indexed from a file; an editor buffer does not replace its index.");
}

// Walks the whole cause chain, because a provider may put its own message around the time-out, as
// LlamaCppEmbedder::embed_with does when it passes the client's error along.
bool timed_out(const Error& e) {
    for (const Error* c = &e; c; c = c->cause())
        if (c->is(ErrorKind::TimedOut)) return true;
    return false;
}

// Each batch goes to a provider whose request time-out is what is left of the limit; once
// the limit has passed nothing more is sent.
class DeadlineProvider final : public EmbeddingProvider {
  public:
    using Make =
        std::function<Result<std::unique_ptr<EmbeddingProvider>>(std::chrono::milliseconds)>;
    // The deadline is a fixed point in time, so successive batches share one budget: with 30 s in
    // all and 12 s spent, the next provider is made with about 18 s.
    DeadlineProvider(Make make, Clock::time_point deadline)
        : make_(std::move(make)), deadline_(deadline) {}

    Result<std::vector<Vector>> embed_batch(std::vector<std::string> texts) override {
        // A new inner provider for each call, as its time-out is fixed when it is built while the
        // time left keeps shrinking.
        auto inner = TRY(next());
        auto out = inner->embed_batch(std::move(texts));
        // Errors from next() leave through TRY above and need no note: it sets the flag itself
        // when the limit has passed.
        if (!out) note_failure(out.error());
        return out;
    }
    Result<Vector> embed(std::string_view text) override {
        auto inner = TRY(next());
        auto out = inner->embed(text);
        if (!out) note_failure(out.error());
        return out;
    }
    Result<std::unique_ptr<EmbeddingProvider>> next() {
        // The cast drops fractions, so 0.4 ms left becomes 0 and counts as passed; make_ is thus
        // never called with a zero or negative time-out.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        if (left.count() <= 0) {
            expired_ = true;
            return fail("The time limit passed.");
        }
        return make_(left);
    }
    // Reads the clock again, so it turns true once the deadline passes even if no request failed.
    bool expired() const { return expired_ || Clock::now() >= deadline_; }

  private:
    // A request's own time-out is what was left of the limit, so a request that timed out
    // spent the limit even when the client's clock ended it a moment before ours.
    void note_failure(const Error& e) {
        if (Clock::now() >= deadline_ || timed_out(e)) expired_ = true;
    }

    Make make_;
    Clock::time_point deadline_;
    // Only ever set, never cleared: after one time-out the provider stays expired, even if the
    // clock is still just short of the deadline.
    bool expired_ = false;
};

Result<std::unique_ptr<EmbeddingProvider>> provider_within(const shell::App& app,
                                                           const std::string& model,
                                                           std::chrono::milliseconds left) {
    auto engine = TRY(app.state<embedding_providers::EmbeddingEndpointSource>());
    const auto models = TRY(engine::models_dir(app));
    embedding_providers::EmbedderOptions options;
    if (auto managed = app.try_state<embedding_providers::EmbedderOptions>()) options = *managed;
    // The time left can only shorten the configured values. With 18000 ms left, the default
    // request time-out of 120000 ms becomes 18000 and the connect time-out of 10000 ms stays; with
    // 4000 ms left both become 4000.
    options.request_timeout = std::min(options.request_timeout, left);
    options.connect_timeout = std::min(options.connect_timeout, left);
    return embedding_providers::create_provider(models, model, std::move(engine), options);
}

// 999 ms reads "999ms" and 2345 ms reads "2.345s".
std::string elapsed_text(Clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms < 1000) return fmt::format("{}ms", ms);
    return fmt::format("{:.3f}s", static_cast<double>(ms) / 1000.0);
}

}  // namespace

// Does the row and chunk steps only. It neither embeds nor rolls back, so when the chunk step
// returns an error the row step has already run.
Result<std::vector<int64_t>> index_ephemeral_from_buffer(Database& db, std::string_view document_id,
                                                         std::string_view path,
                                                         std::string_view buffer,
                                                         std::string_view title) {
    TRY(check_input(path, buffer));
    // TRY passes on a database error; a plain false is the refusal of an id that belongs to a
    // file.
    if (!TRY(upsert_row(db, document_id, path, buffer, title)))
        return fail(file_owned(document_id));
    auto synced = TRY(chunking::sync_document_chunks(db, document_id, buffer, title));
    return std::move(synced.new_ids);
}

void index_and_embed(const shell::App& app, Database& db, std::string_view document_id,
                     std::string_view path, std::string_view buffer, std::string_view title,
                     const EmbedOnOpenOptions& options) {
    const std::string id(document_id);
    const auto start = Clock::now();
    // Counted from before the row is written, so the time spent on the row and the chunks also
    // comes out of the limit.
    const auto deadline = start + options.limit;
    const auto limit_s = std::chrono::duration_cast<std::chrono::seconds>(options.limit).count();

    // Runs before the first write, so this return needs no rollback.
    if (auto st = check_input(path, buffer); !st) {
        log::warn("[EmbedOnOpen] failed for {} \xE2\x80\x94 not indexed: {}", id,
                  st.error().message());
        return;
    }
    auto owned = upsert_row(db, id, path, buffer, title);
    // Only a definite false ends here. An error from the row step is kept in `owned` and handed to
    // work(), so that it is logged and rolled back like the later failures.
    if (owned && !*owned) {
        // Nothing was written, and the file's index is not ours to roll back.
        log::warn("[EmbedOnOpen] failed for {} \xE2\x80\x94 not indexed: {}", id,
                  file_owned(id).message());
        return;
    }

    // Lives outside work() so that expired() can be asked after it returns. It stays null when
    // work() fails before a model is chosen, and the time-out branch is then skipped.
    std::unique_ptr<DeadlineProvider> provider;
    // A lambda, so that TRY can leave at any step and the outcome still reaches the rollback
    // branches below.
    auto work = [&]() -> Result<std::size_t> {
        if (!owned) return fail(owned.error());
        auto synced = TRY(chunking::sync_document_chunks(db, id, buffer, title));
        if (synced.new_ids.empty()) return fail("buffer produced no chunks");
        const auto model = TRY(chunk_embeddings::get_default_model(db));
        // The model name is copied into the callback, because `model` ends with work() while the
        // provider that holds the callback lives on.
        provider = std::make_unique<DeadlineProvider>(
            [&app, name = model.name](std::chrono::milliseconds left) {
                return provider_within(app, name, left);
            },
            deadline);
        (void)TRY(provider->next());  // the model must be installed before anything is sent
        return chunk_embeddings::embed_chunks(db, synced.new_ids, *provider, model.id);
    };
    auto embedded = work();

    // Tested before `embedded`, so expiry outranks both outcomes: a request cut off by the limit
    // is logged as a time-out, and embeddings that finished just after the deadline are rolled
    // back too.
    if (provider && provider->expired()) {
        log::warn(
            "[EmbedOnOpen] timed out after {}s for {} \xE2\x80\x94 rolling back (will "
            "retry next turn)",
            limit_s, id);
        rollback_ephemeral_index(db, id);
        return;
    }
    if (!embedded) {
        log::warn(
            "[EmbedOnOpen] failed for {} \xE2\x80\x94 rolling back (semantic recall "
            "degrades to unindexed): {}",
            id, embedded.error().full_message());
        rollback_ephemeral_index(db, id);
        return;
    }

    // The document may have been discarded while its chunks were being embedded. The mark then
    // finds nothing to set, and the rollback clears what this call wrote in the meantime.
    auto marked = db.with_conn([&](const Connection& conn) {
        return database::document_rows::mark_embedded(conn, id, {.stamped = true});
    });
    if (!marked || !*marked) {
        log::info("[EmbedOnOpen] {} was discarded mid-embed \xE2\x80\x94 rolling back", id);
        rollback_ephemeral_index(db, id);
        return;
    }
    auto recount = db.with_conn(
        [](const Connection& conn) { return indexing_stats::recalculate_with_conn(conn); });
    // The index is complete by now, so a failed recount is only logged and the event still goes
    // out.
    if (!recount)
        log::warn("[EmbedOnOpen] stats recalc failed: {}", recount.error().full_message());
    log::info("[EmbedOnOpen] indexed ephemeral doc {} from buffer: {} chunks embedded in {}", id,
              *embedded, elapsed_text(Clock::now() - start));
    // Sent last, so a listener that reacts to it finds the document already marked; the paths that
    // roll back return before this.
    app.emit(indexing_events::kDocumentEmbedded, Json(id));
}

}  // namespace tavvel_lib::services::embed_on_open
