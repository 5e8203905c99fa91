#pragma once
// The input of `edit_document`: a batch of operations on the open document, addressed by the
// text they act on.

#include <string>
#include <variant>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::chat_types {

// One operation, tagged by `action`. The defaults of `match_all` differ on purpose: a
// replacement reaches every occurrence, a deletion only the first.
struct EditOperation {
    struct Replace {
        std::string find;
        std::string replace;
        bool match_all = true;
        bool case_sensitive = false;
        bool operator==(const Replace&) const = default;
    };
    struct Insert {
        std::string position;  // "start", "end", "after: …", "before: …" or "after line N"
        std::string content;
        bool operator==(const Insert&) const = default;
    };
    struct Delete {
        std::string find;
        bool match_all = false;
        bool operator==(const Delete&) const = default;
    };

    std::variant<Replace, Insert, Delete> op;

    static Result<EditOperation> from_json(const Json& value);
    bool operator==(const EditOperation&) const = default;
};

struct EditDocumentInput {
    std::vector<EditOperation> operations;  // applied in this order

    static Result<EditDocumentInput> from_json(const Json& value);
    bool operator==(const EditDocumentInput&) const = default;
};

}  // namespace tavvel_lib::services::chat_types
