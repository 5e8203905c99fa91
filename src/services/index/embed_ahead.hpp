#pragma once
// Embeddings asked for ahead of their embed jobs. While the indexing worker chunks the next
// documents, the new chunks of the ones it has chunked are embedded on a thread of this
// object's own, in shared requests of up to 32 texts. An embed job later takes the vectors of
// a batch of its chunks from here when every one is ready for the same text and model, and
// asks its provider itself otherwise; so a request that fails here only leaves its chunks to
// their jobs. Every provider call of the worker, its own or ahead, goes through one lock:
// never two at once, as before.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "services/index/chunk_store.hpp"
#include "services/index/embedding_provider.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::services::embed_ahead {

using chunk_embeddings::ChunkText;
using embedding_providers::EmbeddingProvider;
using embedding_providers::Vector;

// Texts held (waiting, under way or ready) at most; past this, chunks are left to their jobs.
inline constexpr std::size_t kMaxHeldTexts = 2048;

class EmbedAhead {
  public:
    using MakeProvider = std::function<Result<std::unique_ptr<EmbeddingProvider>>()>;

    // `wanted` tells whether requests may still be sent (the worker neither paused nor
    // stopped); a job waits at most `wait_limit` for a request under way.
    EmbedAhead(std::function<bool()> wanted, runtime::Duration wait_limit);
    // Waits for the request under way; what waits to be sent is dropped.
    ~EmbedAhead();
    EmbedAhead(const EmbedAhead&) = delete;
    EmbedAhead& operator=(const EmbedAhead&) = delete;

    // Adds the texts under the model; a full request is sent once 32 wait. `make` builds the
    // model's provider the first time the model is offered (on the calling thread).
    void offer(int64_t model_id, const MakeProvider& make, std::vector<ChunkText> texts);
    // Sends what waits, however few.
    void flush();
    // The queue is empty: the provider (and the engine's hold it keeps) and the vectors no
    // job took are let go; requests under way keep theirs until answered.
    void idle();

    // The vectors of the batch, in its order, when each chunk's was embedded here from the
    // same text under the model; waits first for the requests that hold any of its chunks.
    // Each vector given is forgotten.
    std::optional<std::vector<Vector>> take(int64_t model_id, std::span<const ChunkText> batch);

    // Runs a provider call of the worker's own under the lock of every provider call.
    template <class F>
    auto calling_provider(F&& call) {
        util::MutexLock lock(call_mu_);
        return call();
    }

  private:
    struct Request {
        int64_t model_id = 0;
        std::shared_ptr<EmbeddingProvider> provider;
        std::vector<ChunkText> texts;
    };
    struct Ready {
        int64_t model_id = 0;
        std::string text;
        Vector vector;
    };

    void send_waiting_locked() REQUIRES(mu_);
    void run();

    std::function<bool()> wanted_;
    runtime::Duration wait_limit_;

    util::Mutex call_mu_;  // every provider call
    util::Mutex mu_;
    std::condition_variable_any changed_;
    bool ending_ GUARDED_BY(mu_) = false;
    int64_t model_id_ GUARDED_BY(mu_) = 0;
    // Of model_id_; none when it failed.
    std::shared_ptr<EmbeddingProvider> provider_ GUARDED_BY(mu_);
    bool provider_failed_ GUARDED_BY(mu_) = false;
    std::vector<ChunkText> waiting_ GUARDED_BY(mu_);  // not yet in a request
    std::deque<Request> requests_ GUARDED_BY(mu_);    // sent one after another
    std::set<int64_t> held_ GUARDED_BY(mu_);  // chunk ids waiting or in a request not yet answered
    std::map<int64_t, Ready> ready_ GUARDED_BY(mu_);  // by chunk id
    std::thread thread_;
};

}  // namespace tavvel_lib::services::embed_ahead
