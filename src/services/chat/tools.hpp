#pragma once
// The synchronous agent tools of the document chat, run against the turn's working copy of the
// open document: the reading tools, the editing tools, the annotation and assessment tools and
// the plan and question tools. Every problem is a result text of the Failed kind with why it
// failed; the turn never fails here.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/chat_types/document_context.hpp"
#include "services/chat_types/response.hpp"
#include "services/chat_types/tool_outcome.hpp"
#include "util/json.hpp"

namespace tavvel_lib::services::chat::tools {

struct ToolExecutionResult {
    std::string output;  // what goes back to the model, written from the kind
    types::ToolOutcomeKind kind = types::ToolOutcomeKind::Result;
    std::vector<types::TextMutation> mutations;  // only the editing tools make any
    std::optional<types::ToolFailure> failure;   // set with the Failed kind

    bool is_error() const { return kind == types::ToolOutcomeKind::Failed; }

    // The same answer for the model and the page; why it failed is asked of `failure` alone.
    bool operator==(const ToolExecutionResult& other) const {
        return output == other.output && kind == other.kind && mutations == other.mutations;
    }
};

// One page of a text: the bytes [start, end).
struct TextPage {
    std::size_t start = 0;
    std::size_t end = 0;

    bool operator==(const TextPage&) const = default;
};

// The text cut into pages of about `budget` bytes (a quarter of it in tokens), each ending
// after a sentence, else after white space, else at a character boundary: in order, without
// gaps, each non-empty; an empty text is one empty page.
std::vector<TextPage> paginate(std::string_view text, std::size_t budget);

// Runs the tool named `name` (compared byte for byte) on `input`, which validation has already
// checked against the tool's schema. The editing tools change `context.content` in place.
// `result_limit` (characters) bounds what the reading tools give back.
ToolExecutionResult execute_tool(std::string_view name, const Json& input,
                                 types::DocumentContext& context, std::size_t result_limit);

// The arms of `update_plan` and `prompt_user`, which fill `result`.
void execute_update_plan(const Json& input, ToolExecutionResult& result);
void execute_prompt_user(const Json& input, ToolExecutionResult& result);

}  // namespace tavvel_lib::services::chat::tools
