/*
 * Sends texts to the embedding server as JSON over HTTP and turns the replies into float vectors
 * in the order of the texts. embed_batch and embed differ in their prefix and meet in embed_with,
 * which obtains the endpoint once and then builds, posts and reads one request for each slice of
 * the texts. A reply counts only if it holds one vector of finite values for each text of its
 * slice. The first failure ends the call and drops the vectors gathered so far.
 */
#include "services/index/embedding_provider.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "text/trim.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::services::embedding_providers {

namespace {

// The most of an error reply's body that goes into the message.
constexpr std::size_t kMaxErrorBodyBytes = 4096;

// The bound on the whole request also serves as the read time-out, so no single read is allowed
// longer than the request itself.
net::Client make_client(const EmbedderOptions& options) {
    net::ClientOptions client;
    client.timeouts.connect = options.connect_timeout;
    client.timeouts.read = options.request_timeout;
    client.timeouts.total = options.request_timeout;
    client.max_body_bytes = options.max_reply_bytes;
    return net::Client(std::move(client));
}

// The body of an error reply as message text: valid UTF-8, bounded, and never the key,
// even when the server echoes the request's headers back.
std::string error_body_text(std::string_view body, std::string_view key) {
    // The cut counts bytes and may fall inside a multi-byte character, so it is made before
    // lossy_utf8, which turns the broken end into valid text.
    std::string text = util::lossy_utf8(body.substr(0, std::min(body.size(), kMaxErrorBodyBytes)));
    if (body.size() > kMaxErrorBodyBytes) text += "…";
    return net::hide_secret(std::move(text), key);
}

// 120000 ms reads "120". A limit shortened to the time left is seldom a whole number of seconds:
// 17342 ms reads "17.3".
std::string seconds_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return fmt::format("{}", limit.count() / 1000);
    return fmt::format("{:.1f}", static_cast<double>(limit.count()) / 1000.0);
}

}  // namespace

bool EmbeddingProvider::is_available() { return embed("test").has_value(); }

LlamaCppEmbedder::LlamaCppEmbedder(std::string model_name, std::optional<std::string> query_prefix,
                                   std::optional<std::string> document_prefix,
                                   std::shared_ptr<EmbeddingEndpointSource> engine,
                                   EmbedderOptions options)
    : model_name_(std::move(model_name)),
      query_prefix_(std::move(query_prefix)),
      document_prefix_(std::move(document_prefix)),
      engine_(std::move(engine)),
      options_(options),
      client_(make_client(options)) {}

Result<std::vector<Vector>> LlamaCppEmbedder::embed_batch(std::vector<std::string> texts) {
    return embed_with(texts, document_prefix_);
}

Result<Vector> LlamaCppEmbedder::embed(std::string_view text) {
    auto vectors = TRY(embed_with({std::string(text)}, query_prefix_));
    // The reply reader already insists on one vector for the one text; this keeps front() from
    // ever being called on an empty list.
    if (vectors.empty()) return fail("No embedding returned");
    return std::move(vectors.front());
}

Result<std::vector<Vector>> LlamaCppEmbedder::embed_with(const std::vector<std::string>& texts,
                                                         const std::optional<std::string>& prefix) {
    if (!engine_) return fail("The embedding engine is not available.");
    // `loaded` must live until the function returns: it carries the in_flight hold, and `endpoint`
    // only refers into it. Keeping a copy of the endpoint alone would let the engine count the
    // call as over while requests are still going out. An empty `texts` still loads the engine,
    // then returns an empty list.
    const EmbeddingEndpoint loaded = TRY(engine_->ensure_loaded(model_name_));
    const engine::sidecar::SidecarEndpoint& endpoint = loaded.endpoint;

    std::vector<Vector> out;
    out.reserve(texts.size());
    for (std::size_t from = 0; from < texts.size(); from += kTextsPerRequest) {
        // The last slice takes what remains: 70 texts go out as 32, 32 and 6.
        const std::size_t count = std::min(kTextsPerRequest, texts.size() - from);
        std::vector<std::string> input;
        input.reserve(count);
        for (std::size_t i = from; i < from + count; ++i) {
            input.push_back(prefix ? *prefix + texts[i] : texts[i]);
        }
        const net::Request request = endpoint.post("/v1/embeddings")
                                         .json_body(embeddings_request_body(model_name_, input))
                                         .total_timeout(options_.request_timeout);
        auto reply = client_.send(request);
        if (!reply) {
            // The client's error travels along with the message, so a caller that searches the
            // causes, as DeadlineProvider does, can still recognise the time-out.
            if (reply.error().is(ErrorKind::TimedOut)) {
                return fail(fmt::format("The embedding engine did not answer within {} seconds.",
                                        seconds_text(options_.request_timeout)),
                            reply.error());
            }
            return fail(Error("calling embedding sidecar", reply.error())
                            .with_kind(ErrorKind::ModelUnavailable));
        }
        // Comes before the general status check, so a rejected key gets its own error and the
        // reply body is not quoted.
        if (reply->status == 401) {
            return fail(engine::sidecar::rejected_error("embed", endpoint.base_url));
        }
        if (!reply->success()) {
            const std::string said = error_body_text(reply->body, endpoint.key);
            const std::string status = net::status_text(reply->status);
            // Trimming serves only the test: a blank body gives the status alone, while other text
            // is quoted as it came.
            return fail(ErrorKind::ModelUnavailable,
                        text::trim_space(said).empty()
                            ? fmt::format("embedding sidecar error ({})", status)
                            : fmt::format("embedding sidecar error ({}): {}", status, said));
        }
        // Checked against this request's count, not texts.size(), as indexes start again at 0 in
        // each reply: the last 6 of 70 texts come back as 0 to 5.
        auto vectors = read_embeddings_response(reply->body, count);
        if (!vectors) return fail("parsing embeddings response", vectors.error());
        for (Vector& v : *vectors) out.push_back(std::move(v));
    }
    log::debug("embedded {} texts with model {}", texts.size(), util::debug_quoted(model_name_));
    return out;
}

// The replace handler matters because the JSON library's default one throws on invalid UTF-8, so a
// single damaged text would end the call with an exception.
std::string embeddings_request_body(std::string_view model, const std::vector<std::string>& input) {
    Json body = Json::object();
    body["model"] = std::string(model);
    body["input"] = input;
    // Texts come from documents and may hold any bytes; a broken sequence is sent replaced.
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::vector<Vector>> read_embeddings_response(std::string_view body, std::size_t count) {
    const Json reply = TRY(util::json::parse_strict(body));
    const auto object = TRY(util::json::ObjectReader::open(reply, "struct EmbeddingsResponse"));
    const Json* data = object.find("data");
    if (!data) return fail(util::json::missing_field("data"));
    if (!data->is_array()) return fail(util::json::invalid_type(*data, "a sequence"));
    if (data->size() != count) {
        return fail(fmt::format(
            "The embedding engine answered {} embeddings for {} texts; none of them is used.",
            data->size(), count));
    }
    // Optional slots tell "not answered yet" from an empty vector, and let the items arrive in any
    // order.
    std::vector<std::optional<Vector>> slots(count);
    for (const Json& item : *data) {
        const auto datum = TRY(util::json::ObjectReader::open(item, "struct EmbeddingDatum"));
        const auto index = TRY(datum.required<uint64_t>("index"));
        auto embedding = TRY(datum.required<std::vector<double>>("embedding"));
        // Must precede the slot access below, since operator[] does not check its range.
        if (index >= count) {
            return fail(fmt::format(
                "The embedding engine answered an embedding with index {} for {} texts.", index,
                count));
        }
        if (slots[index]) {
            return fail(fmt::format("The embedding engine answered index {} twice.", index));
        }
        Vector v;
        v.reserve(embedding.size());
        for (double x : embedding) {
            // Tested after narrowing, because a finite double can exceed the range of a float:
            // 1e39 becomes infinity.
            const float f = static_cast<float>(x);
            if (!std::isfinite(f)) {
                return fail(fmt::format(
                    "The embedding engine answered a value at index {} that is not a finite "
                    "32-bit number.",
                    index));
            }
            v.push_back(f);
        }
        slots[index] = std::move(v);
    }
    std::vector<Vector> out;
    out.reserve(count);
    // Dereferencing needs no test here: the item count equals the slot count, and each index was
    // in range and new. Three items without a repeat fill all of three slots.
    for (auto& slot : slots) out.push_back(std::move(*slot));
    return out;
}

}  // namespace tavvel_lib::services::embedding_providers
