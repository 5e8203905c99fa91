/*
 * Serializes a chat reply, building the outer object field by field and calling to_json on the
 * nested records. Output only: nothing here reads the JSON back. Tool calls and mutations keep
 * their vector order and appear as empty arrays when there are none, whereas unset optional
 * fields, a zero retry count and a false cancel flag are omitted.
 */
#include "services/chat_types/response.hpp"

#include <array>
#include <string_view>

#include "services/chat_types/record_reader.hpp"

namespace tavvel_lib::services::chat::types {

namespace {

using chat_types::put_present;
using chat_types::write_list;

// The order must match the alternatives of TextMutation::edit, as the variant index selects the
// name: InsertBefore is at 2, hence "insert_before".
constexpr std::array<std::string_view, 5> kMutationTypes = {"replace", "insert", "insert_before",
                                                            "delete", "append"};

}  // namespace

Json TextMutation::to_json() const {
    Json out = Json::object();
    out["type"] = kMutationTypes[edit.index()];
    std::visit(
        [&out](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, Replace>) {
                out["find"] = e.find;
                out["content"] = e.content;
            } else if constexpr (std::is_same_v<E, Insert>) {
                out["after"] = e.after;
                out["content"] = e.content;
            } else if constexpr (std::is_same_v<E, InsertBefore>) {
                out["before"] = e.before;
                out["content"] = e.content;
            } else if constexpr (std::is_same_v<E, Delete>) {
                out["find"] = e.find;
            } else {
                // Append is the only alternative left here. A new one needs its own branch, or it
                // would be written with its content alone.
                out["content"] = e.content;
            }
        },
        edit);
    // Both offsets are written or neither, so a reader without them has to rely on the anchor
    // text.
    if (at) {
        out["from"] = at->from;
        out["to"] = at->to;
    }
    return out;
}

Json ToolCallResult::to_json() const {
    Json out = Json::object();
    out["tool_name"] = tool_name;
    out["input"] = input;
    out["output"] = output;
    out["is_error"] = is_error;
    return out;
}

Json MemoryChanges::to_json() const {
    Json out = Json::object();
    out["added_rules"] = added_rules;
    out["rules_before"] = rules_before;
    return out;
}

Json ChatWithToolsResponse::to_json() const {
    Json out = Json::object();
    out["content"] = content;
    put_present(out, "thinking", thinking);
    out["tool_calls"] = write_list(tool_calls);
    out["model"] = model;
    out["mutations"] = write_list(mutations);
    put_present(out, "status", status);
    put_present(out, "pending_data", pending_data);
    if (empty_retries != 0) out["empty_retries"] = empty_retries;
    if (cancelled) out["cancelled"] = true;
    // These two are records, so they are written through their own to_json, which put_present
    // would not call.
    if (content_truncation) out["content_truncation"] = content_truncation->to_json();
    if (memory_changes) out["memory_changes"] = memory_changes->to_json();
    put_present(out, "workspace_search_consent", workspace_search_consent);
    return out;
}

}  // namespace tavvel_lib::services::chat::types
