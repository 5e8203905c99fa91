#pragma once
// Texts to vectors through the local embedding engine's `/v1/embeddings`. The engine itself
// (which server runs, on which port, with which key) lives behind EmbeddingEndpointSource;
// a provider is built for one piece of work and dropped afterwards.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sidecar.hpp"
#include "net/http_client.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::embedding_providers {

using Vector = std::vector<float>;

// At most this many texts go into one request.
inline constexpr std::size_t kTextsPerRequest = 32;

class EmbeddingProvider {
  public:
    virtual ~EmbeddingProvider() = default;
    // Document texts: one vector per text, in the order of the texts.
    virtual Result<std::vector<Vector>> embed_batch(std::vector<std::string> texts) = 0;
    // A search query.
    virtual Result<Vector> embed(std::string_view text) = 0;
    // True exactly when `embed("test")` succeeds; loads the engine when needed.
    virtual bool is_available();
};

// A running embedding server that serves one model: its endpoint, and a hold that the
// engine counts as a call in flight for as long as the provider keeps it.
struct EmbeddingEndpoint {
    engine::sidecar::SidecarEndpoint endpoint;
    std::shared_ptr<void> in_flight;
};

// How a provider reaches the engine. Registered as managed state at start-up; the engine
// handle answers it by loading the model when another one (or none) is running.
class EmbeddingEndpointSource {
  public:
    virtual ~EmbeddingEndpointSource() = default;
    virtual Result<EmbeddingEndpoint> ensure_loaded(std::string_view model_name) = 0;
};

struct EmbedderOptions {
    // Each request's whole time, connecting and reading included. A hung server must not
    // stall the indexing worker or a search.
    std::chrono::milliseconds request_timeout{120'000};
    std::chrono::milliseconds connect_timeout{10'000};
    // 32 vectors of 8192 dimensions take about 7 MB as JSON.
    std::size_t max_reply_bytes = 16u * 1024 * 1024;
};

class LlamaCppEmbedder final : public EmbeddingProvider {
  public:
    LlamaCppEmbedder(std::string model_name, std::optional<std::string> query_prefix,
                     std::optional<std::string> document_prefix,
                     std::shared_ptr<EmbeddingEndpointSource> engine, EmbedderOptions options = {});

    Result<std::vector<Vector>> embed_batch(std::vector<std::string> texts) override;
    Result<Vector> embed(std::string_view text) override;

    // Makes sure the engine runs the model, then sends the texts (each behind `prefix`) in
    // requests of at most kTextsPerRequest, one after another. The answer holds exactly one
    // vector per text, in the order of the texts; any other reply fails the whole call.
    Result<std::vector<Vector>> embed_with(const std::vector<std::string>& texts,
                                           const std::optional<std::string>& prefix);

    const std::string& model_name() const { return model_name_; }
    const std::optional<std::string>& query_prefix() const { return query_prefix_; }
    const std::optional<std::string>& document_prefix() const { return document_prefix_; }

  private:
    std::string model_name_;
    std::optional<std::string> query_prefix_;
    std::optional<std::string> document_prefix_;
    std::shared_ptr<EmbeddingEndpointSource> engine_;
    EmbedderOptions options_;
    net::Client client_;
};

// The request body: {"model": name, "input": [texts]}.
std::string embeddings_request_body(std::string_view model, const std::vector<std::string>& input);

// Reads a 2xx reply to a request of `count` texts: `data` items {embedding, index}, every
// index from 0 to count - 1 exactly once; the vectors come back ordered by index.
Result<std::vector<Vector>> read_embeddings_response(std::string_view body, std::size_t count);

}  // namespace tavvel_lib::services::embedding_providers
