#pragma once
// The agent tools of the document chat, one row each: what the model is told of it (its
// description with the full and simplified schemas, from the tools catalogue), the check of a
// call's arguments, where it runs and the kinds of outcome it may come to. The turn's tool
// list, the loop's argument check, the dispatch and the synchronous executor all read these
// rows, so a new tool is a new row (and, when it edits, a row of the page's mutation table).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/chat/tool_dispatch.hpp"
#include "services/chat/tools.hpp"
#include "services/chat_types/document_context.hpp"
#include "services/chat_types/tool_outcome.hpp"
#include "tools/registry.hpp"
#include "tools/tool_spec.hpp"
#include "tools/validation.hpp"
#include "util/json.hpp"

namespace tavvel_lib::services::chat::tool_table {

// The kinds of outcome a tool may come to.
class OutcomeKinds {
  public:
    constexpr OutcomeKinds() = default;
    constexpr OutcomeKinds(std::initializer_list<types::ToolOutcomeKind> kinds) {
        for (auto kind : kinds) bits_ |= bit(kind);
    }
    constexpr bool has(types::ToolOutcomeKind kind) const { return (bits_ & bit(kind)) != 0; }

  private:
    static constexpr uint8_t bit(types::ToolOutcomeKind kind) {
        return uint8_t(1u << static_cast<unsigned>(kind));
    }
    uint8_t bits_ = 0;
};

// The arm on the turn's working copy: `tools::execute_tool` runs it, and so does dispatch
// when the row has no dispatch arm.
using DocumentArm = tools::ToolExecutionResult (*)(const Json& input,
                                                   types::DocumentContext& document,
                                                   std::size_t result_limit);
// The arm that needs the request's state (the index, the registry, the provider, the roots).
using DispatchArm = tool_dispatch::ToolOutcome (*)(const Json& input,
                                                   const std::string& tool_call_id,
                                                   tool_dispatch::ToolDispatchContext& context);
// What refuses arguments the schema lets through before the tool runs, in the words the model
// reads; nothing when they may run.
using ArgumentRefusal = std::optional<std::string> (*)(const Json& input);
// Whether a call reads the other documents of the workspace, which the user allows first.
using WorkspaceReach = bool (*)(const Json& input);

struct ToolRow {
    tavvel_lib::tools::ToolSpec spec;  // name, description, schemas, category, requirements
    DocumentArm on_document = nullptr;
    DispatchArm in_dispatch = nullptr;  // takes the call from `on_document` in dispatch
    ArgumentRefusal refuse = nullptr;
    WorkspaceReach reaches_workspace = nullptr;
    OutcomeKinds outcomes;
    bool excerpt = false;  // a result reaches the model framed as a document excerpt

    std::string_view name() const { return spec.name; }
};

// Every tool, in the catalogue's order; built once.
const std::vector<ToolRow>& rows();
// The row of `name`, compared byte for byte; none for a name no tool has.
const ToolRow* find(std::string_view name);
// Every row's specification, in row order; built once, never changed.
const std::vector<tavvel_lib::tools::ToolSpec>& specs();
// The tools offered for a request's facts, in row order, in the schema form they ask for.
std::vector<tavvel_lib::tools::ResolvedTool> offered(
    const tavvel_lib::tools::ToolAvailability& facts);

// The call's arguments checked against the row's schema for `complexity`: the input as it will
// run, or the refusal the model reads ("Invalid input for '…'. Errors: …").
tl::expected<Json, std::string> check_arguments(
    const ToolRow& row, const Json& input, tavvel_lib::tools::SchemaComplexity complexity,
    tavvel_lib::tools::validation::CompiledSchemas& schemas);

}  // namespace tavvel_lib::services::chat::tool_table
