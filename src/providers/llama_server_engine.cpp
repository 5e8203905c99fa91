/*
 * Serves chat and completion requests through a llama-server process on this machine. Both paths
 * take a request guard, settle and load the model through ensure_loaded, build a JSON body with
 * its output constraint and time limit, look up the endpoint and post to it. chat_borrowed writes
 * messages and tools as ready text and sends once; complete builds plain messages and may send
 * again without the constraint. The endpoint is read after the load, and route_output_constraint
 * must follow apply_request_options because it rewrites what that put in. Model state lives in the
 * shared engine handle, while this class keeps the HTTP client and the written text of the last
 * tools.
 */
#include "providers/llama_server_engine.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "engine/model_registry.hpp"
#include "filesystem/paths.hpp"
#include "providers/llama_server_reply.hpp"
#include "providers/wire_json.hpp"
#include "tavvels/schema/gbnf.hpp"
#include "text/trim.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::providers::llama_server_engine {

namespace model_registry = engine::model_registry;
namespace installed = engine::installed;
using engine::sidecar::SidecarEndpoint;

namespace {

// How much of the server's own words an error sentence quotes.
constexpr std::size_t kMaxServerWords = 300;

constexpr const char* kNoChatModel =
    "no chat model is downloaded — open Settings → Models to download one";
constexpr const char* kNotRunning =
    "The local AI engine is not running. Open Settings → Models to load a model.";
constexpr const char* kNoEmbeddings =
    "LlamaServerEngine does not serve embeddings; use the embedding sidecar";

// Callers check first that the value is an object. The string test comes before get, which would
// throw on a type of another kind.
bool has_json_schema_type(const Json& response_format) {
    const auto type = response_format.find("type");
    return type != response_format.end() && type->is_string() &&
           type->get<std::string>() == "json_schema";
}

// response_format.json_schema.schema, when both members exist.
const Json* schema_member(const Json& response_format) {
    // The pointer returned leads into `response_format` and is valid only as long as that value
    // lives unchanged.
    if (!response_format.is_object()) return nullptr;
    const auto outer = response_format.find("json_schema");
    if (outer == response_format.end() || !outer->is_object()) return nullptr;
    const auto schema = outer->find("schema");
    return schema == outer->end() ? nullptr : &*schema;
}

// The server runs on this machine: a packed answer would cost it more than the bytes save.
// A turn's calls go one after another to the same server, so their connection is kept (two,
// for a tool's call made while another runs).
net::ClientOptions local_client_options() {
    net::ClientOptions options{net::Timeouts{kConnectTimeout, kLongestRequest, kLongestRequest}, "",
                               64 << 20};
    options.accept_compressed = false;
    options.kept_connections = 2;
    return options;
}

// The value of chat_template_kwargs for requests with a response format and for batch work.
Json no_thinking() { return Json{{"enable_thinking", false}}; }

std::string lower_ascii(std::string text) {
    // std::tolower is undefined for negative values other than EOF, and bytes above 0x7F may be
    // negative as plain char, hence the cast through unsigned char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A model without a recorded architecture is looked up under the empty name.
bool routes_to_json_schema(const LoadedModel& model) {
    return model_registry::output_constraint_for(model.architecture.value_or("")) ==
           model_registry::OutputConstraintRoute::JsonSchema;
}

// The "tools" array as compact_sorted writes it: each tool's keys are in byte order already.
std::string write_tools(const std::vector<ToolDefinition>& tools) {
    // One tool without parameters comes out as
    // [{"function":{"description":"d","name":"n","parameters":{}},"type":"function"}], and no
    // tools as []. A key added here must be put in its sorted place by hand.
    std::string out = "[";
    for (const ToolDefinition& tool : tools) {
        // Longer than the opening bracket means that a tool has been written already, so a comma
        // is due.
        if (out.size() > 1) out += ',';
        out += R"({"function":{"description":)";
        append_compact_sorted(out, Json(tool.description), false);
        out += R"(,"name":)";
        append_compact_sorted(out, Json(tool.name), false);
        out += R"(,"parameters":)";
        append_compact_sorted(out, tool.input_schema, false);
        out += R"(},"type":"function"})";
    }
    out += ']';
    return out;
}

}  // namespace

local_engine::LocalModel to_local_model(const installed::InstalledModel& model) {
    const installed::ModelMetadata& m = model.metadata;
    local_engine::LocalModel out;
    out.id = m.id;
    out.display_name = m.display_name;
    out.quant = m.quant;
    out.size_bytes = m.size_bytes;
    out.context_length = m.context_length;
    out.param_billions = m.param_billions;
    // The records come from the installed models, so the file is already there.
    out.downloaded = true;
    out.path = filesystem::paths::norm(model.gguf_path);
    return out;
}

// The limit grows with model size times context length, then with the kind of work. 7 billion
// parameters at a context of 8192 give 7 * 10 + 60 = 130 seconds for a short turn, 260 for an
// agent turn and 390 for a batch. With a context of 32768 the short turn comes to 340 and is cut
// to its ceiling of 300.
uint32_t request_timeout_seconds(WorkloadKind workload, std::optional<float> active_param_billions,
                                 std::optional<float> param_billions, uint32_t context_length) {
    float multiplier = 1.0f;
    float ceiling = 300.0f;
    switch (workload) {
        case WorkloadKind::ShortTurn:
            break;
        case WorkloadKind::AgentTurn:
            multiplier = 2.0f;
            ceiling = 1800.0f;
            break;
        case WorkloadKind::BatchTransform:
            multiplier = 3.0f;
            ceiling = 1800.0f;
            break;
    }
    // The active parameter count goes before the total one; with neither known, 7 billion is
    // assumed.
    const float p = active_param_billions.value_or(param_billions.value_or(7.0f));
    const float c = static_cast<float>(context_length);
    const float raw = (p * c / 8192.0f * 10.0f + 60.0f) * multiplier;
    // A NaN from a broken record falls to the floor rather than to an undefined conversion.
    const float floored = raw >= 90.0f ? raw : 90.0f;
    // Both ceilings lie above the floor, so the result is between 90 and the ceiling, which also
    // keeps an infinite value out of the cast. 1 billion parameters at 4096 give 65 for a short
    // turn, raised to 90.
    return static_cast<uint32_t>(std::min(ceiling, floored));
}

uint32_t request_timeout_seconds(WorkloadKind workload, const LoadedModel& model) {
    return request_timeout_seconds(workload, model.active_param_billions, model.param_billions,
                                   model.context_length);
}

std::optional<std::string> resolve_chat_model_id(const std::optional<std::string>& preferred,
                                                 const std::optional<std::string>& current,
                                                 const std::vector<std::string>& installed,
                                                 std::string_view default_id) {
    // The order is: the preferred model if installed, the one now serving, the default if
    // installed, then the first installed. With "a" preferred but absent, nothing serving, "b" and
    // "c" installed and "c" as default, the answer is "c".
    const auto is_installed = [&](std::string_view id) {
        return std::find(installed.begin(), installed.end(), id) != installed.end();
    };
    if (preferred) {
        if (is_installed(*preferred)) return preferred;
        log::warn("[llama] preferred chat model '{}' is not installed — falling back", *preferred);
    }
    // Not checked against the installed list: a model that is already serving is kept, even if its
    // record has gone from the listing.
    if (current) return current;
    if (installed.empty()) return std::nullopt;
    if (is_installed(default_id)) return std::string(default_id);
    return installed.front();
}

// Adds the optional parts of a request to a body that already has its fixed ones. A limit or
// temperature that is not set leaves its key out, so the server's own default applies.
void apply_request_options(Json& body, const BaseLLMRequest& request) {
    if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
    if (request.temperature) body["temperature"] = util::json::f32(*request.temperature);
    if (request.response_format) {
        const Json& format = *request.response_format;
        const bool typed = format.is_object() && has_json_schema_type(format);
        const Json* schema = typed ? schema_member(format) : nullptr;
        // Three cases lead here. A format not typed json_schema gets the grammar of an empty
        // schema. A typed one with a schema gets that schema's grammar. A typed one without a
        // schema gets no grammar and goes on to json_schema.
        std::optional<std::string> grammar;
        if (!typed) {
            grammar = tavvels::gbnf::json_schema_to_gbnf(Json::object());
        } else if (schema) {
            grammar = tavvels::gbnf::json_schema_to_gbnf(*schema);
        }
        // The body gets either a grammar or a json_schema, never both; the schema itself is sent
        // when no grammar came out of it.
        if (grammar) {
            body["grammar"] = *grammar;
        } else {
            body["json_schema"] = wire_json_schema(format);
        }
        body["chat_template_kwargs"] = no_thinking();
    } else if (request.workload_kind == WorkloadKind::BatchTransform) {
        body["chat_template_kwargs"] = no_thinking();
    }
}

// Unwraps the schema from the response format, because the json_schema key of the body takes the
// bare schema. Any other shape gives an empty object, which as a JSON schema accepts every value.
Json wire_json_schema(const Json& response_format) {
    if (response_format.is_object() && has_json_schema_type(response_format)) {
        if (const Json* schema = schema_member(response_format)) return *schema;
    }
    return Json::object();
}

void route_output_constraint(Json& body, const BaseLLMRequest& request, bool route_to_json_schema) {
    if (!route_to_json_schema || !request.response_format || !body.is_object()) return;
    // erase returns how many keys it removed. Zero means that apply_request_options had already
    // chosen json_schema, so there is nothing to swap.
    if (body.erase("grammar") == 0) return;
    body["json_schema"] = wire_json_schema(*request.response_format);
}

// chat_template_kwargs stays in the body, so a retry without the constraint still asks for no
// thinking.
void strip_output_constraints(Json& body) {
    if (!body.is_object()) return;
    body.erase("grammar");
    body.erase("json_schema");
    body.erase("response_format");
}

// Tells by its words whether an error came from the output constraint. The text searched is the
// finished sentence of engine_error_sentence, so the server's words count only as far as that
// sentence quotes them; shortening the quote or rewording the sentence can change when complete
// retries.
bool is_grammar_init_failure(const Error& error) {
    const std::string text = lower_ascii(error.message());
    return text.find("grammar") != std::string::npos ||
           text.find("initialize samplers") != std::string::npos ||
           text.find("failed to parse input") != std::string::npos;
}

std::string engine_error_sentence(long status, std::string_view body) {
    // The server's own words: the "message" of its JSON error, else the body as it came.
    // Its "type" stays in front: the chat tells a full context window by it.
    std::string said = util::lossy_utf8(body);
    // Accepts both {"error":{"message":...}} and an object with the message at its top level. A
    // type of "server_error" is dropped as it adds nothing: message "boom" stays "boom", while
    // type "x_error" gives "x_error: boom".
    if (auto parsed = util::json::parse_strict(body); parsed && parsed->is_object()) {
        const Json& error = parsed->contains("error") ? (*parsed)["error"] : *parsed;
        if (error.is_object() && error.contains("message") && error["message"].is_string()) {
            said = error["message"].get<std::string>();
            if (error.contains("type") && error["type"].is_string() &&
                error["type"].get<std::string>() != "server_error")
                said = error["type"].get<std::string>() + ": " + said;
        }
    }
    said = std::string(text::trim_space(said));
    if (said.size() > kMaxServerWords) {
        // The limit counts bytes, so the cut steps back over UTF-8 continuation bytes (10xxxxxx)
        // to avoid splitting a character. If byte 300 is the second byte of a two-byte character,
        // the cut moves to 299 and the whole character is left out. The ellipsis is added after
        // the limit.
        std::size_t cut = kMaxServerWords;
        while (cut > 0 && (static_cast<unsigned char>(said[cut]) & 0xC0) == 0x80) --cut;
        said = said.substr(0, cut) + "\xe2\x80\xa6";
    }
    // The server reads every answer by the model's chat format; a weak model's text can
    // break it, which no change of the request mends.
    if (lower_ascii(said).find("does not match the expected") != std::string::npos) {
        return "The local model wrote an answer its engine could not read in the model's own "
               "chat format (" +
               net::status_with_body(status, said) +
               "); the model is likely too weak for this task, so load another chat model in "
               "Models.";
    }
    // Statuses from 500 up are told as a failure during the answer, the others as a refusal of the
    // request.
    const std::string what = status >= 500 ? "The local model failed while it answered"
                                           : "The local model refused the request";
    return what + " (" + net::status_with_body(status, said) +
           "). Try it on a shorter selection, or load another chat model in Models.";
}

// Takes the body by reference, so the caller can change it and send it again, as complete does.
Result<Json> post_chat(const net::Client& client, const SidecarEndpoint& endpoint, const Json& body,
                       uint32_t timeout_seconds, std::chrono::milliseconds second,
                       const std::function<bool()>& stop) {
    return post_chat_text(client, endpoint, compact_sorted(body, false), timeout_seconds, second,
                          stop);
}

Result<Json> post_chat_text(const net::Client& client, const SidecarEndpoint& endpoint,
                            std::string body, uint32_t timeout_seconds,
                            std::chrono::milliseconds second, const std::function<bool()>& stop) {
    net::Request request = endpoint.post("/v1/chat/completions");
    request.json_body(std::move(body));
    // `second` is the length that one second of the limit stands for: at 1000 ms a timeout of 130
    // means 130 seconds, and a smaller value shrinks the wait in proportion. The error text below
    // names timeout_seconds whatever `second` is.
    request.total_timeout(second * timeout_seconds);
    // An empty std::function would throw when called, so the stop check is set only when there is
    // one.
    if (stop) request.stop_when(stop);
    auto response = client.send(request);
    if (!response) {
        if (response.error().is(ErrorKind::TimedOut)) {
            return fail(fmt::format(
                "The local model did not respond within {}s. It may be too large for your "
                "hardware, or the context window is set too high — try a smaller model or a "
                "lower Context Window in Settings → AI.",
                timeout_seconds));
        }
        return fail(response.error().prefixed("local engine request failed: "));
    }
    // Tested before the general failure check, which would otherwise catch it and describe it as a
    // refusal by the model.
    if (response->status == 401) {
        return fail(engine::sidecar::rejected_error("llama", endpoint.base_url));
    }
    if (!response->success()) return fail(engine_error_sentence(response->status, response->body));
    // A success status with a blank body gets its own message instead of a JSON parse error.
    if (text::trim_space(response->body).empty())
        return fail("The local engine answered with an empty reply.");
    auto reply = util::json::parse_strict(response->body);
    if (!reply)
        return fail(
            net::with_cause("The local engine's reply could not be read", reply.error().message()),
            reply.error());
    return reply;
}

LlamaServerEngine::LlamaServerEngine(std::shared_ptr<const ChatEngineHandle> engine,
                                     LlamaServerEngineOptions options)
    : engine_(std::move(engine)), client_(local_client_options()), options_(options) {}

Result<std::unique_ptr<LlamaServerEngine>> LlamaServerEngine::create(
    std::shared_ptr<const ChatEngineHandle> engine, LlamaServerEngineOptions options) {
    // Refusing a null handle here lets the other methods use engine_ without checking it.
    if (!engine) return fail("Failed to build llama-server HTTP client");
    return std::unique_ptr<LlamaServerEngine>(new LlamaServerEngine(std::move(engine), options));
}

Result<LoadedModel> LlamaServerEngine::ensure_loaded(
    const std::optional<std::string>& model_id) const {
    // A model named by the request goes straight to loading, without regard to the preferred or
    // the serving one.
    if (model_id) return engine_->load_model(*model_id);
    const std::optional<std::string> preferred = engine_->preferred_chat_model();
    std::optional<std::string> current;
    // With "a" serving and "b" preferred, the records are listed and "b" is chosen if installed,
    // else "a" stays. With "a" serving and no preference, the listing is skipped.
    if (auto serving = engine_->current()) current = serving->id;
    // The loaded model serves unless another is preferred, whatever is installed: the records
    // are read only when the choice depends on them.
    if (current && (!preferred || *preferred == *current)) return engine_->load_model(*current);
    auto models = TRY(engine_->list_models());
    std::vector<std::string> ids;
    ids.reserve(models.size());
    for (const auto& m : models) ids.push_back(m.metadata.id);
    const auto resolved =
        resolve_chat_model_id(preferred, current, ids, model_registry::default_chat_model_id());
    if (!resolved) return fail(kNoChatModel);
    return engine_->load_model(*resolved);
}

// The request lives in this call's parameter until the reply is back, so it can be lent without a
// copy.
Result<ChatResponse> LlamaServerEngine::chat(ChatRequest request) { return chat_borrowed(request); }

Result<ChatResponse> LlamaServerEngine::chat_borrowed(const ChatRequest& request) {
    // Taken before the model is settled and held until the reply is assembled, so loading and
    // sending fall within one begun request.
    const auto guard = engine_->begin_request();
    const LoadedModel model = TRY(ensure_loaded(request.base.model));
    const std::string architecture = model.architecture.value_or("");
    // Only architectures marked ToolTurns get the turn's start as boundary. For the others it
    // stays empty, and no earlier reasoning is sent back.
    const bool roundtrip = model_registry::reasoning_roundtrip_for(architecture) ==
                           model_registry::ReasoningRoundtrip::ToolTurns;
    const std::optional<std::size_t> boundary =
        roundtrip ? request.turn_start : std::optional<std::size_t>{};

    Json body = Json::object();
    body["model"] = model.id;
    body["stream"] = false;
    apply_request_options(body, request.base);
    route_output_constraint(body, request.base, routes_to_json_schema(model));
    const uint32_t timeout = request_timeout_seconds(request.base.workload_kind, model);
    log::info("[llama] chat() model='{}' ctx={} timeout={}s tools={}", model.id,
              model.context_length, timeout, request.tools.size());

    // Asked for only now, since ensure_loaded may have changed what is running.
    const auto endpoint = engine_->endpoint();
    if (!endpoint) return fail(kNotRunning);
    // The messages never enter `body`: they are written as text and joined to it by key when the
    // final text is made.
    const std::string messages =
        wire_messages_.write(request.messages, request.base.system, true, boundary);
    std::string text;
    if (request.tools.empty()) {
        text = compact_sorted_with(body, "messages", messages, false);
    } else {
        // An agent turn offers the same tools on every call: their text is written once.
        std::optional<WrittenTools> tools;
        {
            util::MutexLock lock(tools_mutex_);
            // The swap takes the kept text out, so comparing and writing go on without the lock. A
            // chat running at the same time finds nothing there and writes its own; the one that
            // finishes last leaves its text behind.
            tools.swap(last_tools_);
        }
        // The whole list must be equal; one changed description or schema has the text written
        // anew.
        if (!tools || tools->tools != request.tools)
            tools = WrittenTools{request.tools, write_tools(request.tools)};
        text = compact_sorted_with(body, {{"messages", messages}, {"tools", tools->text}}, false);
        // Put back before sending, so the text is kept even if the request fails. The lock ends
        // with this block and is not held during the HTTP call.
        util::MutexLock lock(tools_mutex_);
        last_tools_ = std::move(tools);
    }
    // Sent once only: a failure under a grammar goes to the caller, unlike in complete.
    const Json reply = TRY(post_chat_text(client_, *endpoint, std::move(text), timeout,
                                          options_.timeout_second, options_.stop));
    return assemble_chat_response(reply, model.id);
}

Result<CompletionResponse> LlamaServerEngine::complete(CompletionRequest request) {
    const auto guard = engine_->begin_request();
    const LoadedModel model = TRY(ensure_loaded(request.base.model));

    // The system prompt, when there is one, goes in front of the conversation.
    Json messages = Json::array();
    if (request.base.system) {
        messages.push_back(Json{{"content", *request.base.system}, {"role", "system"}});
    }
    for (const ChatMessage& m : request.messages) {
        messages.push_back(Json{{"content", m.content}, {"role", m.role}});
    }
    Json body = Json::object();
    body["model"] = model.id;
    body["messages"] = std::move(messages);
    body["stream"] = false;
    apply_request_options(body, request.base);
    route_output_constraint(body, request.base, routes_to_json_schema(model));
    // Asks the server not to reuse the cached prompt of an earlier request for batch work.
    if (request.base.workload_kind == WorkloadKind::BatchTransform) body["cache_prompt"] = false;
    const uint32_t timeout = request_timeout_seconds(request.base.workload_kind, model);

    const auto endpoint = engine_->endpoint();
    if (!endpoint) return fail(kNotRunning);
    // Noted before sending, because only a request that carried a constraint can gain from being
    // sent without one.
    const bool constrained = body.contains("grammar") || body.contains("json_schema");
    auto reply =
        post_chat(client_, *endpoint, body, timeout, options_.timeout_second, options_.stop);
    // Timeouts, stops and other failures are not retried; they pass through unless their text
    // matches the constraint wording.
    if (!reply && constrained && is_grammar_init_failure(reply.error())) {
        log::warn(
            "[llama] '{}' failed under the requested output constraint (its chat format is "
            "likely incompatible — e.g. Bielik's peg-native sampler init, gpt-oss Harmony "
            "response parse); retrying once without grammar. Error: {}",
            model.id, util::debug_quoted(reply.error().message()));
        // The second reply is no longer held to the requested format, so the caller may receive
        // text that is not the JSON it asked for. The retry gets the full time limit again, so the
        // two sends can take up to twice that.
        strip_output_constraints(body);
        reply =
            post_chat(client_, *endpoint, body, timeout, options_.timeout_second, options_.stop);
    }
    if (!reply) return fail(std::move(reply).error());
    return assemble_completion_response(*reply, model.id);
}

Result<EmbeddingResponse> LlamaServerEngine::embed(EmbeddingRequest request) {
    (void)request;
    return fail(kNoEmbeddings);
}

std::string LlamaServerEngine::default_chat_model() const {
    return std::string(model_registry::default_chat_model_id());
}

Result<bool> LlamaServerEngine::supports_tools(const std::string& model_id) {
    // The loaded model's record was read when it was loaded.
    if (auto current = engine_->current(); current && current->id == model_id)
        return current->supports_tools;
    // The listing holds the chat models only: a model that is missing, an embedding model
    // and an unreadable folder all answer yes.
    auto models = engine_->list_models();
    if (!models) return true;
    for (const auto& m : *models) {
        if (m.metadata.id == model_id) return m.metadata.supports_tools;
    }
    return true;
}

Result<LoadedModel> LlamaServerEngine::load_model(std::string_view model_id) {
    return engine_->load_model(model_id);
}

Result<std::vector<local_engine::LocalModel>> LlamaServerEngine::list_models() {
    auto models = TRY(engine_->list_models());
    std::vector<local_engine::LocalModel> out;
    out.reserve(models.size());
    for (const auto& m : models) out.push_back(to_local_model(m));
    return out;
}

Result<local_engine::EngineCapabilities> LlamaServerEngine::capabilities() {
    const auto current = engine_->current();
    if (!current) return fail("no chat model loaded");
    auto models = TRY(engine_->list_models());
    for (const auto& m : models) {
        // The two support flags come from the installed record, while the context length is the
        // one the model was loaded with. Being loaded is not enough: without a record in the
        // listing the call fails.
        if (m.metadata.id != current->id) continue;
        return local_engine::EngineCapabilities{
            m.metadata.supports_tools, m.metadata.supports_thinking, current->context_length};
    }
    return fail("loaded model '" + current->id + "' not found on disk");
}

std::optional<LoadedModel> LlamaServerEngine::current_model() { return engine_->current(); }

local_engine::EngineHealth LlamaServerEngine::health() { return engine_->health(); }

}  // namespace tavvel_lib::providers::llama_server_engine
