#pragma once
// What crosses the provider interface: requests, messages and their content blocks,
// replies and token counts, with the JSON readers and writers of the ones that reach the
// front end. Duplicate keys are refused by the strict JSON parser before these readers run.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::providers {

// What kind of call a request is; the local provider picks its time-out from it.
enum class WorkloadKind { ShortTurn, AgentTurn, BatchTransform };

std::string_view wire_name(WorkloadKind kind);
// A variant name, a map with one key naming it, or its position 0 to 2.
Result<WorkloadKind> read_workload_kind(const Json& value);

struct SystemBlock {
    std::string text;
    std::optional<std::string> cache_control;

    static Result<SystemBlock> from_json(const Json& value);  // map or [text, cache_control]
    friend bool operator==(const SystemBlock&, const SystemBlock&) = default;
};

// The steering fields shared by both request kinds, flat beside the request's own members.
struct BaseLLMRequest {
    std::optional<std::string> model;
    std::optional<std::string> model_mode;
    std::optional<std::string> system;
    std::optional<std::vector<SystemBlock>> system_blocks;
    std::optional<uint32_t> max_tokens;
    std::optional<float> temperature;
    std::optional<Json> response_format;
    WorkloadKind workload_kind = WorkloadKind::BatchTransform;
    std::optional<std::string> reasoning;

    // Picks its nine keys from `object`; any other key is left alone.
    static Result<BaseLLMRequest> from_json(const Json& object);
};

struct ChatAttachment {
    std::optional<std::string> id;
    std::string media_type;
    std::string data;  // standard Base64
    std::optional<uint32_t> width;
    std::optional<uint32_t> height;
    std::optional<std::string> name;

    static Result<ChatAttachment> from_json(const Json& value);  // map or six-element array
    friend bool operator==(const ChatAttachment&, const ChatAttachment&) = default;
};

struct ChatMessage {
    std::string role;
    std::string content;
    std::vector<ChatAttachment> attachments;

    static Result<ChatMessage> from_json(const Json& value);  // map or three-element array
};

struct CompletionRequest {
    std::vector<ChatMessage> messages;
    BaseLLMRequest base;

    static Result<CompletionRequest> from_json(const Json& value);
};

struct Usage {
    uint32_t input_tokens = 0;
    uint32_t output_tokens = 0;
    std::optional<uint32_t> cache_creation_input_tokens;
    std::optional<uint32_t> cache_read_input_tokens;

    Json to_json() const;
    // The four members by name, for log lines.
    std::string debug() const;
    friend bool operator==(const Usage&, const Usage&) = default;
};

struct CompletionResponse {
    std::string content;
    std::string model;
    std::optional<Usage> usage;
    std::optional<std::string> stop_reason;

    Json to_json() const;
};

// The size in pixels, when known, lets the chat's budget rules count an image's tokens.
struct ToolResultImage {
    std::string media_type;
    std::string data;
    std::optional<uint32_t> width;
    std::optional<uint32_t> height;
    friend bool operator==(const ToolResultImage&, const ToolResultImage&) = default;
};

namespace content {
struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
};
struct ToolUse {
    std::string id;
    std::string name;
    Json input;
    // Set when the model's arguments could not be read even after repair: the tool must not
    // run on a guess; the agent answers the call with this error instead.
    std::optional<std::string> input_error;
    friend bool operator==(const ToolUse&, const ToolUse&) = default;
};
struct ToolResult {
    std::string tool_use_id;
    std::string content;
    std::optional<ToolResultImage> image;
    bool is_error = false;
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
};
struct Thinking {
    std::string thinking;
    std::optional<std::string> signature;
    friend bool operator==(const Thinking&, const Thinking&) = default;
};
struct RedactedThinking {
    std::string data;
    friend bool operator==(const RedactedThinking&, const RedactedThinking&) = default;
};
struct Image {
    std::string media_type;
    std::string data;
    std::optional<uint32_t> width;
    std::optional<uint32_t> height;
    friend bool operator==(const Image&, const Image&) = default;
};
}  // namespace content

using MessageContent = std::variant<content::Text, content::ToolUse, content::ToolResult,
                                    content::Thinking, content::RedactedThinking, content::Image>;

// "text", "tool_use", "tool_result", "thinking", "redacted_thinking", "image".
std::string_view wire_type_name(const MessageContent& block);

struct ChatMessageWithTools {
    std::string role;  // "user" or "assistant"
    std::vector<MessageContent> content;
    friend bool operator==(const ChatMessageWithTools&, const ChatMessageWithTools&) = default;
};

struct ToolDefinition {
    std::string name;
    std::string description;
    Json input_schema;

    friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

struct ChatRequest {
    // Index in `messages` where the current user turn begins.
    std::optional<std::size_t> turn_start;
    std::vector<ChatMessageWithTools> messages;
    std::vector<ToolDefinition> tools;
    BaseLLMRequest base;
};

struct ChatResponse {
    std::vector<MessageContent> content;
    std::string model;
    std::optional<std::string> stop_reason;
    std::optional<Usage> usage;
};

struct EmbeddingRequest {
    std::vector<std::string> texts;
    std::optional<std::string> model;
};

struct EmbeddingResponse {
    std::vector<std::vector<float>> embeddings;
    std::string model;
};

}  // namespace tavvel_lib::providers
