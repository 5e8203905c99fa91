#pragma once
// The chat panel's message as the front end sends it and gets it back, the search hit, and the
// attachment metadata kept beside a message. The message model is the front end's: the core
// stores it field by field and interprets only `messageType` and `attachments`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/records.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::chat_history {

// One stored message. JSON keys are camelCase, written in field order; an absent optional
// value is written as null. The five Json fields are opaque: stored as compact JSON text.
struct ChatMessageRecord {
    std::string id;
    std::string document_id;
    std::string message_type;
    std::optional<Json> source;
    std::string created_at;
    std::optional<std::string> content;
    std::optional<std::string> thinking;
    std::optional<Json> result_data;
    std::optional<Json> tool_calls;
    std::optional<Json> attachments;
    std::optional<Json> input_context;
    std::optional<std::string> status;
    std::optional<bool> is_active;
    int32_t annotation_count = 0;  // present on input means a number: null is refused
    std::optional<std::string> file_path;

    // Unknown keys are ignored; JSON null for an optional field means absent.
    static Result<ChatMessageRecord> from_json(const Json& value);
};
void to_json(Json& j, const ChatMessageRecord& record);

// One full-text hit; `rank` is the engine's relevance value, lower is better.
struct ChatSearchResult {
    ChatMessageRecord message;
    double rank = 0;
};
void to_json(Json& j, const ChatSearchResult& hit);

// One element of a message's stored `attachments` array; other keys (such as `byteSize`) are
// ignored.
struct StoredAttachmentMeta {
    std::string id;
    std::string mime;
    std::optional<uint32_t> width;
    std::optional<uint32_t> height;
    std::optional<std::string> name;

    static Result<StoredAttachmentMeta> from_json(const Json& value);
};

// "user" for the message type "user", "assistant" for every other type.
std::string_view role_for(std::string_view message_type);

// Compact JSON text (no white space between tokens) of an opaque field.
std::string compact_json(const Json& value);

// The stored attachments column as provider attachments with their data left empty. A text
// that is not one JSON array of attachment metadata gives none, with one warning line.
std::vector<providers::ChatAttachment> parse_stored_attachments(std::string_view text);

}  // namespace tavvel_lib::services::chat_history
