#pragma once
// The reply of the document chat: the answer, the turn's tool calls with their result texts,
// the document edits for the front end to apply, and the stop state. Written only; an absent
// or default field is left out.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "services/chat_types/content_truncation.hpp"
#include "services/chat_types/tool_outcome.hpp"
#include "util/json.hpp"

namespace tavvel_lib::services::chat::types {

// One edit of the open document, tagged by `type`. The core never applies it to the file.
struct TextMutation {
    struct Replace {
        std::string find;
        std::string content;
        bool operator==(const Replace&) const = default;
    };
    struct Insert {
        std::string after;  // the anchor text
        std::string content;
        bool operator==(const Insert&) const = default;
    };
    struct InsertBefore {
        std::string before;
        std::string content;
        bool operator==(const InsertBefore&) const = default;
    };
    struct Delete {
        std::string find;
        bool operator==(const Delete&) const = default;
    };
    struct Append {
        std::string content;
        bool operator==(const Append&) const = default;
    };

    // Where the edit lands in the text as the reply's earlier edits left it, in UTF-16 code
    // units (the editor's offsets): [from, to) becomes the edit's content (nothing for a
    // delete). The anchor texts above say the same for readers that search.
    struct Span {
        std::size_t from = 0;
        std::size_t to = 0;
        bool operator==(const Span&) const = default;
    };

    std::variant<Replace, Insert, InsertBefore, Delete, Append> edit;
    std::optional<Span> at;

    Json to_json() const;
    bool operator==(const TextMutation&) const = default;
};

struct ToolCallResult {
    std::string tool_name;
    Json input;          // the call's arguments as the model sent them
    std::string output;  // the result text, prefix and payload included
    bool is_error = false;
    // Why it failed, when it did; the core's own, never written out.
    std::optional<ToolFailure> failure;

    Json to_json() const;
    bool operator==(const ToolCallResult&) const = default;
};

// The memory rules a turn added to the document's memory block.
struct MemoryChanges {
    std::vector<std::string> added_rules;
    std::vector<std::string> rules_before;

    Json to_json() const;
    bool operator==(const MemoryChanges&) const = default;
};

struct ChatWithToolsResponse {
    std::string content;
    std::optional<std::string> thinking;
    std::vector<ToolCallResult> tool_calls;  // in the order they ran
    std::string model;
    std::vector<TextMutation> mutations;  // in the order to apply
    // "complete", "waiting_for_user", "error" or "cancelled"
    std::optional<std::string> status;
    // The result text that stopped the turn, without its stop mark (`stored::pending_data_of`).
    std::optional<std::string> pending_data;
    uint32_t empty_retries = 0;
    bool cancelled = false;
    std::optional<prompt_pipeline::ContentTruncation> content_truncation;
    std::optional<MemoryChanges> memory_changes;
    // The one-time token of the search consent the turn stopped at; it answers that question
    // alone and is never part of what the model sees.
    std::optional<std::string> workspace_search_consent;

    Json to_json() const;
    bool operator==(const ChatWithToolsResponse&) const = default;
};

}  // namespace tavvel_lib::services::chat::types
