/*
 * Reads requests and their parts from JSON and writes replies and token counts back. Attachments,
 * messages and system blocks may come as a map or as a positional array, whose optional tail may
 * be left off; both forms fill the same members. A request is read in one pass over a flat object,
 * its own members first and then the shared steering fields. The first member that cannot be read
 * ends the reading with its error.
 */
#include "providers/records.hpp"

#include <array>

#include <fmt/format.h>

namespace tavvel_lib::providers {

namespace json = util::json;

namespace {

// Indexed by the enum's value in both directions, so the order here must follow the declaration of
// `WorkloadKind`.
constexpr std::array<std::string_view, 3> kWorkloadNames = {"ShortTurn", "AgentTurn",
                                                            "BatchTransform"};

Error invalid_length(std::size_t got, std::string_view record, std::size_t want) {
    return Error(
        fmt::format("invalid length {}, expected struct {} with {} elements", got, record, want));
}

// The element at `i` of an array form, or null past its end (optional trailing members).
const Json& element(const Json& array, std::size_t i) {
    // Static because the function returns a reference, which must stay valid after the call.
    static const Json null;
    return i < array.size() ? array[i] : null;
}

}  // namespace

std::string_view wire_name(WorkloadKind kind) {
    // The index is not checked, so `kind` must be one of the declared enumerators.
    return kWorkloadNames[static_cast<std::size_t>(kind)];
}

Result<WorkloadKind> read_workload_kind(const Json& value) {
    std::string name;
    if (value.is_string()) {
        name = value.get<std::string>();
    } else if (value.is_object() && value.size() == 1) {
        // Only the key counts; what it maps to is ignored, so {"AgentTurn": null} and
        // {"AgentTurn": 5} both give AgentTurn.
        name = value.begin().key();
    } else if (value.is_number_unsigned() || value.is_number_integer()) {
        const auto index = value.get<int64_t>();
        // The range check must come before the cast, because the value later indexes the name
        // table. Position 1 gives AgentTurn; -1 and 3 are refused.
        if (index < 0 || index > 2) {
            return fail(fmt::format(
                "invalid value: integer `{}`, expected variant index 0 <= i < 3", index));
        }
        return static_cast<WorkloadKind>(index);
    } else {
        return tl::unexpected(json::invalid_type(value, "enum WorkloadKind"));
    }
    // Reached by the string and map forms alone, since a position has already returned. The match
    // is exact, and a name not in the table is answered with the list of valid ones.
    for (std::size_t i = 0; i < kWorkloadNames.size(); ++i) {
        if (name == kWorkloadNames[i]) return static_cast<WorkloadKind>(i);
    }
    return tl::unexpected(json::unknown_variant(
        name, std::vector<std::string_view>(kWorkloadNames.begin(), kWorkloadNames.end())));
}

Result<SystemBlock> SystemBlock::from_json(const Json& value) {
    SystemBlock b;
    if (value.is_array()) {
        // One element is enough: ["x"] is a block without cache control, because `element`
        // supplies null for the second.
        if (value.size() < 1 || value.size() > 2) {
            return tl::unexpected(invalid_length(value.size(), "SystemBlock", 2));
        }
        b.text = TRY(json::read<std::string>(value[0]));
        b.cache_control = TRY(json::read<std::optional<std::string>>(element(value, 1)));
        return b;
    }
    const auto r = TRY(json::ObjectReader::open(value, "struct SystemBlock"));
    b.text = TRY(r.required<std::string>("text"));
    b.cache_control = TRY(r.optional<std::string>("cache_control"));
    return b;
}

Result<BaseLLMRequest> BaseLLMRequest::from_json(const Json& object) {
    const auto r = TRY(json::ObjectReader::open(object, "struct BaseLLMRequest"));
    BaseLLMRequest b;
    b.model = TRY(r.optional<std::string>("model"));
    b.model_mode = TRY(r.optional<std::string>("model_mode"));
    b.system = TRY(r.optional<std::string>("system"));
    b.system_blocks = TRY(r.optional<std::vector<SystemBlock>>("system_blocks"));
    b.max_tokens = TRY(r.optional<uint32_t>("max_tokens"));
    b.temperature = TRY(r.optional<float>("temperature"));
    // An explicit null counts as absent, so `response_format` stays unset and never holds a JSON
    // null.
    if (const Json* f = r.find("response_format"); f && !f->is_null()) b.response_format = *f;
    // Absent or null keeps the default, BatchTransform. Without the null test,
    // `read_workload_kind` would refuse the null as a wrong type.
    if (const Json* w = r.find("workload_kind"); w && !w->is_null()) {
        b.workload_kind = TRY(read_workload_kind(*w));
    }
    b.reasoning = TRY(r.optional<std::string>("reasoning"));
    return b;
}

Result<ChatAttachment> ChatAttachment::from_json(const Json& value) {
    ChatAttachment a;
    if (value.is_array()) {
        // The three leading members are required; the optional ones may be left off the end.
        if (value.size() < 3 || value.size() > 6) {
            return tl::unexpected(invalid_length(value.size(), "ChatAttachment", 6));
        }
        // In the array form the id has a fixed place, so an attachment without one must write null
        // there: [null, "image/png", data]. In the map form the key can simply be missing.
        a.id = TRY(json::read<std::optional<std::string>>(value[0]));
        a.media_type = TRY(json::read<std::string>(value[1]));
        a.data = TRY(json::read<std::string>(value[2]));
        a.width = TRY(json::read<std::optional<uint32_t>>(element(value, 3)));
        a.height = TRY(json::read<std::optional<uint32_t>>(element(value, 4)));
        a.name = TRY(json::read<std::optional<std::string>>(element(value, 5)));
        return a;
    }
    const auto r = TRY(json::ObjectReader::open(value, "struct ChatAttachment"));
    a.id = TRY(r.optional<std::string>("id"));
    a.media_type = TRY(r.required<std::string>("media_type"));
    a.data = TRY(r.required<std::string>("data"));
    a.width = TRY(r.optional<uint32_t>("width"));
    a.height = TRY(r.optional<uint32_t>("height"));
    a.name = TRY(r.optional<std::string>("name"));
    return a;
}

Result<ChatMessage> ChatMessage::from_json(const Json& value) {
    ChatMessage m;
    if (value.is_array()) {
        if (value.size() < 2 || value.size() > 3) {
            return tl::unexpected(invalid_length(value.size(), "ChatMessage", 3));
        }
        m.role = TRY(json::read<std::string>(value[0]));
        m.content = TRY(json::read<std::string>(value[1]));
        const Json& attachments = element(value, 2);
        // A missing or null third element leaves the list empty; anything else has to read as a
        // list of attachments.
        if (!attachments.is_null()) {
            m.attachments = TRY(json::read<std::vector<ChatAttachment>>(attachments));
        }
        return m;
    }
    const auto r = TRY(json::ObjectReader::open(value, "struct ChatMessage"));
    m.role = TRY(r.required<std::string>("role"));
    m.content = TRY(r.required<std::string>("content"));
    m.attachments = TRY(r.or_default<std::vector<ChatAttachment>>("attachments", {}));
    return m;
}

Result<CompletionRequest> CompletionRequest::from_json(const Json& value) {
    const auto r = TRY(json::ObjectReader::open(value, "struct CompletionRequest"));
    CompletionRequest req;
    req.messages = TRY(r.required<std::vector<ChatMessage>>("messages"));
    // Reads from the same object as "messages", not from a nested one. Coming second, it lets a
    // bad message list be reported before a bad steering field.
    req.base = TRY(BaseLLMRequest::from_json(value));
    return req;
}

Json Usage::to_json() const {
    Json out = Json::object();
    out["input_tokens"] = input_tokens;
    out["output_tokens"] = output_tokens;
    // An unset count is left out, while a known count of zero is written, so a reader can tell the
    // two apart.
    if (cache_creation_input_tokens) {
        out["cache_creation_input_tokens"] = *cache_creation_input_tokens;
    }
    if (cache_read_input_tokens) out["cache_read_input_tokens"] = *cache_read_input_tokens;
    return out;
}

// Unset counts print as None and known ones as Some(n), for example "cache_read_input_tokens:
// Some(5)". The doubled braces in the format string print as single ones.
std::string Usage::debug() const {
    const auto opt = [](const std::optional<uint32_t>& v) {
        return v ? fmt::format("Some({})", *v) : std::string("None");
    };
    return fmt::format(
        "Usage {{ input_tokens: {}, output_tokens: {}, cache_creation_input_tokens: {}, "
        "cache_read_input_tokens: {} }}",
        input_tokens, output_tokens, opt(cache_creation_input_tokens),
        opt(cache_read_input_tokens));
}

Json CompletionResponse::to_json() const {
    Json out = Json::object();
    out["content"] = content;
    out["model"] = model;
    // The "usage" key is always present, null when there are no counts; "stop_reason" is left out
    // altogether when unset.
    out["usage"] = usage ? usage->to_json() : Json();
    if (stop_reason) out["stop_reason"] = *stop_reason;
    return out;
}

std::string_view wire_type_name(const MessageContent& block) {
    // Indexed by the variant's position, so the order must follow the alternatives of
    // `MessageContent`: a ToolUse has index 1 and gives "tool_use". A new alternative needs its
    // name at the same place.
    static constexpr std::array<std::string_view, 6> kNames = {
        "text", "tool_use", "tool_result", "thinking", "redacted_thinking", "image"};
    return kNames[block.index()];
}

}  // namespace tavvel_lib::providers
