#pragma once
// The cloud provider: every request is one POST to the maker's proxy at
// "/api/llm/completion", in the message shape of the Messages API, and one complete JSON
// reply. The service picks the hosted model from the request's model mode; the provider never
// names one. The body is written once (keys sorted, compact, ASCII only), measured and sent as
// those bytes. The user's token goes only to the https address the provider was built with:
// redirects are never followed, and the token is kept out of every log line and message.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "providers/provider.hpp"
#include "providers/records.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::providers {

// The "system" member of a body: an array of text blocks (with their cache markers) when the
// request has system blocks, else the plain system text, else nothing.
std::optional<Json> build_anthropic_system(const BaseLLMRequest& request);

}  // namespace tavvel_lib::providers

namespace tavvel_lib::providers::cloud_proxy {

inline constexpr std::string_view kCompletionPath = "/api/llm/completion";
inline constexpr int kClientProtocol = 2;
inline constexpr uint32_t kDefaultMaxTokens = 4096;
// A chat whose content blocks add up to this many bytes gets a cache breakpoint.
inline constexpr std::size_t kCacheBreakpointBytes = 4096;
// The largest chat body sent, in bytes.
inline constexpr std::size_t kMaxChatBodyBytes = 9'500'000;
inline constexpr std::chrono::seconds kRequestTimeout{120};
// The most characters of an error reply's text that its message keeps, and of its code.
inline constexpr std::size_t kMaxErrorTextChars = 300;
inline constexpr std::size_t kMaxErrorCodeChars = 64;
// The most characters of an error reply's body that reach the log.
inline constexpr std::size_t kLoggedBodyChars = 500;

// A chat message's content blocks on the wire; `keep_thinking` keeps the thinking blocks that
// carry a signature and the redacted ones.
Json wire_content(const std::vector<MessageContent>& blocks, bool keep_thinking);
// Every message of the chat, with thinking kept only by the current turn's assistant steps
// (index above turn_start).
Json wire_chat_messages(const ChatRequest& request);
// The bytes the breakpoint rule counts, over every block before any is dropped.
std::size_t content_block_bytes(const std::vector<ChatMessageWithTools>& messages);
// Marks the last message's chosen block {"cache_control":{"type":"ephemeral"}} when
// `block_bytes` reaches the breakpoint size.
void apply_moving_cache_breakpoint(Json& messages, std::size_t block_bytes);
// "model_mode" and "reasoning" when set, and "client_protocol".
void apply_base_params(Json& body, const BaseLLMRequest& request);

Json build_chat_body(const ChatRequest& request);
Json build_complete_body(const CompletionRequest& request);
// The bytes that go on the wire.
std::string serialize_body(const Json& body);
// Refuses a chat body longer than kMaxChatBodyBytes.
Status check_chat_body_size(std::size_t bytes);

// The message of a reply outside 200..299; its texts cut to their limits at a character
// boundary, with "…" where something was cut.
std::string parse_cloud_error(long status, std::string_view body);

// The reply's usage, or nothing when "usage" is absent or not an object.
std::optional<Usage> read_usage(const Json& reply);
// The reply's content blocks in the forms the provider takes; any other block is skipped.
std::vector<MessageContent> read_reply_blocks(const Json& content);

// Fails unless `base_url` is an https address with a host and without credentials, query or
// fragment. A trailing "/" is dropped.
Result<std::string> checked_base_url(std::string_view base_url);

struct CloudProxyOptions {
    // A PEM file of the only roots trusted (tests with their own CA); empty: the system's.
    std::string ca_file;
    // Asked while a request waits for the service; true ends it (a caller's cancel).
    std::function<bool()> stop;
    // The longest one request may take, connecting and reading included.
    std::chrono::milliseconds total_timeout = kRequestTimeout;
};

class CloudProxyProvider final : public LLMProvider {
  public:
    // Fails with "Cloud mode requires authentication token" for an empty token, and when the
    // base URL is not an https address.
    static Result<std::unique_ptr<CloudProxyProvider>> create(std::string_view base_url,
                                                              std::string token,
                                                              CloudProxyOptions options = {});

    std::string_view name() const override { return "cloud"; }
    Result<CompletionResponse> complete(CompletionRequest request) override;
    Result<ChatResponse> chat(ChatRequest request) override;
    Result<EmbeddingResponse> embed(EmbeddingRequest request) override;
    std::string default_chat_model() const override { return "cloud"; }

    const std::string& url() const { return url_; }

  private:
    CloudProxyProvider(std::string url, std::string token, const CloudProxyOptions& options);
    // POSTs `body`; the reply's JSON, or the failure's message with the token taken out.
    Result<Json> post(std::string body, std::string_view caller) const;
    // `text` with every occurrence of the token replaced.
    std::string without_token(std::string_view text) const;

    std::string url_;
    std::string token_;
    net::Client client_;
    std::function<bool()> stop_;
};

}  // namespace tavvel_lib::providers::cloud_proxy
