// The rows of the agent tools, with the arms that are no more than the choice of a body: the
// bodies themselves live with their kind of tool (reading, editing, annotation, plan, the
// tools beyond the document, the image viewer).

#include "services/chat/tool_table.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>
#include <variant>

#include "services/chat/tools_async.hpp"
#include "services/chat/tools_frame.hpp"
#include "services/chat/view_image.hpp"
#include "services/chat_types/choice.hpp"
#include "services/chat_types/tavvel_run.hpp"
#include "tavvels/registry.hpp"
#include "tools/definitions.hpp"

namespace tavvel_lib::services::chat::tool_table {

namespace {

namespace defs = tavvel_lib::tools::definitions;
using tool_dispatch::ToolDispatchContext;
using tool_dispatch::ToolOutcome;
using tools::ToolExecutionResult;
using types::DocumentContext;
using types::ToolFailure;
using Kind = types::ToolOutcomeKind;

// --- the arms on the working copy

ToolExecutionResult search_document(const Json& in, DocumentContext& c, std::size_t limit) {
    return tools::execute_search_document(in, c.content, limit);
}
ToolExecutionResult get_outline(const Json& in, DocumentContext& c, std::size_t limit) {
    return tools::execute_get_outline(in, c.content, limit);
}
ToolExecutionResult get_document_content(const Json& in, DocumentContext& c, std::size_t limit) {
    return tools::execute_get_document_content(in, c.content, limit);
}
// The result limit goes unnamed because it bounds only what the reading arms give back. The
// parameter stays so that the function fits `DocumentArm` and can sit in a row.
ToolExecutionResult edit_document(const Json& in, DocumentContext& c, std::size_t) {
    return tools::execute_edit_document(in, c.content);
}
ToolExecutionResult append_content(const Json& in, DocumentContext& c, std::size_t) {
    return tools::execute_append_content(in, c.content);
}
ToolExecutionResult annotate(const Json& in, DocumentContext& c, std::size_t) {
    return tools::execute_annotate(in, c.content);
}
ToolExecutionResult assess(const Json& in, DocumentContext& c, std::size_t) {
    return tools::execute_assess(in, c.content);
}
ToolExecutionResult annotate_document(const Json& in, DocumentContext& c, std::size_t) {
    return tools::execute_annotate_document(in, c.content);
}
// The call asks for a clearing and reads no text, so the document is unused; its place in the
// signature is what `DocumentArm` demands.
ToolExecutionResult clear_markers(const Json& in, DocumentContext&, std::size_t) {
    return tools::execute_clear_markers(in);
}
ToolExecutionResult create_plan(const Json& in, DocumentContext&, std::size_t) {
    return tools::execute_create_plan(in);
}
ToolExecutionResult update_plan(const Json& in, DocumentContext&, std::size_t) {
    // The body fills a result it is handed, unlike most arms, which return one. It starts as an
    // empty output of the Result kind, so whatever the body leaves alone keeps those values.
    ToolExecutionResult result;
    tools::execute_update_plan(in, result);
    return result;
}
ToolExecutionResult prompt_user(const Json& in, DocumentContext&, std::size_t) {
    ToolExecutionResult result;
    tools::execute_prompt_user(in, result);
    return result;
}
// Off the dispatch, the two tools beyond the document only say where they run.
ToolExecutionResult semantic_search_elsewhere(const Json&, DocumentContext&, std::size_t) {
    return tools::outcome(Kind::Async, "semantic_search");
}
ToolExecutionResult execute_tavvel_elsewhere(const Json& in, DocumentContext&, std::size_t) {
    // Read first, so that malformed input is answered as such and the message below can name the
    // tavvel that was asked for.
    auto read = chat_types::ExecuteTavvelInput::from_json(in);
    if (!read) return tools::invalid_input(read.error());
    return tools::failure(ToolFailure::Internal,
                          "execute_tavvel for '" + read->tavvel_id +
                              "' requires async execution. This should be handled by the agent "
                              "loop.");
}

// --- the arms of the dispatch

ToolOutcome run_execute_tavvel(const Json& in, const std::string&, ToolDispatchContext& context) {
    // Tested before anything else, since the charge below looks the id up through this pointer.
    if (!context.registry)
        return tool_dispatch::failed_outcome(
            ToolFailure::Unavailable, "execute_tavvel unavailable: Tavvels registry not available");
    // Only a call that names a registered tavvel is charged. A missing, non-string or unknown id
    // skips the charge and goes straight on to `execute_tavvel_tool`, so a mistyped id costs
    // nothing here. The type tests come first because the input is indexed and read as a string.
    if (in.is_object() && in.contains("tavvel_id") && in["tavvel_id"].is_string() &&
        context.registry->get(in["tavvel_id"].get<std::string>())) {
        // A returned text is the refusal, and the call ends here without running. The context must
        // carry the counter, which is dereferenced here.
        if (auto refusal = tool_dispatch::charge_execute_tavvel(*context.execute_tavvel_calls))
            return tool_dispatch::failed_outcome(ToolFailure::OutOfBudget, std::move(*refusal));
    }
    return tools_async::execute_tavvel_tool(in, context);
}

ToolOutcome run_semantic_search(const Json& in, const std::string&, ToolDispatchContext& context) {
    // Without a database there is nothing to search, so the call fails as Unavailable before any
    // search starts.
    if (!context.database)
        return tool_dispatch::failed_outcome(ToolFailure::Unavailable,
                                             "semantic_search unavailable: document not indexed");
    return tools_async::execute_vector_search(in, context);
}

// `get_if` gives null for a block of another kind. The id alone is not enough: a result that is
// still there but no longer holds its image does not count.
bool block_carries_image(const providers::MessageContent& block, const std::string& id) {
    const auto* result = std::get_if<providers::content::ToolResult>(&block);
    return result && result->tool_use_id == id && result->image.has_value();
}

// Whether the result of `id` is still in what the model will see, its image included.
bool still_carries_image(const ToolDispatchContext& context, const std::string& id) {
    // The image may be in the conversation or among the current blocks, so both are searched.
    // Either pointer may be null, which counts as holding nothing.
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

ToolOutcome run_view_image(const Json& in, const std::string& tool_call_id,
                           ToolDispatchContext& context) {
    // Stays empty when the request has no file path, so that the body can tell that case from a
    // real path.
    std::optional<std::filesystem::path> path;
    if (context.file_path) path = std::filesystem::path(*context.file_path);
    // The lambda holds the context by reference, so it may be used only while this call lasts. It
    // lets the body ask whether the result of an earlier call still shows its image to the model.
    auto viewed = view_image::execute_view_image(
        in, context.document->content, path, context.workspace_roots, *context.viewed_images,
        tool_call_id,
        [&context](const std::string& id) { return still_carries_image(context, id); });
    ToolOutcome out;
    out.output = std::move(viewed.output);
    out.image = std::move(viewed.image);
    // Kind and failure are set together, so a failed outcome carries its reason. On success both
    // keep the defaults of `ToolOutcome`.
    if (viewed.is_error) {
        out.kind = Kind::Failed;
        out.failure = viewed.failure;
    }
    return out;
}

// A question of the model under the consent's id: the page would take its answer for the
// user's consent.
std::optional<std::string> asks_under_consent_id(const Json& in) {
    // Input that cannot be read is not refused here; this check speaks only about the reserved id.
    auto read = chat_types::PromptUserInput::from_json(in);
    if (!read) return std::nullopt;
    // One prompt under the reserved id refuses the whole call, even when the others are fine.
    const bool taken = std::any_of(read->prompts.begin(), read->prompts.end(), [](const auto& p) {
        return p.id == tool_dispatch::kConsentChoiceId;
    });
    if (!taken) return std::nullopt;
    return std::string(tool_dispatch::kReservedChoiceId);
}

// Only the exact string "all" counts. A missing scope, one of another type, or "All" gives false,
// and the type tests keep the read from throwing.
bool searches_all_documents(const Json& in) {
    return in.is_object() && in.contains("scope") && in["scope"].is_string() &&
           in["scope"].get<std::string>() == "all";
}

// Starts a row with what every tool has; the dispatch arm, the refusal and the workspace test stay
// null and `excerpt` false. The helpers below each take a row by value, set one field and hand it
// back, so they can be nested in `build_rows`.
ToolRow row(tavvel_lib::tools::ToolSpec spec, DocumentArm on_document, OutcomeKinds outcomes) {
    ToolRow r;
    r.spec = std::move(spec);
    r.on_document = on_document;
    r.outcomes = outcomes;
    return r;
}
ToolRow reading(ToolRow r) {
    r.excerpt = true;
    return r;
}
// Leaves `on_document` as it was, so a tool with both arms still has an answer when `execute_tool`
// runs it outside the dispatch.
ToolRow dispatched(ToolRow r, DispatchArm arm) {
    r.in_dispatch = arm;
    return r;
}
ToolRow refusing(ToolRow r, ArgumentRefusal refuse) {
    r.refuse = refuse;
    return r;
}
ToolRow asking_consent(ToolRow r, WorkspaceReach reach) {
    r.reaches_workspace = reach;
    return r;
}

// The order here is the order of `rows()` and `specs()`. Names must be unique, since `find` stops
// at the first match. A null document arm, as for `view_image`, makes `execute_tool` answer with
// an unknown tool. `prompt_user` lists no Result kind: it either fails or asks the user.
std::vector<ToolRow> build_rows() {
    constexpr auto R = Kind::Result;
    constexpr auto F = Kind::Failed;
    return {
        reading(row(defs::search_document::spec(), search_document, {R, F})),
        asking_consent(
            reading(dispatched(row(defs::semantic_search::spec(), semantic_search_elsewhere,
                                   {R, F, Kind::AskUser, Kind::Async}),
                               run_semantic_search)),
            searches_all_documents),
        reading(row(defs::get_outline::spec(), get_outline, {R, F})),
        reading(row(defs::get_document_content::spec(), get_document_content, {R, F})),
        dispatched(row(defs::view_image::spec(), nullptr, {R, F}), run_view_image),
        row(defs::edit_document::spec(), edit_document, {R, F, Kind::StopForReview}),
        row(defs::append_content::spec(), append_content, {R, F}),
        row(defs::annotate::spec(), annotate, {R, F}),
        row(defs::assess::spec(), assess, {R, F}),
        row(defs::annotate_document::spec(), annotate_document, {R, F}),
        row(defs::clear_markers::spec(), clear_markers, {R, F}),
        row(defs::create_plan::spec(), create_plan, {R, F}),
        row(defs::update_plan::spec(), update_plan, {R, F}),
        refusing(row(defs::prompt_user::spec(), prompt_user, {F, Kind::AskUser}),
                 asks_under_consent_id),
        dispatched(row(defs::execute_tavvel::spec(), execute_tavvel_elsewhere, {R, F}),
                   run_execute_tavvel),
    };
}

}  // namespace

// The reference, and the pointers `find` takes from it, stay valid for the rest of the run,
// because the table is a function-local static that is not changed after it is built.
const std::vector<ToolRow>& rows() {
    // Constant, and dear to build (every schema is sorted): built once.
    static const std::vector<ToolRow> table = build_rows();
    return table;
}

// A linear scan, cheap for so short a table. Callers must test for null, since the name may be one
// the model made up.
const ToolRow* find(std::string_view name) {
    for (const ToolRow& r : rows()) {
        if (r.name() == name) return &r;
    }
    return nullptr;
}

// Holds copies of the specifications, so that they can be handed on as one vector without the
// arms.
const std::vector<tavvel_lib::tools::ToolSpec>& specs() {
    static const std::vector<tavvel_lib::tools::ToolSpec> all = [] {
        std::vector<tavvel_lib::tools::ToolSpec> out;
        for (const ToolRow& r : rows()) out.push_back(r.spec);
        return out;
    }();
    return all;
}

// The registry is built from `specs()` on the first call and kept; later calls only resolve the
// given facts against it.
std::vector<tavvel_lib::tools::ResolvedTool> offered(
    const tavvel_lib::tools::ToolAvailability& facts) {
    static const tavvel_lib::tools::registry::ToolRegistry registry(specs());
    return registry.resolve(facts);
}

// The complexity should be the one the model was offered, as it picks the schema the input is held
// to. On success, run the returned value and not `input`, since validation hands back its own.
tl::expected<Json, std::string> check_arguments(
    const ToolRow& row, const Json& input, tavvel_lib::tools::SchemaComplexity complexity,
    tavvel_lib::tools::validation::CompiledSchemas& schemas) {
    auto checked = schemas.validate(input, tavvel_lib::tools::schema_for(row.spec, complexity));
    if (!checked)
        return tl::unexpected(
            tavvel_lib::tools::validation::format_validation_error(row.name(), checked.error()));
    return std::move(*checked);
}

}  // namespace tavvel_lib::services::chat::tool_table
