/*
 * Parses a batch of document edits from JSON into typed operations. EditDocumentInput reads the
 * list, and EditOperation looks at the action tag first, because the tag decides which fields are
 * read and which variant alternative is built.
 */
#include "services/chat_types/edit.hpp"

#include <array>

#include "services/chat_types/record_reader.hpp"

namespace tavvel_lib::services::chat_types {

namespace {

// The positions are the case numbers of the switch in EditOperation::from_json: 0 replace, 1
// insert, 2 delete.
constexpr std::array<std::string_view, 3> kActions = {"replace", "insert", "delete"};
constexpr std::array<std::string_view, 1> kInputKeys = {"operations"};

}  // namespace

Result<EditOperation> EditOperation::from_json(const Json& value) {
    const auto tag =
        TRY(read_tag(value, "internally tagged enum EditOperation", "action", kActions));
    const auto r = TRY(FieldReader::open(value, "struct EditOperation", {}));
    switch (tag) {
        case 0: {
            Replace op;
            op.find = TRY(r.required<std::string>("find"));
            op.replace = TRY(r.required<std::string>("replace"));
            // The fallbacks repeat the member initialisers of Replace, so the two places have to
            // change together.
            op.match_all = TRY(r.defaulted<bool>("match_all", true));
            op.case_sensitive = TRY(r.defaulted<bool>("case_sensitive", false));
            return EditOperation{std::move(op)};
        }
        case 1: {
            Insert op;
            op.position = TRY(r.required<std::string>("position"));
            op.content = TRY(r.required<std::string>("content"));
            return EditOperation{std::move(op)};
        }
        // Stands for tag 2, "delete", and also gives the function a return on every path. An
        // action added to kActions needs its own case, or it would be parsed as a Delete.
        default: {
            Delete op;
            op.find = TRY(r.required<std::string>("find"));
            op.match_all = TRY(r.defaulted<bool>("match_all", false));
            return EditOperation{std::move(op)};
        }
    }
}

Result<EditDocumentInput> EditDocumentInput::from_json(const Json& value) {
    const auto r = TRY(FieldReader::open(value, "struct EditDocumentInput", kInputKeys));
    EditDocumentInput input;
    input.operations = TRY(r.required<std::vector<EditOperation>>("operations"));
    return input;
}

}  // namespace tavvel_lib::services::chat_types
