/*
 * Stands in for an embedding service in tests, with vectors worked out from the text alone. The
 * server listens on a local port in its own thread, records each request, waits while held, checks
 * the key and then answers through the handler set by the test or with default vectors. Request
 * threads and the test share the record, the handler and the held flag, all under one mutex. The
 * endpoint source next to it records which models were asked for and can be told to fail.
 */
#include "support/embedding_mock.hpp"

#include <chrono>
#include <cmath>

#include <httplib.h>

namespace tavvel_test {

using tavvel_lib::Json;

// The same text and size give the same vector on each call, so a test can work out what the server
// sent. The text is folded into one number, which is then stirred again for each component.
std::vector<float> text_vector(std::string_view text, std::size_t dims) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    std::vector<float> v(dims);
    double norm = 0;
    for (std::size_t i = 0; i < dims; ++i) {
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdull;
        h ^= h >> 29;
        // The remainder runs from 0 to 20000, which maps to -1 to 1: 15000 becomes 0.5.
        v[i] = static_cast<float>(static_cast<double>(h % 20001) / 10000.0 - 1.0);
        norm += double(v[i]) * v[i];
    }
    norm = std::sqrt(norm);
    // Scales to length 1; a vector of zeros is divided by 1 and stays zero instead of turning into
    // NaN.
    for (float& x : v) x = static_cast<float>(x / (norm > 0 ? norm : 1));
    return v;
}

// Gives 0 for the same direction, 1 for perpendicular and 2 for opposite vectors. Both must be
// non-zero, as their lengths are divisors.
double cosine_distance(const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        dot += double(a[i]) * b[i];
        na += double(a[i]) * a[i];
        nb += double(b[i]) * b[i];
    }
    return 1.0 - dot / (std::sqrt(na) * std::sqrt(nb));
}

MockEmbeddingServer::MockEmbeddingServer(std::size_t dims, std::string key)
    : dims_(dims), key_(std::move(key)), server_(std::make_unique<httplib::Server>()) {
    server_->Post("/v1/embeddings", [this](const httplib::Request& req, httplib::Response& res) {
        MockRequest record;
        record.authorization = req.get_header_value("Authorization");
        record.content_type = req.get_header_value("Content-Type");
        record.body = req.body;
        // Parsing without exceptions: a body that is not JSON is recorded with a null json, its
        // raw text kept in body.
        record.json = Json::parse(req.body, nullptr, false);
        if (record.json.is_discarded()) record.json = nullptr;
        Handler handler;
        {
            std::unique_lock lock(mutex_);
            // Recorded before the wait, so a test can see a request that is still being held.
            requests_.push_back(record);
            // The wait gives up the mutex, so release can get in. After 20 seconds the request is
            // answered anyway, and a forgotten release cannot hang the program.
            released_.wait_for(lock, std::chrono::seconds(20), [this] { return !held_; });
            // Copied under the lock but called after it, so the handler may itself use the
            // server's methods that lock. One set during a hold still serves the held request.
            handler = handler_;
        }
        if (record.authorization != "Bearer " + key_) {
            res.status = 401;
            res.set_content(R"({"error":{"code":401,"message":"Invalid API Key"}})",
                            "application/json");
            return;
        }
        const MockReply reply = handler ? handler(record.json) : vectors_reply(record.json);
        res.status = reply.status;
        res.set_content(reply.body, "application/json");
    });
    // Binding happens before the thread starts, so the port is known once the constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

MockEmbeddingServer::~MockEmbeddingServer() {
    // Held requests are let go first; otherwise they would keep their threads waiting while the
    // server stops.
    release();
    // A stop before the accept loop runs would be lost; the loop starts at once.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running() && std::chrono::steady_clock::now() < bound) {
        std::this_thread::yield();
    }
    server_->stop();
    thread_.join();
}

void MockEmbeddingServer::set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

// Answers with one vector per input, in order. An input that is not a string gets the vector of
// the empty text, and a request without an input array gets an empty list.
MockReply MockEmbeddingServer::vectors_reply(const Json& request) const {
    Json data = Json::array();
    if (request.is_object() && request.contains("input") && request["input"].is_array()) {
        for (std::size_t i = 0; i < request["input"].size(); ++i) {
            const auto& text = request["input"][i];
            data.push_back(
                {{"object", "embedding"},
                 {"index", i},
                 {"embedding",
                  text_vector(text.is_string() ? text.get<std::string>() : std::string(), dims_)}});
        }
    }
    return {200, Json{{"object", "list"}, {"data", data}}.dump()};
}

void MockEmbeddingServer::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void MockEmbeddingServer::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    // Wakes all waiters, since several requests may be held at once.
    released_.notify_all();
}

std::string MockEmbeddingServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<MockRequest> MockEmbeddingServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::vector<std::string>> MockEmbeddingServer::inputs() const {
    std::vector<std::vector<std::string>> out;
    // Works on the copy that requests returns, so the lock is not held here. A request without
    // input adds an empty list, which keeps positions in step with requests.
    for (const MockRequest& r : requests()) {
        std::vector<std::string> texts;
        if (r.json.is_object() && r.json.contains("input")) {
            for (const auto& t : r.json["input"]) texts.push_back(t.get<std::string>());
        }
        out.push_back(std::move(texts));
    }
    return out;
}

tavvel_lib::Result<tavvel_lib::services::embedding_providers::EmbeddingEndpoint>
FixedEndpointSource::ensure_loaded(std::string_view model_name) {
    std::lock_guard lock(mutex_);
    // Noted before the failure check, so loads counts failed attempts too.
    models_.emplace_back(model_name);
    if (failure_) return tavvel_lib::fail(*failure_);
    return tavvel_lib::services::embedding_providers::EmbeddingEndpoint{endpoint_, nullptr};
}

// Stays in force for later loads, not just the next one.
void FixedEndpointSource::fail_with(std::string message) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
}

int FixedEndpointSource::loads() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(models_.size());
}

std::vector<std::string> FixedEndpointSource::models() const {
    std::lock_guard lock(mutex_);
    return models_;
}

}  // namespace tavvel_test
