/*
 * Converts chat messages, search hits and attachment metadata between JSON and the program's own
 * types. Reading stops at the first key that fails and returns its error; writing puts out each
 * key, so an absent value and a null one look the same after a round trip. role_for and
 * compact_json give the text forms of a role and an opaque field. Stored attachment text passes
 * through the strict parser and StoredAttachmentMeta before it becomes provider attachments.
 */
#include "services/chat_history/message_record.hpp"

#include "util/log.hpp"

namespace tavvel_lib::services::chat_history {

namespace json = util::json;

namespace {

// Only an absent value becomes null: an optional holding false or an empty text is written as that
// value.
template <class T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Result<ChatMessageRecord> ChatMessageRecord::from_json(const Json& value) {
    const auto r = TRY(json::ObjectReader::open(value, "struct ChatMessageRecord"));
    ChatMessageRecord m;
    m.id = TRY(r.required<std::string>("id"));
    m.document_id = TRY(r.required<std::string>("documentId"));
    m.message_type = TRY(r.required<std::string>("messageType"));
    m.source = TRY(r.optional<Json>("source"));
    m.created_at = TRY(r.required<std::string>("createdAt"));
    m.content = TRY(r.optional<std::string>("content"));
    m.thinking = TRY(r.optional<std::string>("thinking"));
    m.result_data = TRY(r.optional<Json>("resultData"));
    m.tool_calls = TRY(r.optional<Json>("toolCalls"));
    m.attachments = TRY(r.optional<Json>("attachments"));
    m.input_context = TRY(r.optional<Json>("inputContext"));
    m.status = TRY(r.optional<std::string>("status"));
    m.is_active = TRY(r.optional<bool>("isActive"));
    // Absent is 0, but a present null is a type error like any other non-number.
    if (const Json* count = r.find("annotationCount"))
        m.annotation_count = TRY(json::read<int32_t>(*count));
    m.file_path = TRY(r.optional<std::string>("filePath"));
    return m;
}

void to_json(Json& j, const ChatMessageRecord& m) {
    // Starts from a fresh object, so nothing j held before survives.
    j = Json::object();
    j["id"] = m.id;
    j["documentId"] = m.document_id;
    j["messageType"] = m.message_type;
    j["source"] = or_null(m.source);
    j["createdAt"] = m.created_at;
    j["content"] = or_null(m.content);
    j["thinking"] = or_null(m.thinking);
    j["resultData"] = or_null(m.result_data);
    j["toolCalls"] = or_null(m.tool_calls);
    j["attachments"] = or_null(m.attachments);
    j["inputContext"] = or_null(m.input_context);
    j["status"] = or_null(m.status);
    j["isActive"] = or_null(m.is_active);
    j["annotationCount"] = m.annotation_count;
    j["filePath"] = or_null(m.file_path);
}

void to_json(Json& j, const ChatSearchResult& hit) {
    j = Json::object();
    j["message"] = hit.message;
    j["rank"] = hit.rank;
}

Result<StoredAttachmentMeta> StoredAttachmentMeta::from_json(const Json& value) {
    const auto r = TRY(json::ObjectReader::open(value, "struct StoredAttachmentMeta"));
    StoredAttachmentMeta a;
    a.id = TRY(r.required<std::string>("id"));
    a.mime = TRY(r.required<std::string>("mime"));
    a.width = TRY(r.optional<uint32_t>("width"));
    a.height = TRY(r.optional<uint32_t>("height"));
    a.name = TRY(r.optional<std::string>("name"));
    return a;
}

// The match is exact, so "User" or an empty type gives "assistant". Both results view string
// literals and do not depend on the argument's lifetime.
std::string_view role_for(std::string_view message_type) {
    return message_type == "user" ? "user" : "assistant";
}

// Indent -1 selects the single-line form, and the false leaves non-ASCII characters as UTF-8
// instead of escaping them. With the replace handler, an invalid byte would become U+FFFD where
// the default handler throws.
std::string compact_json(const Json& value) {
    // Every value here came through the strict parser, so its strings are valid UTF-8.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::vector<providers::ChatAttachment> parse_stored_attachments(std::string_view text) {
    // The lambda gives TRY a Result to return into, so a syntax error and a wrongly shaped element
    // meet in the one check below.
    auto metas = [&]() -> Result<std::vector<StoredAttachmentMeta>> {
        const Json parsed = TRY(json::parse_strict(text));
        return json::read<std::vector<StoredAttachmentMeta>>(parsed);
    }();
    // It is all or nothing: if the second of two elements lacks its "mime", the first is dropped
    // as well. The caller gets an empty list and no error, so the message itself stays usable.
    if (!metas) {
        log::warn("[chat] malformed attachments column, dropping metadata: {}",
                  metas.error().message());
        return {};
    }
    std::vector<providers::ChatAttachment> out;
    out.reserve(metas->size());
    for (auto& meta : *metas) {
        providers::ChatAttachment a;
        a.id = std::move(meta.id);
        a.media_type = std::move(meta.mime);
        a.width = meta.width;
        a.height = meta.height;
        a.name = std::move(meta.name);
        out.push_back(std::move(a));
    }
    return out;
}

}  // namespace tavvel_lib::services::chat_history
