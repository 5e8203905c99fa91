// The writing tools: batch edits by quoted text and appending at the end.

#include "tools/definitions.hpp"
#include "tools/definitions/schema_parts.hpp"

namespace tavvel_lib::tools::definitions {

using parts::array;
using parts::object;
using parts::sorted;
using parts::typed;

ToolSpec edit_document::spec() {
    ToolSpec s;
    s.name = "edit_document";
    s.description =
        "Batch edit document content. Supports:\n- replace: Find and replace text (pattern-based, "
        "case-insensitive by default)\n- insert: Insert content at a text anchor ('start', 'end', "
        "'after: <text>', 'before: <text>', 'after line N')\n- delete: Delete text by "
        "pattern\n\nOperations are applied in order. Use for precise edits.\nFor adding new "
        "content at the end, prefer append_content.";
    // Deleting is described as a replace with an empty string because the simplified schema below
    // has no delete action.
    s.simplified_description =
        "Find and replace text in document. To delete text, replace with empty string. Use "
        "append_content to add new content at the end.";
    s.short_label = "Batch replace/insert/delete operations";
    s.category = ToolCategory::Writing;
    s.in_simplified = true;
    // The match_all defaults differ by action: true here, false for delete. With the key left out,
    // a replace of "old" is thus declared to cover all matches, while a delete of "old" is not.
    const Json replace = object({{"action", {{"const", "replace"}}},
                                 {"find", typed("string", "Text pattern to find")},
                                 {"replace", typed("string", "Replacement text")},
                                 {"match_all", typed("boolean", "", {{"default", true}})},
                                 {"case_sensitive", typed("boolean", "", {{"default", false}})}},
                                {"action", "find", "replace"});
    const Json insert = object(
        {{"action", {{"const", "insert"}}},
         {"position",
          typed("string", "'start', 'end', 'after: <text>', 'before: <text>', 'after line N'")},
         {"content", typed("string", "Content to insert")}},
        {"action", "position", "content"});
    const Json remove = object({{"action", {{"const", "delete"}}},
                                {"find", typed("string", "Text pattern to delete")},
                                {"match_all", typed("boolean", "", {{"default", false}})}},
                               {"action", "find"});
    // replace and delete both have find, so the required action constant is what lets exactly one
    // branch match. A new operation needs a constant of its own.
    Json one_of = Json::object();
    one_of["oneOf"] = Json::array({replace, insert, remove});
    s.input_schema = sorted(object(
        {{"operations", array(one_of, "List of edit operations to apply")}}, {"operations"}));
    // A flat item without oneOf for simplified schemas. An item with just these three keys also
    // fits the replace branch above, so the arguments have the same shape under both schemas;
    // match_all and case_sensitive are not offered here.
    const Json simple_item =
        object({{"action", typed("string", "Action type (only 'replace' supported)",
                                 {{"enum", Json::array({"replace"})}})},
                {"find", typed("string", "Text to find")},
                {"replace", typed("string", "Replacement text")}},
               {"action", "find", "replace"});
    s.simplified_schema =
        sorted(object({{"operations", array(simple_item, "List of find-and-replace operations")}},
                      {"operations"}));
    return s;
}

ToolSpec append_content::spec() {
    ToolSpec s;
    s.name = "append_content";
    s.description =
        "Append markdown content to the end of the document.\nUse for creating new content, "
        "summaries, generated text.\nContent is automatically split into appropriate "
        "blocks.\nPrefer this over edit_document for adding new content.";
    s.simplified_description =
        "Append markdown content to the end of the document. Use for creating new content, "
        "summaries, generated text.";
    s.short_label = "Add content at end of document";
    s.category = ToolCategory::Writing;
    s.in_simplified = true;
    // The default separator is two line feeds, which leaves a blank line and so starts a new
    // Markdown block instead of continuing the last paragraph. Only content is required.
    s.input_schema = sorted(object(
        {{"content", typed("string", "Markdown content to append")},
         {"separator", typed("string", "Separator before new content", {{"default", "\n\n"}})}},
        {"content"}));
    return s;
}

}  // namespace tavvel_lib::tools::definitions
