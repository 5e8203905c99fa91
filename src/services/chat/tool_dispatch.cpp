#include "services/chat/tool_dispatch.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "database/database.hpp"
#include "services/chat/search_consent.hpp"
#include "services/chat/tools.hpp"
#include "services/chat/tools_async.hpp"
#include "services/chat_types/choice.hpp"
#include "services/chat_types/stored.hpp"
#include "services/prompt_text/prompt_text.hpp"
#include "tavvels/registry.hpp"
#include "text/trim.hpp"

namespace tavvel_lib::services::chat::tool_dispatch {

namespace {

using prompt_text::neutralize;

ToolOutcome error_outcome(std::string text) {
    ToolOutcome out;
    out.output = std::move(text);
    out.kind = types::ToolOutcomeKind::Failed;
    return out;
}

bool is_reading_tool(std::string_view name) {
    return name == "get_outline" || name == "search_document" || name == "semantic_search" ||
           name == "get_document_content";
}

bool is_workspace_search(std::string_view name, const Json& input) {
    return name == "semantic_search" && input.is_object() && input.contains("scope") &&
           input["scope"].is_string() && input["scope"].get<std::string>() == "all";
}

// A question of the model under the consent's id: the page would take its answer for the
// user's consent.
bool asks_under_consent_id(std::string_view name, const Json& input) {
    if (name != "prompt_user") return false;
    auto read = chat_types::PromptUserInput::from_json(input);
    if (!read) return false;
    return std::any_of(read->prompts.begin(), read->prompts.end(),
                       [](const auto& prompt) { return prompt.id == kConsentChoiceId; });
}

bool block_carries_image(const providers::MessageContent& block, const std::string& id) {
    const auto* result = std::get_if<providers::content::ToolResult>(&block);
    return result && result->tool_use_id == id && result->image.has_value();
}

// Whether the result of `id` is still in what the model will see, its image included.
bool still_carries_image(const ToolDispatchContext& context, const std::string& id) {
    if (context.conversation) {
        for (const auto& message : *context.conversation) {
            for (const auto& block : message.content) {
                if (block_carries_image(block, id)) return true;
            }
        }
    }
    if (context.current_blocks) {
        for (const auto& block : *context.current_blocks) {
            if (block_carries_image(block, id)) return true;
        }
    }
    return false;
}

}  // namespace

std::optional<std::string> charge_execute_tavvel(uint32_t& calls) {
    if (calls < kExecuteTavvelLimit) {
        ++calls;
        return std::nullopt;
    }
    return fmt::format(
        "execute_tavvel budget for this turn is used up ({} calls). Answer with what you have, or "
        "ask the user to run the Tavvel from Quick Actions.",
        kExecuteTavvelLimit);
}

std::optional<uint64_t> count_other_documents(const database::Database& db,
                                              std::string_view document_id) {
    auto count = db.with_conn([&](const database::Connection& conn) {
        return conn.query_value<int64_t>("SELECT COUNT(*) FROM document_index WHERE id != ?1",
                                         document_id);
    });
    if (!count || *count < 0) return std::nullopt;
    return uint64_t(*count);
}

std::string workspace_search_consent_stop(std::string_view query, std::optional<uint64_t> count) {
    const std::string scope =
        count ? fmt::format("{} other document{}", *count, *count == 1 ? "" : "s")
              : std::string("the other documents");
    const std::string context = fmt::format(
        "The assistant wants to search {} in the workspace for \"{}\". Their content would enter "
        "this conversation; nothing has been searched yet.",
        scope, prompt_text::one_line(query, 120));
    // Keys in ascending order at every level.
    Json prompt = Json::object();
    prompt["answer"] = nullptr;
    prompt["id"] = kConsentChoiceId;
    prompt["options"] = Json::array({Json{{"label", "Search other documents"}, {"value", "allow"}},
                                     Json{{"label", "Only this document"}, {"value", "deny"}}});
    prompt["question"] = "Search the other documents in the workspace?";
    prompt["required"] = true;
    prompt["type"] = "choice";
    Json payload = Json::object();
    payload["context"] = context;
    payload["prompts"] = Json::array({std::move(prompt)});
    return chat_types::stored::outcome_text(types::ToolOutcomeKind::AskUser, payload.dump());
}

bool message_grants_workspace_search(std::string_view message) {
    // Trimming the end as well cannot change what the text starts with.
    if (!text::trim_space(message).starts_with("User answered:")) return false;
    std::size_t start = 0;
    while (start <= message.size()) {
        const std::size_t end = message.find('\n', start);
        const std::string_view line = message.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (text::trim_space(line) == kConsentAllowLine) return true;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return false;
}

ToolOutcome dispatch_tool_raw(std::string_view name, const Json& input,
                              const std::string& tool_call_id, ToolDispatchContext& context) {
    if (!context.document || !context.viewed_images || !context.execute_tavvel_calls)
        return error_outcome("The tool could not run: the chat turn gave it no state.");
    if (name == "execute_tavvel") {
        if (!context.registry)
            return error_outcome("execute_tavvel unavailable: Tavvels registry not available");
        if (input.is_object() && input.contains("tavvel_id") && input["tavvel_id"].is_string() &&
            context.registry->get(input["tavvel_id"].get<std::string>())) {
            if (auto refusal = charge_execute_tavvel(*context.execute_tavvel_calls))
                return error_outcome(std::move(*refusal));
        }
        return tools_async::execute_tavvel_tool(input, context);
    }
    if (name == "semantic_search") {
        if (!context.database)
            return error_outcome("semantic_search unavailable: document not indexed");
        return tools_async::execute_vector_search(input, context);
    }
    if (name == "view_image") {
        std::optional<std::filesystem::path> path;
        if (context.file_path) path = std::filesystem::path(*context.file_path);
        auto viewed = view_image::execute_view_image(
            input, context.document->content, path, context.workspace_roots, *context.viewed_images,
            tool_call_id,
            [&context](const std::string& id) { return still_carries_image(context, id); });
        ToolOutcome out;
        out.output = std::move(viewed.output);
        out.image = std::move(viewed.image);
        if (viewed.is_error) out.kind = types::ToolOutcomeKind::Failed;
        return out;
    }
    auto result = tools::execute_tool(name, input, *context.document, context.result_limit);
    ToolOutcome out;
    out.output = std::move(result.output);
    out.kind = result.kind;
    out.mutations = std::move(result.mutations);
    return out;
}

ToolOutcome dispatch_tool(std::string_view name, const Json& input, const std::string& tool_call_id,
                          ToolDispatchContext& context) {
    const bool workspace_wide = is_workspace_search(name, input);
    if (workspace_wide && !context.workspace_search_granted) {
        std::optional<uint64_t> count;
        if (context.database && context.document)
            count = count_other_documents(*context.database, context.document->id);
        const std::string query = input.contains("query") && input["query"].is_string()
                                      ? input["query"].get<std::string>()
                                      : std::string();
        ToolOutcome out;
        out.output = workspace_search_consent_stop(query, count);
        out.kind = types::ToolOutcomeKind::AskUser;
        if (context.document) {
            out.consent_token = context.app.state_or_new<search_consent::SearchConsents>()->issue(
                context.document->id);
        }
        return out;
    }
    if (asks_under_consent_id(name, input)) return error_outcome(std::string(kReservedChoiceId));
    ToolOutcome out = dispatch_tool_raw(name, input, tool_call_id, context);
    if (is_reading_tool(name) && out.kind == types::ToolOutcomeKind::Result) {
        std::string framed;
        if (workspace_wide) framed = std::string(kPermissionLine) + "\n";
        framed += "<document_excerpt>\n" + neutralize(out.output) + "\n</document_excerpt>";
        out.output = std::move(framed);
    } else {
        out.output = neutralize(out.output);
    }
    return out;
}

}  // namespace tavvel_lib::services::chat::tool_dispatch
