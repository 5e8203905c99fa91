#pragma once
// The bodies of the two agent tools that reach beyond the document: `semantic_search` (the
// vector search of the index, the line search when indexing is off, the exact-text fallback
// for a document without vectors) and `execute_tavvel` (one saved tavvel rendered on the
// open document and answered by the chat's provider; a tavvel whose engine is SQL is left to
// the user, since its query reads beyond the open document). Every failure is a result text
// with its error flag.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.hpp"
#include "services/chat/tool_dispatch.hpp"
#include "services/workspace/workspace_search.hpp"
#include "tavvels/render_context.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::chat::tools_async {

using tool_dispatch::ToolDispatchContext;
using tool_dispatch::ToolOutcome;
using types::ToolFailure;
using workspace_search::FileSearchResult;

inline constexpr std::string_view kOpenDocumentLabel = "(open document)";
inline constexpr std::string_view kFreshnessNote =
    "\n\nNote: the index may lag unsaved changes in this document.";
inline constexpr std::string_view kSqlTavvelRefusal =
    "This Tavvel runs a database query over the index of every document in the workspace, so "
    "only the user can start it, with Run tavvel\u2026 in the editor. Ask the user to run it.";
// The window of a local model nobody can tell.
inline constexpr uint32_t kDefaultLocalWindow = 8192;

struct TextOutcome {
    std::string text;
    bool is_error = false;
    types::ToolFailure failure = types::ToolFailure::Internal;  // read with `is_error`
    bool operator==(const TextOutcome&) const = default;
};

ToolOutcome execute_vector_search(const Json& input, ToolDispatchContext& context);
ToolOutcome execute_tavvel_tool(const Json& input, ToolDispatchContext& context);

// The line search when indexing is off. A document-scoped search stays in the document: its
// file alone, or its text held in memory when its file is not known.
TextOutcome execute_text_search(const shell::App& app, const database::Database& db,
                                std::string_view document_id, std::string_view document_text,
                                std::string_view query, std::size_t limit, std::string_view scope,
                                const std::optional<std::filesystem::path>& document_root,
                                std::size_t result_limit);

// The workspace folders searched for a document-scoped search (three times the limit, then
// only the hits of `file_path`) or for a search of them all.
Result<std::vector<FileSearchResult>> workspace_text_hits(
    const std::vector<std::filesystem::path>& folders, std::string_view query, std::size_t limit,
    std::string_view scope, const std::optional<std::string>& file_path,
    const filesystem::private_files::PrivateFiles& judge = {});

TextOutcome format_text_results(const std::vector<FileSearchResult>& hits, std::string_view query,
                                std::string_view scope, std::size_t limit,
                                std::size_t result_limit);

// Queues a workspace document that has no vectors yet for chunking, at the priority of an
// opened document.
void promote_pending_index(database::Database& db, std::string_view document_id,
                           const std::optional<std::filesystem::path>& document_root);

TextOutcome unindexed_document_fallback(std::string_view query, std::size_t limit,
                                        std::size_t result_limit, std::string_view document_text);

// The fragment cut to `budget` bytes at a character boundary, "... [truncated]" appended.
std::string truncate_result_content(std::string_view content, std::size_t budget);

tavvels::types::ExecutionContext build_agent_execution_context(
    const types::DocumentContext& document, std::map<std::string, Json> variables,
    const std::optional<std::string>& memory_language);

}  // namespace tavvel_lib::services::chat::tools_async
