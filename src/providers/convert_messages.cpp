/*
 * Flattens messages made of content blocks into the OpenAI chat form, where tool results are
 * messages of their own and tool calls hang on an assistant message. One message can therefore
 * become several entries, or none. The list version puts the system text first and decides for
 * each index whether reasoning may go along.
 */
#include "providers/convert_messages.hpp"

#include "util/log.hpp"

namespace tavvel_lib::providers {

namespace {

std::string join_lines(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '\n';
        out += parts[i];
    }
    return out;
}

std::string image_placeholder(const std::string& media_type) {
    return "[attached image: " + media_type + "]";
}

}  // namespace

// Sorts the blocks into texts, reasoning and tool calls in one pass, then builds at most one
// closing entry from them. Redacted thinking matches no branch and is left out.
std::vector<Json> convert_message_openai(const ChatMessageWithTools& message,
                                         bool arguments_as_text, bool send_reasoning) {
    std::vector<Json> out;
    std::vector<std::string> texts;
    std::vector<std::string> reasoning;
    Json tool_calls = Json::array();
    for (const auto& block : message.content) {
        if (const auto* t = std::get_if<content::Text>(&block)) {
            texts.push_back(t->text);
        } else if (const auto* img = std::get_if<content::Image>(&block)) {
            log::warn(
                "[convert_messages_openai] Image block on a no-vision path — degraded to a "
                "placeholder (pipeline should have done this upstream)");
            texts.push_back(image_placeholder(img->media_type));
        } else if (const auto* use = std::get_if<content::ToolUse>(&block)) {
            // Some receivers want the arguments as a string holding JSON, others as a nested
            // object; the flag picks the form.
            Json arguments = arguments_as_text ? Json(use->input.dump()) : use->input;
            tool_calls.push_back(
                Json{{"function", Json{{"arguments", std::move(arguments)}, {"name", use->name}}},
                     {"id", use->id},
                     {"type", "function"}});
        } else if (const auto* result = std::get_if<content::ToolResult>(&block)) {
            std::string text = result->content;
            if (result->image) {
                log::warn(
                    "[convert_messages_openai] tool_result image on a no-vision path — "
                    "degraded to a placeholder");
                text += "\n" + image_placeholder(result->image->media_type);
            }
            // Tool results are appended during the pass, so they come before the message's own
            // text whatever the block order. Text "a" followed by a result gives the tool entry
            // first, then "a".
            out.push_back(Json{{"content", std::move(text)},
                               {"role", "tool"},
                               {"tool_call_id", result->tool_use_id}});
        } else if (const auto* thinking = std::get_if<content::Thinking>(&block)) {
            reasoning.push_back(thinking->thinking);
        }
    }
    const bool in_window = message.role == "assistant" && send_reasoning;
    // With tool calls the role is fixed to assistant, and text and reasoning are added only inside
    // the window. Texts are joined by line breaks, reasoning parts directly.
    if (!tool_calls.empty()) {
        Json entry = Json::object();
        if (in_window) {
            const std::string text = join_lines(texts);
            if (!text.empty()) entry["content"] = text;
            if (!reasoning.empty()) {
                std::string joined;
                for (const auto& r : reasoning) joined += r;
                entry["reasoning_content"] = std::move(joined);
            }
        }
        entry["role"] = "assistant";
        entry["tool_calls"] = std::move(tool_calls);
        out.push_back(std::move(entry));
    } else if (!texts.empty()) {
        // Reasoning is not sent on this path, so a message of thinking alone yields no entry.
        out.push_back(Json{{"content", join_lines(texts)}, {"role", message.role}});
    }
    return out;
}

bool reasoning_in_window(std::size_t index, std::optional<std::size_t> reasoning_boundary) {
    // The boundary itself is outside: with boundary 3, index 4 is in and index 3 is not. Without a
    // boundary nothing is.
    return reasoning_boundary && index > *reasoning_boundary;
}

Json system_message_openai(const std::string& system) {
    return Json{{"content", system}, {"role", "system"}};
}

std::vector<Json> convert_messages_openai(const std::vector<ChatMessageWithTools>& messages,
                                          const std::optional<std::string>& system,
                                          bool arguments_as_text,
                                          std::optional<std::size_t> reasoning_boundary) {
    std::vector<Json> out;
    if (system) out.push_back(system_message_openai(*system));
    // The index counts the input messages, not the entries produced, so the system entry and split
    // messages do not shift the boundary.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        for (Json& entry : convert_message_openai(messages[i], arguments_as_text,
                                                  reasoning_in_window(i, reasoning_boundary)))
            out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace tavvel_lib::providers
