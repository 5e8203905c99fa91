#pragma once
// A stand-in for the embedding engine on loopback: `/v1/embeddings` with a bearer key, every
// request recorded, answers scripted per test (deterministic vectors by default), and a
// hold that keeps answers back until released, for time-outs. Also the engine side a
// provider asks for its endpoint.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "services/index/embedding_provider.hpp"
#include "util/json.hpp"

namespace httplib {
class Server;
}

namespace tavvel_test {

// A unit vector of `dims` components that depends only on the text.
std::vector<float> text_vector(std::string_view text, std::size_t dims);
// 1 - cos(a, b), in double precision: the judge of the stored vectors' distances.
double cosine_distance(const std::vector<float>& a, const std::vector<float>& b);

struct MockReply {
    int status = 200;
    std::string body;
};

struct MockRequest {
    std::string authorization;  // the header as received, "" when absent
    std::string content_type;
    std::string body;
    tavvel_lib::Json json;  // null when the body is not JSON
};

class MockEmbeddingServer {
  public:
    // Answers a request's parsed body; the default gives text_vector of every input.
    using Handler = std::function<MockReply(const tavvel_lib::Json& request)>;

    explicit MockEmbeddingServer(std::size_t dims = 8, std::string key = "k3y-0f-th1s-launch");
    ~MockEmbeddingServer();
    MockEmbeddingServer(const MockEmbeddingServer&) = delete;
    MockEmbeddingServer& operator=(const MockEmbeddingServer&) = delete;

    void set_handler(Handler handler);
    // The default answer: {"data": [{"embedding", "index"}...]} in input order.
    MockReply vectors_reply(const tavvel_lib::Json& request) const;
    // From now on requests wait (at most 20 s) until release() or the destructor.
    void hold();
    void release();

    std::string base_url() const;
    const std::string& key() const { return key_; }
    tavvel_lib::engine::sidecar::SidecarEndpoint endpoint() const { return {base_url(), key_}; }
    std::vector<MockRequest> requests() const;
    // The "input" arrays of the requests so far.
    std::vector<std::vector<std::string>> inputs() const;

  private:
    std::size_t dims_;
    std::string key_;
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    Handler handler_;
    std::vector<MockRequest> requests_;
};

// The engine side: always the same endpoint, or the error it was given; counts the calls.
class FixedEndpointSource
    : public tavvel_lib::services::embedding_providers::EmbeddingEndpointSource {
  public:
    explicit FixedEndpointSource(tavvel_lib::engine::sidecar::SidecarEndpoint endpoint)
        : endpoint_(std::move(endpoint)) {}
    tavvel_lib::Result<tavvel_lib::services::embedding_providers::EmbeddingEndpoint> ensure_loaded(
        std::string_view model_name) override;

    void fail_with(std::string message);
    int loads() const;
    std::vector<std::string> models() const;

  private:
    tavvel_lib::engine::sidecar::SidecarEndpoint endpoint_;
    mutable std::mutex mutex_;
    std::optional<std::string> failure_;
    std::vector<std::string> models_;
};

}  // namespace tavvel_test
