/*
 * Turns chat and completion requests into JSON bodies, posts them, and reads the replies back into
 * the program's own records. A chat body is built from the wire messages, given its cache
 * breakpoint, serialized and measured before it reaches post; a completion goes the same way
 * without the breakpoint and the size check. Both share post, which turns a failed send, an error
 * status or an unreadable reply into an error whose text has had the token taken out. The readers
 * below it accept JSON of an unexpected shape and give an empty value or skip the part, so that
 * chat and complete decide which gaps are failures.
 */
#include "providers/cloud_proxy.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "providers/wire_json.hpp"
#include "text/count.hpp"
#include "text/trim.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::providers {

// System blocks win: when both forms are set, the plain text is not sent. An empty block list
// counts as unset and falls through to the text. An empty text is still sent, because only its
// presence is tested.
std::optional<Json> build_anthropic_system(const BaseLLMRequest& request) {
    if (request.system_blocks && !request.system_blocks->empty()) {
        Json blocks = Json::array();
        for (const SystemBlock& block : *request.system_blocks) {
            Json item{{"type", "text"}, {"text", block.text}};
            if (block.cache_control) item["cache_control"] = Json{{"type", *block.cache_control}};
            blocks.push_back(std::move(item));
        }
        return blocks;
    }
    if (request.system) return Json(*request.system);
    return std::nullopt;
}

}  // namespace tavvel_lib::providers

namespace tavvel_lib::providers::cloud_proxy {

namespace {

constexpr const char* kNoToken = "Cloud mode requires authentication token";
constexpr const char* kNoEmbeddings =
    "Cloud proxy does not support embeddings; embeddings run on the local engine.";
constexpr const char* kDeclined =
    "The cloud model declined to answer this request. Try rephrasing it, or use the local "
    "model.";
constexpr const char* kCutOff = "The answer was cut off at the output limit before any text";

// The pointer leads into `object`, so it must not outlive that value or a change to it. A value
// that is not an object gives null instead of an exception, which lets the callers probe a reply
// of any shape. A member holding JSON null is found and gives a non-null pointer.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A missing member and one of another type look the same to the caller: both give nothing.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// A non-negative whole number, held to 32 bits (a larger one stops at the largest).
std::optional<uint32_t> token_count(const Json* value) {
    if (!value) return std::nullopt;
    uint64_t n = 0;
    // The JSON library counts unsigned numbers as integers too, so they are taken first at their
    // full 64-bit range; the signed branch then only has to rule out negatives. For example
    // 5000000000 gives 4294967295, while -1 and 1.5 give nothing.
    if (value->is_number_unsigned()) {
        n = value->get<uint64_t>();
    } else if (value->is_number_integer() && value->get<int64_t>() >= 0) {
        n = static_cast<uint64_t>(value->get<int64_t>());
    } else {
        return std::nullopt;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max()));
}

// The first `count` characters of `text` (invalid bytes read as U+FFFD).
std::string first_chars(std::string_view text, std::size_t count) {
    // The cleaned text is a temporary that ends with this statement, so the result is copied into
    // a string of its own here.
    return std::string(text::first_chars(util::lossy_utf8(text), count));
}

// At most `count` characters of `text`, "…" standing for the rest when there is more.
std::string bounded(std::string_view text, std::size_t count) {
    std::string head = first_chars(text, count);
    // The head is compared with the cleaned text, not the raw bytes, since replacing invalid bytes
    // changes the length. With a count of 3, "abcd" becomes "abc…" and "abc" stays as it is; the
    // mark comes on top of the count.
    if (head.size() < util::lossy_utf8(text).size()) head += "\xE2\x80\xA6";
    return head;
}

using util::debug_opt;

std::string debug_usage(const std::optional<Usage>& usage) {
    return usage ? "Some(" + usage->debug() + ")" : std::string("None");
}

std::string usage_json_text(const Json& reply) {
    const Json* usage = member(reply, "usage");
    // With the replace handler, invalid UTF-8 in the value is substituted; the default handler
    // would throw, and a log line would end the request.
    return usage ? usage->dump(-1, ' ', false, Json::error_handler_t::replace) : "null";
}

Json image_block(const std::string& media_type, const std::string& data) {
    return Json{{"type", "image"},
                {"source", Json{{"type", "base64"}, {"media_type", media_type}, {"data", data}}}};
}

// Visitor that appends the wire form of one content block to `out`, which must outlive it. A block
// may append nothing, so input and output positions need not match. std::visit needs an overload
// for each kind of block, so a new kind has to be handled here and in block_bytes before the code
// compiles.
struct WireBlock {
    bool keep_thinking;
    Json& out;

    void operator()(const content::Text& b) const {
        out.push_back(Json{{"type", "text"}, {"text", b.text}});
    }
    void operator()(const content::ToolUse& b) const {
        out.push_back(
            Json{{"type", "tool_use"}, {"id", b.id}, {"name", b.name}, {"input", b.input}});
    }
    void operator()(const content::ToolResult& b) const {
        Json block{{"type", "tool_result"}, {"tool_use_id", b.tool_use_id}};
        // With an image, the content becomes an array of the image followed by the text, and the
        // text block is present even when it is empty. Without one, the content is the bare
        // string.
        if (b.image) {
            block["content"] = Json::array({image_block(b.image->media_type, b.image->data),
                                            Json{{"type", "text"}, {"text", b.content}}});
        } else {
            block["content"] = b.content;
        }
        block["is_error"] = b.is_error;
        out.push_back(std::move(block));
    }
    void operator()(const content::Thinking& b) const {
        // Thinking without a signature is dropped even inside the current turn; read_reply_blocks
        // can produce such blocks, so they are filtered here on the way back out.
        if (!keep_thinking || !b.signature) return;
        out.push_back(
            Json{{"type", "thinking"}, {"thinking", b.thinking}, {"signature", *b.signature}});
    }
    void operator()(const content::RedactedThinking& b) const {
        if (!keep_thinking) return;
        out.push_back(Json{{"type", "redacted_thinking"}, {"data", b.data}});
    }
    void operator()(const content::Image& b) const {
        out.push_back(image_block(b.media_type, b.data));
    }
};

// Measures the payload a block carries, not its size on the wire: ids, signatures, media types and
// JSON punctuation are not counted. Image data counts at its stored length, and a tool's input at
// the length of its compact JSON.
std::size_t block_bytes(const MessageContent& block) {
    struct Size {
        std::size_t operator()(const content::Text& b) const { return b.text.size(); }
        std::size_t operator()(const content::Thinking& b) const { return b.thinking.size(); }
        std::size_t operator()(const content::RedactedThinking& b) const { return b.data.size(); }
        std::size_t operator()(const content::Image& b) const { return b.data.size(); }
        std::size_t operator()(const content::ToolUse& b) const {
            return b.name.size() + compact_sorted(b.input, false).size();
        }
        std::size_t operator()(const content::ToolResult& b) const {
            return b.content.size() + (b.image ? b.image->data.size() : 0);
        }
    };
    return std::visit(Size{}, block);
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Counts the plain system text only, for the log lines; system blocks do not add to it.
std::size_t system_length(const BaseLLMRequest& request) {
    return request.system ? request.system->size() : 0;
}

}  // namespace

// Keeps the order of the blocks. The result is an array even for one block or none, which
// apply_moving_cache_breakpoint relies on when it looks for a block to mark.
Json wire_content(const std::vector<MessageContent>& blocks, bool keep_thinking) {
    Json out = Json::array();
    const WireBlock wire{keep_thinking, out};
    for (const MessageContent& block : blocks) std::visit(wire, block);
    return out;
}

Json wire_chat_messages(const ChatRequest& request) {
    Json messages = Json::array();
    for (std::size_t i = 0; i < request.messages.size(); ++i) {
        const ChatMessageWithTools& m = request.messages[i];
        // With turn_start 4, an assistant message at index 5 keeps its thinking, while those at
        // index 4 and below lose it. Without a turn_start, no message keeps any.
        const bool keep = m.role == "assistant" && request.turn_start && i > *request.turn_start;
        messages.push_back(Json{{"role", m.role}, {"content", wire_content(m.content, keep)}});
    }
    return messages;
}

std::size_t content_block_bytes(const std::vector<ChatMessageWithTools>& messages) {
    std::size_t total = 0;
    for (const ChatMessageWithTools& m : messages) {
        for (const MessageContent& block : m.content) total += block_bytes(block);
    }
    return total;
}

void apply_moving_cache_breakpoint(Json& messages, std::size_t block_bytes) {
    // The limit is inclusive: 4096 bytes get a breakpoint, 4095 do not. Messages of an unexpected
    // shape are left untouched.
    if (block_bytes < kCacheBreakpointBytes || !messages.is_array() || messages.empty()) return;
    // The member is tested first because operator[] on a mutable object would insert a null
    // "content" where none exists.
    Json* content = messages.back().is_object() && messages.back().contains("content")
                        ? &messages.back()["content"]
                        : nullptr;
    if (!content || !content->is_array()) return;
    // A block without a text "type" counts as neither an image nor thinking.
    const auto type_of = [](const Json& block) {
        const auto type = text_member(block, "type");
        return type.value_or("");
    };
    // Searches from the end for the last block that is neither an image nor thinking; the
    // substring test covers "redacted_thinking" as well. For text, tool_result, image, the
    // tool_result is marked.
    Json* target = nullptr;
    for (auto it = content->rbegin(); it != content->rend() && !target; ++it) {
        const std::string type = type_of(*it);
        if (type != "image" && !contains(type, "thinking")) target = &*it;
    }
    // Runs only when the first search found nothing, because `!target` is part of the loop
    // condition. It accepts an image, so a message of images alone is marked on its last one, and
    // a message of nothing but thinking gets no mark.
    for (auto it = content->rbegin(); it != content->rend() && !target; ++it) {
        if (!contains(type_of(*it), "thinking")) target = &*it;
    }
    // A block that is not an object has an empty type and can be chosen above; assigning a member
    // to it would throw.
    if (target && target->is_object()) (*target)["cache_control"] = Json{{"type", "ephemeral"}};
}

void apply_base_params(Json& body, const BaseLLMRequest& request) {
    if (request.model_mode) body["model_mode"] = *request.model_mode;
    if (request.reasoning) body["reasoning"] = *request.reasoning;
    // Sent with every body, whereas the two members above are left out when unset.
    body["client_protocol"] = kClientProtocol;
}

Json build_chat_body(const ChatRequest& request) {
    Json messages = wire_chat_messages(request);
    // The size comes from the request's records, so thinking that wire_chat_messages dropped still
    // counts towards the breakpoint. The mark must be set before the messages are moved into the
    // body.
    apply_moving_cache_breakpoint(messages, content_block_bytes(request.messages));
    Json body = Json::object();
    body["messages"] = std::move(messages);
    body["max_tokens"] = request.base.max_tokens.value_or(kDefaultMaxTokens);
    // Without tools the member is left out altogether rather than sent as an empty array.
    if (!request.tools.empty()) {
        Json tools = Json::array();
        for (const ToolDefinition& tool : request.tools) {
            tools.push_back(Json{{"name", tool.name},
                                 {"description", tool.description},
                                 {"input_schema", tool.input_schema}});
        }
        body["tools"] = std::move(tools);
    }
    if (auto system = build_anthropic_system(request.base)) body["system"] = std::move(*system);
    apply_base_params(body, request.base);
    return body;
}

// Unlike a chat, each message's content is passed on as it stands instead of being built from
// blocks, and no cache breakpoint or tools are added.
Json build_complete_body(const CompletionRequest& request) {
    Json messages = Json::array();
    for (const ChatMessage& m : request.messages) {
        messages.push_back(Json{{"role", m.role}, {"content", m.content}});
    }
    Json body = Json::object();
    body["messages"] = std::move(messages);
    body["max_tokens"] = request.base.max_tokens.value_or(kDefaultMaxTokens);
    if (auto system = build_anthropic_system(request.base)) body["system"] = std::move(*system);
    apply_base_params(body, request.base);
    return body;
}

std::string serialize_body(const Json& body) { return compact_sorted(body, true); }

Status check_chat_body_size(std::size_t bytes) {
    // The limit itself passes: 9,500,000 bytes are accepted and 9,500,001 are refused.
    if (bytes <= kMaxChatBodyBytes) return ok();
    return fail(fmt::format(
        "Request is too large to send ({} MB, limit 10 MB). Remove some attached images or "
        "start a new conversation.",
        bytes / 1'048'576));
}

// Gives one of three forms: the status alone for a blank body, the body's text with the status
// when it is not JSON, and "[code] error (HTTP ...)" when it is. It does not hide the token
// itself, so post hands it text that is already cleaned.
std::string parse_cloud_error(long status, std::string_view body) {
    const std::string text = util::lossy_utf8(body);
    const std::string status_text = net::status_text(status);
    auto parsed = util::json::parse_strict(text);
    if (!parsed) {
        // The status is written as in the service's own errors, so that a caller reading
        // "(HTTP 401" tells an account's failure whatever the body was.
        if (text::trim_space(text).empty())
            return fmt::format("Cloud API error (HTTP {})", status_text);
        return fmt::format("Cloud API error: {} (HTTP {})", bounded(text, kMaxErrorTextChars),
                           status_text);
    }
    // JSON without a text "code" reads as UNKNOWN, and without a text "error" the whole body
    // stands in for the message. This also covers valid JSON that is not an object, such as an
    // array.
    const std::string code = text_member(*parsed, "code").value_or("UNKNOWN");
    const std::string error = text_member(*parsed, "error").value_or(text);
    return fmt::format("[{}] {} (HTTP {})", bounded(code, kMaxErrorCodeChars),
                       bounded(error, kMaxErrorTextChars), status_text);
}

std::optional<Usage> read_usage(const Json& reply) {
    const Json* usage = member(reply, "usage");
    if (!usage || !usage->is_object()) return std::nullopt;
    Usage out;
    // The two main counts fall back to 0 when absent or unreadable, but the cache counts stay
    // empty, so a caller can tell "not reported" from a real zero.
    out.input_tokens = token_count(member(*usage, "input_tokens")).value_or(0);
    out.output_tokens = token_count(member(*usage, "output_tokens")).value_or(0);
    out.cache_creation_input_tokens = token_count(member(*usage, "cache_creation_input_tokens"));
    out.cache_read_input_tokens = token_count(member(*usage, "cache_read_input_tokens"));
    return out;
}

std::vector<MessageContent> read_reply_blocks(const Json& content) {
    std::vector<MessageContent> out;
    if (!content.is_array()) return out;
    for (const Json& block : content) {
        const std::string type = text_member(block, "type").value_or("");
        if (type == "text") {
            if (auto text = text_member(block, "text")) out.emplace_back(content::Text{*text});
        } else if (type == "tool_use") {
            auto id = text_member(block, "id");
            auto name = text_member(block, "name");
            // A tool call lacking its id or name is skipped: without the id, no tool_result could
            // refer to it, and without the name no tool could be picked.
            if (!id || !name) continue;
            const Json* input = member(block, "input");
            // A call without "input" is kept, with JSON null as its input, so whoever runs the
            // tool must be ready for that.
            out.emplace_back(content::ToolUse{*id, *name, input ? *input : Json(nullptr), {}});
        } else if (type == "thinking") {
            // Thinking is kept even when its text or signature is missing; a missing text becomes
            // empty.
            out.emplace_back(content::Thinking{text_member(block, "thinking").value_or(""),
                                               text_member(block, "signature")});
        } else if (type == "redacted_thinking") {
            if (auto data = text_member(block, "data")) {
                out.emplace_back(content::RedactedThinking{*data});
            }
        }
    }
    return out;
}

Result<std::string> checked_base_url(std::string_view base_url) {
    constexpr const char* kBadUrl =
        "The cloud service address must be an https address without a user name, query or "
        "fragment. Check the cloud address in Settings.";
    constexpr std::string_view kScheme = "https://";
    // The size test comes first, so the bare scheme is refused and the substr below has its full
    // length. The scheme may be in any letter case.
    if (base_url.size() <= kScheme.size() ||
        util::ascii_lower(base_url.substr(0, kScheme.size())) != kScheme) {
        return fail(kBadUrl);
    }
    for (const char c : base_url) {
        const auto byte = static_cast<unsigned char>(c);
        // Lets through printable ASCII only: spaces, control characters and host names written in
        // other scripts are refused. "?" and "#" are refused anywhere, since the completion path
        // is appended later and would otherwise end up inside a query or fragment.
        if (byte <= 0x20 || byte >= 0x7f || c == '?' || c == '#') return fail(kBadUrl);
    }
    std::string_view rest = base_url.substr(kScheme.size());
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // Taken after the trailing slashes are gone, so an address of nothing but slashes leaves an
    // empty authority and is refused. Only this part is searched for "@"; one in the path is
    // allowed.
    const std::string_view authority = rest.substr(0, rest.find('/'));
    if (authority.empty() || contains(authority, "@")) return fail(kBadUrl);
    // The scheme keeps the caller's spelling. A path is kept too: a host followed by "/base//"
    // comes back ending in "/base".
    return std::string(base_url.substr(0, kScheme.size())) + std::string(rest);
}

Result<std::unique_ptr<CloudProxyProvider>> CloudProxyProvider::create(std::string_view base_url,
                                                                       std::string token,
                                                                       CloudProxyOptions options) {
    if (token.empty()) return fail(kNoToken);
    // checked_base_url has removed the trailing slashes and the path begins with one, so exactly
    // one separates them.
    std::string url = TRY(checked_base_url(base_url)) + std::string(kCompletionPath);
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<CloudProxyProvider>(
        new CloudProxyProvider(std::move(url), std::move(token), options));
}

CloudProxyProvider::CloudProxyProvider(std::string url, std::string token,
                                       const CloudProxyOptions& options)
    : url_(std::move(url)),
      token_(std::move(token)),
      // Nothing streams: the whole reply arrives at the end, so no stall limit shorter than
      // the request's own time-out.
      client_(net::ClientOptions{
          net::Timeouts{options.total_timeout, options.total_timeout, options.total_timeout}, "",
          64 << 20, options.ca_file}),
      stop_(options.stop) {}

std::string CloudProxyProvider::without_token(std::string_view text) const {
    return net::hide_secret(std::string(text), token_);
}

// Shared by chat and complete. A reply counts only when it was received, has a success status and
// parses as strict JSON; `caller` serves the log line alone.
Result<Json> CloudProxyProvider::post(std::string body, std::string_view caller) const {
    net::Request request = net::Request::post(url_);
    request.sensitive_header("Authorization", "Bearer " + token_);
    request.json_body(std::move(body));
    // An empty std::function throws when called, so the request is given the stop check only when
    // there is one.
    if (stop_) request.stop_when(stop_);
    auto response = client_.send(request);
    if (!response) {
        // The error is rebuilt with its original kind, so callers can still tell what sort of
        // failure it was after the text is cleaned.
        return fail(Error(response.error().kind(), without_token(response.error().message())));
    }
    if (!response->success()) {
        // The token is hidden before anything is cut. Were the text shortened first, a token lying
        // across the cut would leave a fragment that no longer matches and would reach the log or
        // the message.
        const std::string text = without_token(util::lossy_utf8(response->body));
        log::warn("[Cloud] {}() error status={} body={}", caller, response->status,
                  util::debug_quoted(first_chars(text, kLoggedBodyChars)));
        return fail(parse_cloud_error(response->status, text));
    }
    auto reply = util::json::parse_strict(response->body);
    if (!reply) {
        // The kind is kept, the cause not: its words are the ones without_token cleans.
        return fail(Error(reply.error().kind(), without_token("error decoding response body: " +
                                                              reply.error().message())));
    }
    return std::move(*reply);
}

Result<ChatResponse> CloudProxyProvider::chat(ChatRequest request) {
    const std::string body = serialize_body(build_chat_body(request));
    // The serialized bytes are measured, and an oversized chat ends here, before anything is
    // logged as sent or goes over the network.
    TRY(check_chat_body_size(body.size()));
    log::info("[Cloud] chat() POST {} mode={} max_tokens={} messages={} tools={} system_len={}",
              url_, debug_opt(request.base.model_mode),
              request.base.max_tokens.value_or(kDefaultMaxTokens), request.messages.size(),
              request.tools.size(), system_length(request.base));

    const Json reply = TRY(post(body, "chat"));
    const Json* content = member(reply, "content");
    // A missing content array is a failure, but an empty one is accepted and gives a reply without
    // blocks. A refusal is not an error here, unlike in complete: the caller has to look at
    // stop_reason.
    if (!content || !content->is_array()) return fail("Missing content in response");
    ChatResponse out;
    out.content = read_reply_blocks(*content);
    out.usage = read_usage(reply);
    out.stop_reason = text_member(reply, "stop_reason");
    out.model = text_member(reply, "model").value_or("unknown");
    log::info("[Cloud] chat() ok model={} blocks={} stop_reason={} usage={}",
              util::debug_quoted(out.model), out.content.size(), debug_opt(out.stop_reason),
              debug_usage(out.usage));
    return out;
}

Result<CompletionResponse> CloudProxyProvider::complete(CompletionRequest request) {
    std::string body = serialize_body(build_complete_body(request));
    log::info("[Cloud] complete() POST {} mode={} max_tokens={} messages={} system_len={}", url_,
              debug_opt(request.base.model_mode),
              request.base.max_tokens.value_or(kDefaultMaxTokens), request.messages.size(),
              system_length(request.base));

    const Json reply = TRY(post(std::move(body), "complete"));
    const std::optional<std::string> stop_reason = text_member(reply, "stop_reason");
    // Tested before the content is looked at, so a refusal is an error even when the reply carries
    // some text.
    if (stop_reason == "refusal") {
        log::warn("[Cloud] complete() declined by the provider (stop_reason refusal) usage={}",
                  usage_json_text(reply));
        return fail(kDeclined);
    }
    const Json* content = member(reply, "content");
    if (!content || !content->is_array()) return fail("Invalid response: missing content array");
    std::optional<std::string> text;
    // Takes the first text block that really holds a string and ignores later ones: thinking, text
    // "A", text "B" gives "A". An empty string counts as found, so it is returned as a successful,
    // empty answer.
    for (const Json& block : *content) {
        if (text_member(block, "type") != "text") continue;
        text = text_member(block, "text");
        if (text) break;
    }
    if (!text) {
        log::warn("[Cloud] complete() no text block stop_reason={} usage={}",
                  debug_opt(stop_reason), usage_json_text(reply));
        // Reached only when no text came at all. An answer cut off after some text is returned as
        // a success, with its stop_reason telling the caller that it is incomplete.
        if (stop_reason == "max_tokens" || stop_reason == "model_context_window_exceeded") {
            return fail(kCutOff);
        }
        return fail("No text content in response");
    }
    CompletionResponse out;
    out.content = std::move(*text);
    out.usage = read_usage(reply);
    out.stop_reason = stop_reason;
    out.model = text_member(reply, "model").value_or("unknown");
    log::info("[Cloud] complete() ok model={} content_len={} stop_reason={} usage={}",
              util::debug_quoted(out.model), out.content.size(), debug_opt(out.stop_reason),
              debug_usage(out.usage));
    log::debug("[Cloud] complete() response preview: {}",
               util::debug_quoted(first_chars(out.content, 300)));
    return out;
}

// Always fails, without touching the network; the override exists because the provider interface
// asks for it.
Result<EmbeddingResponse> CloudProxyProvider::embed(EmbeddingRequest request) {
    (void)request;
    return fail(kNoEmbeddings);
}

}  // namespace tavvel_lib::providers::cloud_proxy
