#pragma once
// Reading one chat-completions reply of the local server. Local models answer in many
// dialects: reasoning in "reasoning_content" or inline between think tags (the opening tag
// sometimes written by the chat template), tool calls as "tool_calls" or as text inside
// tool-call tags, a fenced block or a bare object, often with small JSON faults.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "providers/records.hpp"

namespace tavvel_lib::providers::llama_server_engine {

struct ParsedToolCall {
    std::string id;
    std::string name;
    Json input;
    std::optional<std::string> input_error;  // arguments unreadable even after repair
};

struct ParsedOpenAiMessage {
    std::vector<std::string> texts;  // at most one, never blank
    std::optional<std::string> reasoning;
    std::vector<ParsedToolCall> tool_calls;
};

// Never fails: a reply of another shape gives empty members.
ParsedOpenAiMessage parse_openai_message(const Json& reply);

// The visible text (trimmed) and the inline reasoning of a message's content.
std::pair<std::string, std::optional<std::string>> split_think(std::string_view content);

// A tool call written as a JSON object: its name and input.
std::optional<std::pair<std::string, Json>> parse_tool_call_json(std::string_view text);

// Almost-JSON to JSON: leading junk, single quotes, trailing commas, invalid escapes and
// unclosed brackets. Text inside string values is never changed by the comma repair.
std::optional<Json> try_repair_json(std::string_view text);

// Nine lower-case hexadecimal digits of a random UUID.
std::string local_tool_call_id();

// The blocks of the reply; its stop reason "max_tokens" for a finish reason "length", else
// "tool_use" when it holds a tool call and "end_turn" when it does not.
ChatResponse assemble_chat_response(const Json& reply, const std::string& model_id);
// The answer text; a finish reason "length" becomes the stop reason "max_tokens".
CompletionResponse assemble_completion_response(const Json& reply, const std::string& model_id);

// The token counts of the reply, when it has a "usage" member.
std::optional<Usage> read_usage(const Json& reply);

}  // namespace tavvel_lib::providers::llama_server_engine
