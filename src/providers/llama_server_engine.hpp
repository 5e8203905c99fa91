#pragma once
// The local provider: every request runs on the chat engine's llama-server, one POST of an
// OpenAI-shaped chat completion with "stream": false. This file chooses and loads the model,
// builds the request body (keys sorted), sets the time-out of the workload, applies output
// constraints (a GBNF grammar or a JSON Schema, with one retry without them when the server
// cannot set one up) and maps transport and status failures to messages. Reading the reply is
// llama_server_reply; converting the conversation is convert_messages, and writing it
// (reusing what the last request wrote) wire_messages.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/chat_engine.hpp"
#include "engine/sidecar.hpp"
#include "net/http_client.hpp"
#include "providers/local_engine.hpp"
#include "providers/provider.hpp"
#include "providers/records.hpp"
#include "providers/wire_json.hpp"
#include "providers/wire_messages.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::providers::llama_server_engine {

using engine::llama_server::ChatEngineHandle;
using engine::local_engine::LoadedModel;

inline constexpr std::chrono::milliseconds kConnectTimeout{5'000};
// The longest any workload may wait; also the stall limit of the client, since a reply
// without streaming sends nothing until it is complete.
inline constexpr std::chrono::seconds kLongestRequest{1'800};

// What tests change: the length of one second of a request's time-out (the real floor of 90
// seconds is too long to wait for), so the formula stays whole and the message unchanged.
struct LlamaServerEngineOptions {
    std::chrono::milliseconds timeout_second{1'000};
    // Asked while a request waits for the server; true ends it (a caller's cancel).
    std::function<bool()> stop;
};

// The request time-out in whole seconds for a model of `param_billions` (active ones when
// known) and `context_length`, under `workload`.
uint32_t request_timeout_seconds(WorkloadKind workload, std::optional<float> active_param_billions,
                                 std::optional<float> param_billions, uint32_t context_length);
uint32_t request_timeout_seconds(WorkloadKind workload, const LoadedModel& model);

// An installed chat model as the model lists show it.
local_engine::LocalModel to_local_model(const engine::installed::InstalledModel& model);

// The model to load when a request names none; logs a warning when the preferred model is not
// installed.
std::optional<std::string> resolve_chat_model_id(const std::optional<std::string>& preferred,
                                                 const std::optional<std::string>& current,
                                                 const std::vector<std::string>& installed,
                                                 std::string_view default_id);

// "max_tokens", "temperature" and the output constraint of the request's response_format.
void apply_request_options(Json& body, const BaseLLMRequest& request);
// For an architecture routed to JSON Schema: a "grammar" becomes "json_schema".
void route_output_constraint(Json& body, const BaseLLMRequest& request, bool route_to_json_schema);
// response_format.json_schema.schema when the type is "json_schema", else {}.
Json wire_json_schema(const Json& response_format);
void strip_output_constraints(Json& body);
bool is_grammar_init_failure(const Error& error);

using providers::sorted_keys;

// One POST of `body` to /v1/chat/completions; the reply's JSON, or the failure's message.
// One sentence for an answer of the server that is not a success: what happened, in the
// server's own words (its JSON error's message), and what to try.
std::string engine_error_sentence(long status, std::string_view body);

Result<Json> post_chat(const net::Client& client, const engine::sidecar::SidecarEndpoint& endpoint,
                       const Json& body, uint32_t timeout_seconds,
                       std::chrono::milliseconds second = std::chrono::milliseconds(1'000),
                       const std::function<bool()>& stop = {});
// post_chat of a body written already.
Result<Json> post_chat_text(const net::Client& client,
                            const engine::sidecar::SidecarEndpoint& endpoint, std::string body,
                            uint32_t timeout_seconds,
                            std::chrono::milliseconds second = std::chrono::milliseconds(1'000),
                            const std::function<bool()>& stop = {});

class LlamaServerEngine final : public LLMProvider, public local_engine::LocalEngine {
  public:
    static Result<std::unique_ptr<LlamaServerEngine>> create(
        std::shared_ptr<const ChatEngineHandle> engine, LlamaServerEngineOptions options = {});

    // The model that will serve a request naming `model_id` (or none), loaded first when
    // needed.
    Result<LoadedModel> ensure_loaded(const std::optional<std::string>& model_id) const;

    // LLMProvider
    std::string_view name() const override { return "llamacpp"; }
    Result<CompletionResponse> complete(CompletionRequest request) override;
    Result<ChatResponse> chat(ChatRequest request) override;
    Result<ChatResponse> chat_borrowed(const ChatRequest& request) override;
    Result<EmbeddingResponse> embed(EmbeddingRequest request) override;
    std::string default_chat_model() const override;
    Result<bool> supports_tools(const std::string& model_id) override;

    // LocalEngine
    Result<LoadedModel> load_model(std::string_view model_id) override;
    Result<std::vector<local_engine::LocalModel>> list_models() override;
    Result<local_engine::EngineCapabilities> capabilities() override;
    std::optional<LoadedModel> current_model() override;
    local_engine::EngineHealth health() override;

  private:
    LlamaServerEngine(std::shared_ptr<const ChatEngineHandle> engine,
                      LlamaServerEngineOptions options);
    std::shared_ptr<const ChatEngineHandle> engine_;
    net::Client client_;
    LlamaServerEngineOptions options_;
    WireMessages wire_messages_;
    struct WrittenTools {
        std::vector<ToolDefinition> tools;
        std::string text;
    };
    util::Mutex tools_mutex_;
    // The tools of the last chat request and their text; taken out while a call writes.
    std::optional<WrittenTools> last_tools_ GUARDED_BY(tools_mutex_);
};

}  // namespace tavvel_lib::providers::llama_server_engine
