#pragma once
// What the arms of the synchronous tools share: the shapes of their results, and the arms the
// frame chooses among by tool name.

#include <cstddef>
#include <string>

#include "services/chat/tools.hpp"
#include "services/chat_types/stored.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::chat::tools {

inline ToolExecutionResult success(std::string output) {
    return {std::move(output), types::ToolOutcomeKind::Result, {}, std::nullopt};
}
inline ToolExecutionResult failure(types::ToolFailure why, std::string output) {
    return {std::move(output), types::ToolOutcomeKind::Failed, {}, why};
}
// Arguments the schema let through that the tool still cannot use: the model may fix them.
inline ToolExecutionResult bad_arguments(std::string output) {
    return failure(types::ToolFailure::BadArguments, std::move(output));
}
// A review, a question or an async call, its text written by the stored form's codec.
inline ToolExecutionResult outcome(types::ToolOutcomeKind kind, std::string_view payload) {
    return {chat_types::stored::outcome_text(kind, payload), kind, {}, std::nullopt};
}
// A typed input that did not read, with the reader's own words.
inline ToolExecutionResult invalid_input(const Error& error) {
    return bad_arguments("Invalid input: " + error.message());
}

// The reading tools.
ToolExecutionResult execute_search_document(const Json& input, std::string_view text,
                                            std::size_t result_limit);
ToolExecutionResult execute_get_outline(const Json& input, std::string_view text,
                                        std::size_t result_limit);
ToolExecutionResult execute_get_document_content(const Json& input, std::string_view text,
                                                 std::size_t result_limit);

// The editing tools, which change the working copy `text`.
ToolExecutionResult execute_edit_document(const Json& input, std::string& text);
ToolExecutionResult execute_append_content(const Json& input, std::string& text);

// The annotation and assessment tools.
ToolExecutionResult execute_annotate(const Json& input, std::string_view text);
ToolExecutionResult execute_annotate_document(const Json& input, std::string_view text);
ToolExecutionResult execute_assess(const Json& input, std::string_view text);
ToolExecutionResult execute_clear_markers(const Json& input);

ToolExecutionResult execute_create_plan(const Json& input);

}  // namespace tavvel_lib::services::chat::tools
