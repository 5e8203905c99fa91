/*
 * Takes one tool call from the chat model through consent, argument refusal, routing and framing,
 * in that order, and gives back one outcome. The tool table row found by name steers each step; a
 * name without a row skips the row's checks and goes straight to the document tools. A
 * workspace-wide call without a grant ends early with a question for the user, so no tool has run
 * by then. The context carries the state that outlives a call, such as the working copy and the
 * tavvel counter, through pointers the caller must set.
 */
#include "services/chat/tool_dispatch.hpp"

#include <fmt/format.h>

#include "database/database.hpp"
#include "services/chat/search_consent.hpp"
#include "services/chat/tool_table.hpp"
#include "services/chat/tools.hpp"
#include "services/chat_types/stored.hpp"
#include "services/prompt_text/prompt_text.hpp"
#include "tavvels/registry.hpp"
#include "text/trim.hpp"
#include "util/log.hpp"

namespace tavvel_lib::services::chat::tool_dispatch {

namespace {

using prompt_text::neutralize;

// The image and the consent token stay empty, since the document tools' result supplies neither.
ToolOutcome from_document_arm(tools::ToolExecutionResult result) {
    ToolOutcome out;
    out.output = std::move(result.output);
    out.kind = result.kind;
    out.mutations = std::move(result.mutations);
    out.failure = result.failure;
    return out;
}

}  // namespace

ToolOutcome failed_outcome(types::ToolFailure why, std::string text) {
    ToolOutcome out;
    out.output = std::move(text);
    out.kind = types::ToolOutcomeKind::Failed;
    out.failure = why;
    return out;
}

// The counter is raised before the tavvel runs, and nothing here lowers it again. With a limit of
// 2, calls at 0 and 1 pass and leave 1 and 2; a third finds 2, gets the refusal text and leaves
// the counter as it is.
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
    // A failed query gives nothing, while a true zero is kept: the consent text then says "0 other
    // documents" instead of the uncounted "the other documents".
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

ToolOutcome dispatch_tool_raw(std::string_view name, const Json& input,
                              const std::string& tool_call_id, ToolDispatchContext& context) {
    // Checked before the lookup because both routes rely on it: the document pointer is
    // dereferenced below, and row handlers receive the whole context.
    if (!context.document || !context.viewed_images || !context.execute_tavvel_calls)
        return failed_outcome(types::ToolFailure::Internal,
                              "The tool could not run: the chat turn gave it no state.");
    const tool_table::ToolRow* row = tool_table::find(name);
    if (row && row->in_dispatch) return row->in_dispatch(input, tool_call_id, context);
    return from_document_arm(
        tools::execute_tool(name, input, *context.document, context.result_limit));
}

ToolOutcome dispatch_tool(std::string_view name, const Json& input, const std::string& tool_call_id,
                          ToolDispatchContext& context) {
    const tool_table::ToolRow* row = tool_table::find(name);
    const bool workspace_wide = row && row->reaches_workspace && row->reaches_workspace(input);
    // Consent comes before the row's argument check, so an ungranted workspace-wide call asks the
    // user even if its arguments would be refused later.
    if (workspace_wide && !context.workspace_search_granted) {
        std::optional<uint64_t> count;
        if (context.database && context.document)
            count = count_other_documents(*context.database, context.document->id);
        // A missing or non-string query becomes empty text here, because the arguments have not
        // been through the row's check yet.
        const std::string query = input.contains("query") && input["query"].is_string()
                                      ? input["query"].get<std::string>()
                                      : std::string();
        ToolOutcome out;
        out.output = workspace_search_consent_stop(query, count);
        out.kind = types::ToolOutcomeKind::AskUser;
        if (context.document) {
            // The token is issued for this document's id and travels beside the output, not inside
            // the prompt's JSON.
            out.consent_token = context.app.state_or_new<search_consent::SearchConsents>()->issue(
                context.document->id);
        }
        return out;
    }
    if (row && row->refuse) {
        if (auto refusal = row->refuse(input))
            return failed_outcome(types::ToolFailure::BadArguments, std::move(*refusal));
    }
    ToolOutcome out = dispatch_tool_raw(name, input, tool_call_id, context);
    // An undeclared kind is only logged; the outcome still goes on to the framing below.
    if (row && !row->outcomes.has(out.kind)) {
        log::error("[Chat] Tool '{}' came to an outcome its row does not declare", row->name());
    }
    // Only a plain result is framed as an excerpt; a failure or a question from the same tool goes
    // out neutralized but unframed.
    if (row && row->excerpt && out.kind == types::ToolOutcomeKind::Result) {
        std::string framed;
        if (workspace_wide) framed = std::string(kPermissionLine) + "\n";
        // The tags are added after neutralizing, so that step sees only the tool's text and the
        // frame stays as written here.
        framed += "<document_excerpt>\n" + neutralize(out.output) + "\n</document_excerpt>";
        out.output = std::move(framed);
    } else {
        out.output = neutralize(out.output);
    }
    return out;
}

}  // namespace tavvel_lib::services::chat::tool_dispatch
