/*
 * Measures how densely the local model tokenizes a text and gives the result as a permille ratio.
 * local_token_ratio runs the whole path: it skips cloud and blank input, gets a chat model loaded,
 * cuts the sample with ratio_sample, has count_tokens ask the server and passes the count to
 * ratio_from_count. A failure on the way is logged and answered with kFallbackRatio, so the caller
 * gets a number, not an error.
 */
#include "services/execution/token_ratio.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "database/database.hpp"
#include "engine/chat_engine.hpp"
#include "engine/idle_unload.hpp"
#include "net/http_client.hpp"
#include "providers/llama_server_engine.hpp"
#include "shell/app.hpp"
#include "text/trim.hpp"
#include "util/log.hpp"

namespace tavvel_lib::services::execution {

namespace {

namespace ls = engine::llama_server;

// A UTF-8 continuation byte: 10xxxxxx.
bool continues_character(unsigned char byte) { return (byte & 0xC0) == 0x80; }

Result<uint64_t> count_tokens(const engine::sidecar::SidecarEndpoint& endpoint,
                              std::string_view sample, std::chrono::milliseconds timeout) {
    // The same limit also goes to the request as a whole, so the client's separate timeouts cannot
    // add up to more than it.
    net::Client client(net::ClientOptions{net::Timeouts{timeout, timeout, timeout}});
    net::Request request = endpoint.post("/tokenize");
    Json body = Json::object();
    body["content"] = std::string(sample);
    request.json_body(body.dump());
    request.total_timeout(timeout);
    auto response = client.send(request);
    if (!response) return fail("tokenize request failed", std::move(response).error());
    if (!response->success())
        return fail("tokenize: the server answered " + net::status_text(response->status));
    auto reply = util::json::parse_strict(response->body);
    if (!reply) return fail("tokenize: bad JSON");
    if (!reply->is_object() || !reply->contains("tokens") || !(*reply)["tokens"].is_array())
        return fail("tokenize: no tokens array");
    return (*reply)["tokens"].size();
}

}  // namespace

std::string_view ratio_sample(std::string_view text) {
    if (text.size() <= kMaxRatioSampleBytes) return text;
    // text[end] is the first byte to be dropped; if it continues a character, the cut would split
    // that character. With a three-byte character starting at 65535, end steps back from 65536 to
    // 65535 and the whole character is left out.
    std::size_t end = kMaxRatioSampleBytes;
    while (end > 0 && continues_character(static_cast<unsigned char>(text[end]))) --end;
    return text.substr(0, end);
}

uint32_t ratio_from_count(uint64_t tokens, std::size_t sample_bytes) {
    const uint64_t estimate = estimated_tokens(sample_bytes);
    if (estimate == 0) return kNeutralRatio;
    constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
    // Beyond this the product would overflow; the ratio saturates long before.
    if (tokens > kU32Max * estimate / kTokenWeight + 1) return static_cast<uint32_t>(kU32Max);
    // Adding estimate - 1 rounds the division up. For 4000 bytes the estimate is 1000, so 1200
    // tokens give 1260, while 900 tokens give 945 and are raised to 1000.
    const uint64_t ratio = (tokens * kTokenWeight + estimate - 1) / estimate;
    return static_cast<uint32_t>(std::clamp<uint64_t>(ratio, kNeutralRatio, kU32Max));
}

uint32_t local_token_ratio(const shell::App& app, const database::Database& db,
                           ProviderType provider, std::string_view sample,
                           std::chrono::milliseconds timeout) {
    if (provider == ProviderType::Cloud || text::trim_space(sample).empty()) return kNeutralRatio;
    auto chat = app.try_state<ls::ChatEngineHandle>();
    if (!chat) {
        log::warn("[batch] token ratio: local engine unavailable, using fallback: {}",
                  "no chat engine");
        return kFallbackRatio;
    }
    ls::hydrate_from_settings(*chat, db);
    // Must stay a named local: it then covers both the model load and the tokenize call, where a
    // temporary would end on this line.
    const auto guard = chat->begin_request();
    auto engine = providers::llama_server_engine::LlamaServerEngine::create(chat);
    // A failed load is stored in engine as its error, so the branch below handles a failed create
    // and a failed load alike.
    if (engine) {
        if (auto loaded = (*engine)->ensure_loaded(std::nullopt); !loaded)
            engine = fail(loaded.error());
    }
    if (!engine) {
        log::warn("[batch] token ratio: local engine unavailable, using fallback: {}",
                  engine.error().full_message());
        return kFallbackRatio;
    }
    const auto endpoint = chat->endpoint();
    if (!endpoint) {
        log::warn("[batch] token ratio: no sidecar endpoint after warm-up, using fallback");
        return kFallbackRatio;
    }
    const std::string_view cut = ratio_sample(sample);
    auto tokens = count_tokens(*endpoint, cut, timeout);
    if (!tokens) {
        log::warn("[batch] token ratio: tokenize failed, using fallback: {}",
                  tokens.error().full_message());
        return kFallbackRatio;
    }
    // The size must be that of the cut, not of the sample, because only the cut was counted.
    const uint32_t ratio = ratio_from_count(*tokens, cut.size());
    log::debug("[batch] token ratio {} permille", ratio);
    return ratio;
}

}  // namespace tavvel_lib::services::execution
