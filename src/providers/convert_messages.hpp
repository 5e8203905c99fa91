#pragma once
// The agent's conversation in the OpenAI chat-completions shape the local server speaks:
// tool calls and results laid out as that shape has them, reasoning carried back only on
// the current turn's tool-calling messages, images (which this path cannot send) turned
// into placeholders.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "providers/records.hpp"

namespace tavvel_lib::providers {

// `arguments_as_text`: a tool call's arguments as compact JSON text rather than an object.
// `reasoning_boundary`: reasoning of assistant tool-calling messages after this index is
// sent back; none means never. Each object is written with its keys in sorted order.
std::vector<Json> convert_messages_openai(const std::vector<ChatMessageWithTools>& messages,
                                          const std::optional<std::string>& system,
                                          bool arguments_as_text,
                                          std::optional<std::size_t> reasoning_boundary);

// The entries one message of the conversation becomes (none, one, or one per tool result and
// one more); `send_reasoning`: an assistant message's reasoning is sent back.
std::vector<Json> convert_message_openai(const ChatMessageWithTools& message,
                                         bool arguments_as_text, bool send_reasoning);
// Whether the message at `index` is after the boundary of convert_messages_openai.
bool reasoning_in_window(std::size_t index, std::optional<std::size_t> reasoning_boundary);
// The first entry, when there is a system prompt.
Json system_message_openai(const std::string& system);

}  // namespace tavvel_lib::providers
