/*
 * Runs the front end's model commands and gives other callers the steps of a model call. A command
 * reads its arguments into typed values, turns a malformed one into an error naming that argument,
 * gets a provider for the call and answers with JSON. `chat` and `cancel_chat` meet only in the
 * cancel registry of the services record: the first registers a flag under an id, the second
 * raises it. The document chat gathers its arguments and services and leaves the turn to
 * `start_turn`. `prompt_request` and `complete_within` supply a rendered request and a wait with a
 * limit.
 */
#include "commands/llm.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <utility>

#include "cancellation/cancel_registry.hpp"
#include "commands/args.hpp"
#include "database/database.hpp"
#include "engine/chat_engine.hpp"
#include "prompts/registry.hpp"
#include "providers/provider_factory.hpp"
#include "providers/records.hpp"
#include "runtime/runtime.hpp"
#include "services/chat/start_turn.hpp"
#include "services/chat_types/user_context.hpp"
#include "shell/app.hpp"
#include "tavvels/output_schema.hpp"
#include "tavvels/registry.hpp"
#include "tavvels/types.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/verify.hpp"

namespace tavvel_lib::commands::llm {

using providers::ProviderType;

namespace {

// How often a wait for a model call looks whether the program is shutting down.
constexpr std::chrono::milliseconds kWaitStep{100};

}  // namespace

providers::ProviderSources provider_sources(const Services& svc) {
    // Either may be absent from a test's record; the factory faults on a local provider alone.
    return {svc.cloud_settings.maybe(), svc.chat_engine.maybe()};
}

Result<std::unique_ptr<providers::LLMProvider>> create_provider(
    ProviderType provider, std::optional<std::string> token, const database::Database* db,
    const Services& svc, std::function<bool()> stop,
    std::optional<std::chrono::milliseconds> cloud_limit) {
    // `db` is passed on as a raw pointer and may be null, as `embed` does; a caller that gives one
    // must keep the database alive for as long as the provider may use it.
    return providers::create_provider(provider, std::move(token), db, provider_sources(svc),
                                      std::move(stop), cloud_limit);
}

Result<providers::CompletionResponse> complete_within(runtime::Runtime& rt,
                                                      std::shared_ptr<providers::LLMProvider> model,
                                                      std::shared_ptr<std::atomic<bool>> stop,
                                                      providers::CompletionRequest request,
                                                      std::chrono::milliseconds limit,
                                                      std::string_view timed_out) {
    // The job holds its own share of the model, so the provider stays alive until `complete`
    // returns even if the caller has stopped waiting and let go of its share.
    auto future = rt.spawn_blocking([model, request = std::move(request)]() mutable {
        return model->complete(std::move(request));
    });
    // The end is fixed once on the steady clock, so neither the number of wait steps nor a change
    // of the system time moves it.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        // Shutdown leaves the loop the same way as a passed limit. With a limit of zero or less
        // the loop ends here at once, before the future is looked at.
        if (now >= end || rt.shutting_down()) break;
        // Waits the shorter of one step and the time left. With a limit of 250 ms the waits are
        // about 100, 100 and 50 ms, so a shutdown is noticed within roughly 100 ms and the limit
        // is not overrun by a full step.
        const auto step = std::min<std::chrono::steady_clock::duration>(kWaitStep, end - now);
        if (future.wait_for(step) == std::future_status::ready) {
            // An exception thrown inside the job comes out of `get` here and becomes a failed
            // result; an error the provider returned is an ordinary value and passes through
            // unchanged.
            try {
                return future.get();
            } catch (const std::exception& e) {
                return fail(std::string(e.what()));
            }
        }
    }
    // The flag only asks the job to end. It has an effect if the provider was created with a
    // `stop` function that reads this same flag, so the caller has to tie the two together before
    // calling.
    stop->store(true);
    return fail(std::string(timed_out));
}

Result<providers::CompletionRequest> prompt_request(const prompts::PromptRegistry& prompts,
                                                    prompts::PromptId id, const Json& data,
                                                    std::string_view render_failed,
                                                    std::string_view no_user_template) {
    auto system = prompts.render(id, data);
    if (!system) return fail(system.error().prefixed(std::string(render_failed)));
    auto user = prompts.render_user(id, data);
    if (!user) return fail(user.error().prefixed(std::string(render_failed)));
    // `render_user` has three outcomes: an error, handled above, a success without text when the
    // prompt has no user template, and the text itself. That is why the value is dereferenced
    // twice below, once for the result and once for the optional.
    if (!*user) return fail(std::string(no_user_template));
    providers::CompletionRequest request;
    request.messages.push_back(providers::ChatMessage{"user", std::move(**user), {}});
    request.base.system = std::move(*system);
    return request;
}

bool cut_off(const providers::CompletionResponse& response) {
    // Any other stop reason counts as a complete answer, so a provider has to report its limits
    // with exactly these two strings to be recognised.
    return response.stop_reason == "max_tokens" ||
           response.stop_reason == "model_context_window_exceeded";
}

Result<ProviderType> provider_arg(const shell::Invocation& inv) {
    const Json value = TRY(arg<Json>(inv, "provider"));
    auto provider = providers::read_provider_type(value);
    // The error is rebuilt to name the argument, and the original kind is put back on it so that
    // callers who branch on the kind still can.
    if (!provider)
        return fail(invalid_args(inv, "provider", provider.error().message())
                        .with_kind(provider.error().kind()));
    return *provider;
}

std::optional<Json> chat_response_format(ProviderType provider, std::optional<Json> sent,
                                         std::optional<tavvels::types::OutputType> output_type,
                                         const std::optional<std::string>& whole_document_id,
                                         const tavvels::registry::TavvelRegistry& registry) {
    // The local engine is held to the shape the output type needs, whatever the page sent;
    // the cloud gets the request as it came.
    if (provider != ProviderType::Local || !output_type) return sent;
    // The id is only a refinement: an unknown tavvel, or one whose output type differs from the
    // requested one, is no error and falls through to the format of the type alone.
    if (whole_document_id) {
        auto tavvel = registry.get(*whole_document_id);
        if (tavvel && tavvel->output.type == *output_type)
            return tavvels::output_schema::response_format_for_whole_document(tavvel->output);
    }
    return tavvels::output_schema::response_format_for_output_type(*output_type, std::nullopt);
}

}  // namespace tavvel_lib::commands::llm

namespace tavvel_lib::commands {
namespace {

using cancellation::CancelRegistry;
using llm::create_provider;
using providers::ProviderType;
using tavvels::types::OutputType;

// Reads the optional output type by its exact serialized name. A missing argument is a success
// holding nullopt, which callers must keep apart from the failure for an unknown name.
Result<std::optional<OutputType>> output_type_arg(const shell::Invocation& inv) {
    const auto name = TRY(opt_arg<std::string>(inv, "outputType"));
    if (!name) return std::optional<OutputType>{};
    std::string expected;
    for (OutputType type : tavvels::types::kOutputTypes) {
        if (tavvels::types::serialized_name(type) == *name) return std::optional<OutputType>{type};
        // The list of names is built during the search, with the separator put before each name
        // but the first. It is complete only when no name matched, which is the one case that uses
        // it.
        expected += expected.empty() ? "" : ", ";
        expected += "`" + std::string(tavvels::types::serialized_name(type)) + "`";
    }
    return fail(invalid_args(inv, "outputType",
                             "unknown variant `" + *name + "`, expected one of " + expected));
}

Result<Json> chat(const Services& svc, shell::Invocation& inv) {
    // This handle stays in scope until the function returns, because the provider created below
    // receives only a raw pointer taken from it. The model is declared later and so is destroyed
    // first.
    auto db = svc.db.get();
    auto registry = svc.tavvels.get();
    const ProviderType provider = TRY(llm::provider_arg(inv));
    const Json request_json = TRY(arg<Json>(inv, "request"));
    auto request = providers::CompletionRequest::from_json(request_json);
    if (!request)
        return fail(invalid_args(inv, "request", request.error().message())
                        .with_kind(request.error().kind()));
    const auto output_type = TRY(output_type_arg(inv));
    const auto whole_document_id = TRY(opt_arg<std::string>(inv, "wholeDocumentTavvelId"));
    auto token = TRY(opt_arg<std::string>(inv, "authToken"));
    auto consent = TRY(opt_arg<std::string>(inv, "workspaceSearchConsent"));
    const auto cancel_id = TRY(opt_arg<std::string>(inv, "cancelId"));

    // The format is settled before the request is moved into the model. For a local provider with
    // an output type it replaces what the page sent; otherwise the moved value comes straight
    // back.
    request->base.response_format =
        llm::chat_response_format(provider, std::move(request->base.response_format), output_type,
                                  whole_document_id, *registry);

    // Registered before the provider exists, so a cancel during the model's load counts too.
    CancelRegistry::Registration registration;
    // Stays empty when no `cancelId` was sent, so the provider then gets no stop function and
    // `cancel_chat` has no key by which to reach this call.
    std::function<bool()> stop;
    if (cancel_id) {
        auto cancels = svc.cancel_registry.get();
        registration = cancels->begin(*cancel_id);
        // The closure holds its own copy of the flag handle, so it does not refer to the local
        // `registration`. Relaxed order is enough because only the flag's own value matters; no
        // other data is handed over through it.
        stop = [flag = registration.flag()] { return flag->load(std::memory_order_relaxed); };
    }
    auto model = TRY(create_provider(provider, std::move(token), db.get(), svc, stop));
    auto response = model->complete(std::move(*request));
    // A stop the user asked for wins over whatever the request came back with.
    if (registration.cancelled()) return fail(ErrorKind::Cancelled, std::string(llm::kCancelled));
    if (!response) return fail(response.error());
    return response->to_json();
}

// "input" (a list of texts, required) and "model" (optional).
Result<providers::EmbeddingRequest> read_embedding_request(const Json& value) {
    const auto fields = TRY(util::json::ObjectReader::open(value, "struct EmbeddingRequest"));
    providers::EmbeddingRequest request;
    request.texts = TRY(fields.required<std::vector<std::string>>("input"));
    request.model = TRY(fields.optional<std::string>("model"));
    return request;
}

Result<Json> embed(const Services& svc, shell::Invocation& inv) {
    const ProviderType provider = TRY(llm::provider_arg(inv));
    const Json request_json = TRY(arg<Json>(inv, "request"));
    auto request = read_embedding_request(request_json);
    if (!request)
        return fail(invalid_args(inv, "request", request.error().message())
                        .with_kind(request.error().kind()));
    // No token and no database: the cloud always refuses here, and the settings stay unread.
    auto model = TRY(create_provider(provider, std::nullopt, nullptr, svc));
    auto response = model->embed(std::move(*request));
    if (!response) return fail(response.error());
    Json out = Json::object();
    out["embeddings"] = response->embeddings;
    out["model"] = response->model;
    return out;
}

// A missing list gives an empty vector. One bad item fails the whole argument, so a turn never
// starts with only part of its attachments.
Result<std::vector<services::chat_attachments::AttachmentMetaIn>> attachments_arg(
    const shell::Invocation& inv) {
    std::vector<services::chat_attachments::AttachmentMetaIn> out;
    const auto list = TRY(opt_arg<Json>(inv, "attachments"));
    if (!list) return out;
    if (!list->is_array()) return fail(invalid_args(inv, "attachments", "expected a sequence"));
    for (const auto& item : *list) {
        auto meta = services::chat_attachments::AttachmentMetaIn::from_json(item);
        if (!meta)
            return fail(invalid_args(inv, "attachments", meta.error().message())
                            .with_kind(meta.error().kind()));
        out.push_back(std::move(*meta));
    }
    return out;
}

// Each TRY returns at the first bad argument, so of several faults the caller hears only the
// earliest in this order. No turn is started before all of them have been read.
Result<services::chat::TurnStart> turn_start_args(const shell::Invocation& inv) {
    services::chat::TurnStart start;
    start.provider = TRY(llm::provider_arg(inv));
    start.document_id = TRY(arg<std::string>(inv, "documentId"));
    start.message = TRY(arg<std::string>(inv, "message"));
    start.document_content = TRY(opt_arg<std::string>(inv, "documentContent"));
    start.document_title = TRY(opt_arg<std::string>(inv, "documentTitle"));
    start.model = TRY(opt_arg<std::string>(inv, "model"));
    // Read in two steps, first as raw JSON and then by `from_json`, so that a wrong shape inside
    // it is still reported under the name `userContext` and with its own kind.
    if (auto value = TRY(opt_arg<Json>(inv, "userContext"))) {
        auto read = services::chat_types::UserContext::from_json(*value);
        if (!read)
            return fail(invalid_args(inv, "userContext", read.error().message())
                            .with_kind(read.error().kind()));
        start.user_context = std::move(*read);
    }
    start.auth_token = TRY(opt_arg<std::string>(inv, "authToken"));
    start.workspace_search_consent = TRY(opt_arg<std::string>(inv, "workspaceSearchConsent"));
    start.file_path = TRY(opt_path_arg(inv, "filePath"));
    start.attachments = TRY(attachments_arg(inv));
    return start;
}

// The arguments are read before any service is fetched, so a malformed call fails without touching
// the database or the configuration. The turn is then given handles to the services it needs, and
// the reply is whatever `start_turn` answers.
Result<Json> chat_document_with_tools(const Services& svc, shell::Invocation& inv) {
    auto start = TRY(turn_start_args(inv));
    services::chat::TurnServices turn{inv.app()};
    turn.database = svc.db.get();
    turn.config = svc.config.get();
    turn.tavvels = svc.tavvels.get();
    turn.prompts = svc.prompts.get();
    turn.cancels = svc.cancel_registry.get();
    turn.provider_sources = llm::provider_sources(svc);
    // Without managed hooks `before_memory_head` keeps its default value.
    if (auto hooks = inv.app().try_state<llm::DocumentChatHooks>())
        turn.before_memory_head = hooks->before_memory_head;
    return TRY(services::chat::start_turn(turn, std::move(start))).to_json();
}

// The registry key is whatever arrives as `documentId`. A `chat` call is therefore stopped by
// sending its `cancelId` in that argument. The reply is null in every case once the argument is
// read, so it does not tell whether a run was found.
Result<Json> cancel_chat(const Services& svc, shell::Invocation& inv) {
    auto cancels = svc.cancel_registry.get();
    const auto document_id = TRY(arg<std::string>(inv, "documentId"));
    // The id comes from the page: escaped, it can break no log line.
    log::info("[Chat] cancel_chat requested for document {}", util::escape_controls(document_id));
    cancels->cancel(document_id);
    return Json(nullptr);
}

}  // namespace

void register_llm_commands(CommandTable& table) {
    // The three Async commands can last as long as a model call; `cancel_chat` only raises flags
    // and waits for no model.
    table.add("chat", Subsystem::Chat, CommandMode::Async, chat);
    table.add("embed", Subsystem::Chat, CommandMode::Async, embed);
    table.add("chat_document_with_tools", Subsystem::Chat, CommandMode::Async,
              chat_document_with_tools);
    table.add("cancel_chat", Subsystem::Chat, CommandMode::Sync, cancel_chat);
}

}  // namespace tavvel_lib::commands
