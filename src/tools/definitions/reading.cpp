// The reading tools: exact search, search by meaning, the outline, content by address and
// embedded images.

#include "tools/definitions.hpp"
#include "tools/definitions/schema_parts.hpp"

namespace tavvel_lib::tools::definitions {

using parts::object;
using parts::sorted;
using parts::typed;

// No requirement is set, so resolve offers this tool whatever the facts are, in the simplified set
// too. generate_tools_overview relies on that when it names search_document as the way to locate
// text without semantic_search.
ToolSpec search_document::spec() {
    ToolSpec s;
    s.name = "search_document";
    s.description =
        "Simple text search - finds exact matches in document blocks. Use for finding specific "
        "words or phrases you know exist.";
    s.short_label = "Find exact text matches in document";
    s.category = ToolCategory::Reading;
    s.in_simplified = true;
    s.input_schema =
        sorted(object({{"query", typed("string", "The exact text to search for")}}, {"query"}));
    return s;
}

ToolSpec semantic_search::spec() {
    ToolSpec s;
    // generate_tools_overview looks for this exact name to choose its advice. A rename here alone
    // would make the overview point to search_document even while this tool is offered.
    s.name = "semantic_search";
    // The text carries a protocol for the model: the first "all" search in a turn leads to a
    // permission question, and after consent the same query has to be sent again. Without that
    // sentence nothing in this spec tells the model to repeat the call.
    s.description =
        "Search across documents by meaning: finds relevant content even without exact word "
        "matches.\n\nUse when:\n- User asks a QUESTION about document content\n- You need to find "
        "information across documents\n- Looking for concepts like \"payment terms\", "
        "\"penalties\", \"deadlines\"\n\nSupports two scopes:\n- \"document\" (default): searches "
        "only the current document\n- \"all\": searches all documents — use when user asks about "
        "other documents, wants cross-document comparison, or references content not in the "
        "current doc. The first \"all\" search in a turn pauses to ask the user for permission; if "
        "they allow, call the tool again with the same query.\n\nReturns most relevant fragments "
        "with context.";
    s.short_label = "Find content by meaning";
    // Search by meaning needs the embeddings, so resolve drops the tool while embeddings_ready is
    // false.
    s.requirements = {ToolRequirement::EmbeddingsReady};
    s.category = ToolCategory::Reading;
    s.in_simplified = true;
    // Just query is required. The default keywords describe what a missing scope or limit means,
    // but JSON Schema validation does not insert them: {"query": "kary umowne"} is valid and still
    // has neither key afterwards.
    s.input_schema = sorted(object(
        {{"query", typed("string",
                         "Search query - use key concepts, not full questions. E.g. 'kary umowne', "
                         "'termin płatności', 'wypowiedzenie umowy'")},
         {"scope", typed("string",
                         "Search scope: 'document' = current doc only (default), 'all' = all "
                         "indexed documents. Use 'all' when user asks about other documents or "
                         "needs cross-document comparison.",
                         {{"enum", Json::array({"document", "all"})}, {"default", "document"}})},
         {"limit",
          typed("integer", "Max results to return (default: 5, max: 10)", {{"default", 5}})}},
        {"query"}));
    return s;
}

// First half of a two-step read: the anchors listed by this tool are the values
// get_document_content takes as section. The anchor form, such as #termination, is spelled out in
// the texts of both tools, so a change to it has to reach both.
ToolSpec get_outline::spec() {
    ToolSpec s;
    s.name = "get_outline";
    s.description =
        "List the document's section headings with their anchors (e.g. #termination), sizes, and "
        "token estimates. The anchor is the address for reading; when a heading carries the "
        "document's own numbering it is shown as (doc no. N) — cite THAT to the user, or the "
        "heading text. Call this FIRST on a large document, then read only the sections you need "
        "with get_document_content(section=\"#termination\"). Optional `depth` limits how deep "
        "the heading tree goes.";
    s.simplified_description =
        "List section headings with their anchors (#termination) and sizes. Call first on a big "
        "document, then get_document_content(section=\"#termination\").";
    s.short_label = "List section headings with anchors and sizes";
    s.category = ToolCategory::Reading;
    s.in_simplified = true;
    // depth runs from 1 to 6, so 0 and 7 fall outside the schema. The empty braces are the
    // required list, which object still writes as an empty array; a call without arguments is
    // therefore valid and asks for all levels.
    s.input_schema = sorted(object(
        {{"depth", typed("integer",
                         "Maximum heading depth to include (1 = top-level only). Omit for all "
                         "levels.",
                         {{"minimum", 1}, {"maximum", 6}})}},
        {}));
    return s;
}

ToolSpec get_document_content::spec() {
    ToolSpec s;
    s.name = "get_document_content";
    s.description =
        "Read document content by address. With no arguments, returns page 1 (a large document is "
        "paginated — call get_outline first to see its sections and sizes). Pass "
        "section=\"#anchor\" (a section anchor from get_outline, e.g. \"#termination\"; the "
        "heading text also works) to read just that section, or page=N (1-based) to read a "
        "specific page. A section larger than one page paginates within itself — call again with "
        "the same section and page=k+1.";
    s.simplified_description =
        "Read document content: section=\"#anchor\" for one section (anchors from get_outline; "
        "the heading text also works), page=N for a page, or no arguments for page 1.";
    s.short_label = "Read a section, a page, or page 1 of the document";
    s.category = ToolCategory::Reading;
    s.in_simplified = true;
    // Both properties are optional, which gives four kinds of call: neither reads page 1, page=3
    // the third page of the document, section="#termination" the start of that section, and the
    // same section with page=2 its second part. Pages count from 1, and minimum rules out 0.
    s.input_schema = sorted(object(
        {{"section", typed("string",
                           "Section anchor from get_outline (e.g. \"#termination\"); the heading "
                           "text also works. Reads that section's subtree; combine with page to "
                           "read a later part of an oversized section.")},
         {"page", typed("integer",
                        "1-based page. Without `section`, paginates the whole document; with "
                        "`section`, selects a part within that section.",
                        {{"minimum", 1}})}},
        {}));
    return s;
}

ToolSpec view_image::spec() {
    ToolSpec s;
    s.name = "view_image";
    // The schema says no more about path than that it is a string. The formats, the 3 MB limit and
    // the workspace rule are told to the model in this text, so it has to change together with the
    // limits themselves.
    s.description =
        "View an image embedded in the document (a ![alt](path) reference) as actual "
        "pixels.\n\nUse when:\n- The document references an image (scan, photo, chart, "
        "screenshot) whose CONTENT matters for the user's question\n- The user asks what an "
        "embedded image shows, or the answer depends on reading it\n\nDo NOT call it for every "
        "image reference you see — only when the image is relevant to the task. Each viewed image "
        "costs tokens.\n\nThe path argument is the image reference exactly as written in the "
        "markdown (e.g. \"assets/scan.png\"); the path must be an image referenced by the current "
        "document, any other file is refused. Paths resolve relative to the document, then "
        "relative to the workspace root; files outside the workspace are refused. Limits: raster "
        "images only (png/jpg/jpeg/webp/gif), up to 3 MB per file. Calling it again for the same "
        "image in one conversation turn returns a note instead of the pixels (they are already "
        "visible above).";
    s.short_label = "View an embedded image";
    s.requirements = {ToolRequirement::CloudProvider};
    s.category = ToolCategory::Reading;
    // A second gate beside the provider: under simplified schemas resolve skips this tool even
    // when cloud_provider is true. A simplified_description would not be used, so none is set.
    s.in_simplified = false;
    s.input_schema = sorted(object(
        {{"path", typed("string",
                        "Image path exactly as referenced in the document, e.g. 'assets/scan.png' "
                        "or './photo.jpg'. Relative to the document (workspace-root relative also "
                        "works).")}},
        {"path"}));
    return s;
}

}  // namespace tavvel_lib::tools::definitions
