#pragma once
// The render context of every tavvel template and system text: what the front end sends as
// the `context` argument, read strictly, and the JSON data a template sees, whose objects hold
// their members in ascending byte order of their keys.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace tavvel_lib::tavvels::types {

// The context's own message record (not the provider layer's).
struct ChatMessage {
    std::string role;
    std::string content;
    friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct DocumentContext {
    std::string id;
    std::string title;
    uint64_t word_count = 0;
    std::vector<std::string> tags;
    std::optional<std::string> language;  // an ISO language code
    friend bool operator==(const DocumentContext&, const DocumentContext&) = default;
};

struct ChatContext {
    std::string history;
    std::vector<ChatMessage> messages;
    std::string last_message;
    uint64_t message_count = 0;
    friend bool operator==(const ChatContext&, const ChatContext&) = default;
};

struct MetaContext {
    util::SystemTime now;  // UTC
    std::string now_date;
    std::string now_time;
    std::string language;
    std::string provider;
    std::string model;
    std::string app_version;

    // The current moment (read anew on each call): UTC date "%Y-%m-%d" and time "%H:%M:%S",
    // language "en", the application's version, empty provider and model.
    static MetaContext make_default();
    friend bool operator==(const MetaContext&, const MetaContext&) = default;
};

struct ExecutionContext {
    std::string content;
    std::map<std::string, Json> variables;
    std::optional<DocumentContext> document;
    std::optional<ChatContext> chat;
    MetaContext meta = MetaContext::make_default();
    // The playbook of a Playbook Check run; templates never see it.
    std::optional<std::string> playbook_path;

    ExecutionContext clone() const { return *this; }
    friend bool operator==(const ExecutionContext&, const ExecutionContext&) = default;
};

// The application's version, as `meta.app_version` carries it by default.
inline constexpr const char* kAppVersion = "1.6.1";

// Reads the `context` argument. Unknown keys are ignored; a value of the wrong kind or a
// missing required key fails with the JSON reader's message naming the key.
Result<ExecutionContext> execution_context_from_json(const Json& value);
Result<ExecutionContext> execution_context_from_json_text(std::string_view text);

// The data a template sees: `content`, `variables`, `document` (when set), `chat` (when set)
// and `meta`, every object (variable values included) with its keys in ascending byte order.
// `playbook_path` is left out.
Result<Json> execution_context_to_template_data(const ExecutionContext& context);

// `now` in UTC with "Z" and 0, 3, 6 or 9 fraction digits, the fewest that hold it exactly.
std::string format_context_instant(util::SystemTime instant);

// A copy of `value` whose objects, at every depth, hold their members in ascending byte order.
Json sorted_keys(const Json& value);

}  // namespace tavvel_lib::tavvels::types
