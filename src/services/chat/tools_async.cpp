/*
 * Runs the two agent tools as a series of cheap checks followed by one expensive step. For a
 * semantic search, the indexing switch and the presence of vectors choose between ranked
 * fragments, a plain line search and a search of the text held in memory; each route gives a
 * TextOutcome, which becomes a ToolOutcome at the end. A saved tavvel first passes its refusals,
 * is then rendered and measured against the local window, and only then costs a model call. Both
 * tools need the context's document to be set, since they dereference it without a test.
 */
#include "services/chat/tools_async.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "database/document_rows.hpp"
#include "database/indexing_switch.hpp"
#include "engine/chat_engine.hpp"
#include "filesystem/config.hpp"
#include "filesystem/private_files.hpp"
#include "filesystem/root_rules.hpp"
#include "filesystem/workspace_config.hpp"
#include "providers/cost_log.hpp"
#include "services/chat/text_match.hpp"
#include "services/chat_types/tavvel_run.hpp"
#include "services/documents/outline.hpp"
#include "services/index/chunk_store.hpp"
#include "services/index/indexing_queue.hpp"
#include "services/index/provider_factory.hpp"
#include "services/workspace/garbage_collector.hpp"
#include "tavvels/output_schema.hpp"
#include "tavvels/registry.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::services::chat::tools_async {

namespace cost = providers::cost_log;

namespace {

namespace fs = std::filesystem;
using database::Connection;
using database::Database;

// Sent with the error flag off: when the model, the provider or the vector search fails, the chat
// model gets this advice as an ordinary answer and the cause goes to the log alone.
constexpr std::string_view kUnavailable =
    "Semantic search unavailable \u2014 the embedding model isn't ready. Download it in Settings "
    "\u2192 Models.";
constexpr std::string_view kFallbackIntro =
    "Note: this document is not in the semantic index yet (new, still being indexed, or outside "
    "your workspace folders). Exact text matches from the open document:\n\n";
constexpr std::size_t kDefaultLimit = 5;
constexpr std::size_t kMaxLimit = 10;

ToolOutcome answered(std::string text) {
    ToolOutcome out;
    out.output = std::move(text);
    return out;
}
ToolOutcome failed(ToolFailure why, std::string text) {
    return tool_dispatch::failed_outcome(why, std::move(text));
}
// The failure kind is read only when the error flag is set, so a successful TextOutcome may keep
// its default of Internal without effect.
ToolOutcome outcome(TextOutcome text) {
    if (!text.is_error) return answered(std::move(text.text));
    return failed(text.failure, std::move(text.text));
}

// Queries and document ids come from outside, so they go through here before they are put into a
// log line.
std::string for_log(std::string_view text) { return util::escape_controls(text); }

// Only the exact word "all" widens a search. Any other value, a misspelled one included, keeps it
// to the open document, which is the narrower choice.
bool scope_is_all(std::string_view scope) { return scope == "all"; }

std::string no_content(std::string_view query, std::string_view scope) {
    return scope_is_all(scope)
               ? fmt::format("No relevant content found for '{}'", query)
               : fmt::format("No relevant content found for '{}' in this document", query);
}

// score × 100 to the nearest whole number, an exact half to the even one.
long percent_of(float score) { return std::lrint(double(score) * 100.0); }

// Gives an empty list both when no configuration is registered and when the user's file cannot be
// loaded. execute_text_search then falls back on the open document's own root.
std::vector<fs::path> configured_folders(const shell::App& app) {
    std::vector<fs::path> out;
    auto config = app.try_state<filesystem::TavvelConfig>();
    if (!config) return out;
    auto user = config->load_user_config_with_recovery();
    if (!user) return out;
    // The loop binds to a member of the temporary result, which keeps that result alive until the
    // loop ends, so its paths can be moved out.
    for (auto& root : filesystem::resolve_workspace_roots(user->workspaces).paths) {
        // The folders no root may be (a hand-written "/" would have the whole disk read).
        if (filesystem::root_rules::refusal(root, config->app_data())) continue;
        out.push_back(std::move(root));
    }
    return out;
}

filesystem::private_files::PrivateFiles private_files_of(const shell::App& app) {
    auto config = app.try_state<filesystem::TavvelConfig>();
    if (!config) return {};
    const fs::path& base = app.folders().user_config;
    // An empty base is passed on as it is, because joining it with "tavvel" would make a relative
    // path that depends on the working directory.
    return filesystem::private_files::PrivateFiles::load(config->app_data(),
                                                         base.empty() ? base : base / "tavvel");
}

// The error_code form answers false for a missing or unreachable path where the other overload
// would throw.
bool is_regular_file(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Searches by meaning, then fetches the rows behind the hits and formats them. Trouble before the
// hits are known gives the unavailable text without an error flag; trouble while fetching the rows
// is a real error and carries its failure kind.
TextOutcome vector_search(ToolDispatchContext& context, const Database& db, std::string_view query,
                          std::size_t limit, std::string_view scope) {
    const types::DocumentContext& document = *context.document;
    auto model = services::chunk_embeddings::get_default_model(db);
    if (!model) {
        log::warn("semantic_search: no embedding model: {}", model.error().message());
        return {std::string(kUnavailable), false};
    }
    // A factory supplied in the context takes precedence; without one, the provider is built from
    // the application by the model's name.
    auto provider = context.embedding_providers
                        ? context.embedding_providers(*model)
                        : embedding_providers::create_provider(context.app, model->name);
    if (!provider) {
        log::warn("semantic_search: failed to create provider: {}", provider.error().message());
        return {std::string(kUnavailable), false};
    }
    // Left without a document id, the scope covers every document, so the id must be filled in for
    // anything but "all".
    search::SearchScope where;
    if (!scope_is_all(scope)) where.document_id = document.id;
    auto hits = search::vector_chunk_search(db, query, **provider, limit, where);
    if (!hits) {
        log::warn("semantic_search: vector search failed: {}", hits.error().message());
        return {std::string(kUnavailable), false};
    }
    if (hits->empty()) return {no_content(query, scope), false};

    std::vector<int64_t> ids;
    for (const auto& hit : *hits) ids.push_back(hit.chunk_id);
    auto rows = search::enrich_chunk_results(db, ids, *hits);
    if (!rows) {
        log::error("semantic_search: failed to enrich results: {}", rows.error().message());
        return {"Search failed: " + rows.error().message(), true, types::failure_of(rows.error())};
    }
    // Hits do not guarantee rows. This test also protects the budget below, which divides by the
    // number of rows.
    if (rows->empty()) return {no_content(query, scope), false};

    // A set, so that a document with several fragments among the results is marked as accessed
    // once.
    std::set<std::string> documents;
    for (const auto& row : *rows) documents.insert(row.document_id);
    garbage_collector::touch_last_accessed(db, {documents.begin(), documents.end()});
    // The outline comes from the open document's text as the chat holds it, not from the index, so
    // the anchors offered further down fit what get_document_content will be asked about.
    const auto outline = outline::compute_outline(document.content);

    // Every fragment gets an equal share: with a limit of 12000 bytes and 5 rows, each may keep
    // 2400. The headings, hints and separators are not counted here, which is why the finished
    // text is cut once more at the end.
    const std::size_t budget = context.result_limit / rows->size();
    std::string joined;
    for (std::size_t i = 0; i < rows->size(); ++i) {
        const auto& row = (*rows)[i];
        std::string label = row.section_path.value_or("(no section)");
        std::string hint;
        // An anchor is offered only for a row of the open document, because the outline knows no
        // other. If the outline has no match for the stored path, the label stays the plain path
        // and no hint is added.
        if (!scope_is_all(scope) && row.section_path && row.document_id == document.id) {
            if (auto anchor = outline::anchor_for_path(outline, *row.section_path)) {
                label = fmt::format("#{} ({})", *anchor, *row.section_path);
                hint = fmt::format(
                    "\n\u2192 get_document_content(section=\"#{}\") for the full section", *anchor);
            }
        }
        const std::string content = truncate_result_content(row.content, budget);
        if (i) joined += "\n---\n";
        if (scope_is_all(scope)) {
            joined +=
                fmt::format("[Result {}] (Document: \"{}\", Section: {}, Relevance: {}%)\n{}{}\n",
                            i + 1, row.document_title, label, percent_of(row.score), content, hint);
        } else {
            joined += fmt::format("[Result {}] (Section: {}, Relevance: {}%)\n{}{}\n", i + 1, label,
                                  percent_of(row.score), content, hint);
        }
    }
    return {text_match::truncate_tool_result(
                fmt::format("Found {} relevant fragments for '{}' (semantic "
                            "search):\n\n{}",
                            rows->size(), query, joined),
                context.result_limit),
            false};
}

// Gives no window for a cloud provider, which switches off the size check in execute_tavvel_tool.
// For a local one, the context size the engine reports comes first, then the hint from the caller,
// then the default.
std::optional<uint32_t> local_window(const ToolDispatchContext& context) {
    if (context.provider_kind == providers::ProviderType::Cloud) return std::nullopt;
    if (auto engine = context.app.try_state<engine::llama_server::ChatEngineHandle>()) {
        if (auto ctx = engine->current_chat_ctx()) return ctx;
    }
    return context.context_window_hint.value_or(kDefaultLocalWindow);
}

// Estimates one token per four bytes, rounded up: 4 bytes give 1, 5 bytes give (5 + 3) / 4 = 2,
// and none give 0. The sum is made in 64 bits and capped, so a huge text cannot wrap round to a
// small count.
uint32_t quarter_tokens(std::size_t bytes) {
    const uint64_t tokens = (uint64_t(bytes) + 3) / 4;
    return uint32_t(std::min<uint64_t>(tokens, std::numeric_limits<uint32_t>::max()));
}
// Tests for overflow by subtracting, which cannot itself wrap. A wrapped sum would look small and
// let an oversized prompt pass the window check.
uint32_t saturating_add(uint32_t a, uint32_t b) {
    return b > std::numeric_limits<uint32_t>::max() - a ? std::numeric_limits<uint32_t>::max()
                                                        : a + b;
}

// A variable is required when it has no default to fall back on. A checkbox is never required,
// whatever its definition holds.
bool variable_required(const tavvels::types::VariableDef& def) {
    using tavvels::types::VariableKind;
    switch (def.kind) {
        case VariableKind::Text:
        case VariableKind::Select:
            return !def.default_text;
        case VariableKind::Slider:
            return !def.default_number;
        case VariableKind::Checkbox:
            return false;
    }
    // Reached only by a kind outside the listed values; it counts as optional.
    return false;
}

}  // namespace

std::string truncate_result_content(std::string_view content, std::size_t budget) {
    if (content.size() <= budget) return std::string(content);
    // The text is longer than the budget here, so reading the byte at the cut is in range. The cut
    // moves back while that byte continues a character: for "aéb" and a budget of 2, byte 2 is the
    // second half of "é", so the cut goes to 1 and "a" is kept. The marker is added on top, so the
    // result can be longer than the budget.
    std::size_t cut = budget;
    while (cut > 0 && (uint8_t(content[cut]) & 0xC0) == 0x80) --cut;
    return std::string(content.substr(0, cut)) + "... [truncated]";
}

TextOutcome format_text_results(const std::vector<FileSearchResult>& hits, std::string_view query,
                                std::string_view scope, std::size_t limit,
                                std::size_t result_limit) {
    // There may be more hits than the limit, since a document's search through the workspace asks
    // for extra. A limit of 0 ends in the "no matches" text even when there are hits.
    const std::size_t n = std::min(hits.size(), limit);
    if (n == 0) {
        return {scope_is_all(scope)
                    ? fmt::format("No text matches found for '{}'", query)
                    : fmt::format("No text matches found for '{}' in this document", query),
                false};
    }
    std::string joined;
    for (std::size_t i = 0; i < n; ++i) {
        const FileSearchResult& hit = hits[i];
        // The matching line is marked with "> " and its neighbours are indented by two spaces, so
        // the model can tell the hit from its context.
        std::string body;
        if (!hit.context_before.empty()) body += "  " + hit.context_before + "\n";
        body += "> " + hit.line_content;
        if (!hit.context_after.empty()) body += "\n  " + hit.context_after;
        if (i) joined += "\n\n---\n";
        if (scope_is_all(scope)) {
            joined += fmt::format("[Result {}] (File: \"{}\", Line: {})\n{}", i + 1, hit.file_name,
                                  hit.line_number, body);
        } else {
            joined += fmt::format("[Result {}] (Line: {})\n{}", i + 1, hit.line_number, body);
        }
    }
    return {
        text_match::truncate_tool_result(
            fmt::format("Found {} text matches for '{}' (text search):\n\n{}", n, query, joined),
            result_limit),
        false};
}

Result<std::vector<FileSearchResult>> workspace_text_hits(
    const std::vector<fs::path>& folders, std::string_view query, std::size_t limit,
    std::string_view scope, const std::optional<std::string>& file_path,
    const filesystem::private_files::PrivateFiles& judge) {
    // Hits in other files are dropped afterwards, so a document's search asks for more.
    const std::size_t asked = scope_is_all(scope) ? limit : 3 * limit;
    // A failed search leaves here through TRY and reaches the caller as an error, not as an empty
    // list.
    auto hits = TRY(workspace_search::search_workspace_multi(folders, query, asked, judge));
    if (scope_is_all(scope) || !file_path) return hits;
    // Paths are compared as plain strings, so a hit stays only if it is spelled exactly like the
    // stored path. With a limit of 5, up to 15 hits can remain; format_text_results makes the
    // final cut.
    std::erase_if(hits, [&](const FileSearchResult& hit) { return hit.file_path != *file_path; });
    return hits;
}

// Tries the narrowest source first: the document's own file, then the text in memory when no path
// is known. Only a search of everything, or a document whose known path is not a regular file at
// present, goes on to the workspace folders.
TextOutcome execute_text_search(const shell::App& app, const Database& db,
                                std::string_view document_id, std::string_view document_text,
                                std::string_view query, std::size_t limit, std::string_view scope,
                                const std::optional<fs::path>& document_root,
                                std::size_t result_limit) {
    std::optional<std::string> file_path;
    if (!scope_is_all(scope)) {
        // A failed lookup, a missing path and an empty path all leave file_path unset, and so lead
        // to the text in memory.
        auto found = database::document_rows::path_of(db, document_id);
        if (found && *found && !(*found)->empty()) file_path = **found;
        if (file_path && is_regular_file(*file_path)) {
            return format_text_results(
                workspace_search::search_single_file(*file_path, query, limit), query, scope, limit,
                result_limit);
        }
        if (!file_path) {
            // No file to search: the text the chat holds, never the other documents'.
            return format_text_results(
                workspace_search::search_content(document_text, kOpenDocumentLabel, query, limit),
                query, "document", limit, result_limit);
        }
    }
    std::vector<fs::path> folders = configured_folders(app);
    // The document's root stands in only when no folder is configured; it is not added to a list
    // that has entries.
    if (folders.empty() && document_root) folders.push_back(*document_root);
    if (folders.empty())
        return {"Search unavailable: no workspace folders configured.", true, ToolFailure::Refused};
    // For a document whose path is known but is no regular file, the folders are searched and the
    // hits filtered by that path, so other documents stay out of the answer.
    auto hits = workspace_text_hits(folders, query, limit, scope, file_path, private_files_of(app));
    if (!hits) {
        log::warn("semantic_search: text search failed: {}", hits.error().message());
        return {"Text search failed: " + hits.error().message(), true,
                types::failure_of(hits.error())};
    }
    return format_text_results(*hits, query, scope, limit, result_limit);
}

// Best effort: a failure here is at most logged and never reaches the caller, whose answer does
// not depend on it. Without a document root nothing is queued.
void promote_pending_index(Database& db, std::string_view document_id,
                           const std::optional<fs::path>& document_root) {
    if (!document_root) return;
    // The NULL test is needed because comparing NULL with != in SQL is not true, so a document
    // never embedded would be missed. An id with no row in the table gives false as well, and
    // nothing is queued for it.
    auto pending = db.with_conn([&](const Connection& conn) {
        return conn.query_value<bool>(
            "SELECT EXISTS(SELECT 1 FROM document_index WHERE id = ?1 AND (embed_status IS NULL "
            "OR embed_status != 'embedded'))",
            document_id);
    });
    if (!pending || !*pending) return;
    auto queued = indexing_queue::enqueue_document(
        db, document_id, indexing_queue::kOpChunk,
        static_cast<int32_t>(indexing_queue::JobPriority::Opened), std::nullopt);
    if (!queued) {
        log::warn("semantic_search: could not promote {} in the indexing queue: {}",
                  for_log(document_id), queued.error().message());
        return;
    }
    log::info("semantic_search: promoted {} in the indexing queue (user is asking about it)",
              for_log(document_id));
}

TextOutcome unindexed_document_fallback(std::string_view query, std::size_t limit,
                                        std::size_t result_limit, std::string_view document_text) {
    const auto hits =
        workspace_search::search_content(document_text, kOpenDocumentLabel, query, limit);
    if (hits.empty()) {
        return {fmt::format("No text matches for '{}' in this document (semantic index not ready "
                            "yet).",
                            query),
                false};
    }
    // The list is cut before the intro is put in front, so room for the intro is taken off first.
    // A limit of 163 or less gives 0, where a plain unsigned subtraction would wrap to a huge
    // number.
    const std::size_t rest = result_limit > 163 ? result_limit - 163 : 0;
    TextOutcome listed = format_text_results(hits, query, "document", limit, rest);
    return {std::string(kFallbackIntro) + listed.text, false};
}

// Checks the arguments, picks the kind of search and adds the note about unsaved changes. A
// missing query is the one argument error; a bad limit or scope falls back on its default.
ToolOutcome execute_vector_search(const Json& input, ToolDispatchContext& context) {
    if (!input.is_object() || !input.contains("query") || !input["query"].is_string())
        return failed(ToolFailure::BadArguments, "Missing required parameter: query");
    const std::string query = input["query"].get<std::string>();
    std::size_t limit = kDefaultLimit;
    if (input.contains("limit")) {
        const Json& l = input["limit"];
        // Unsigned values are read as such, so one too large for a signed integer is still capped
        // properly. A limit of 50 becomes 10 and 0 stays 0, while -2, 3.5 or "3" leave the default
        // of 5.
        if (l.is_number_unsigned()) {
            limit = std::size_t(std::min<uint64_t>(l.get<uint64_t>(), kMaxLimit));
        } else if (l.is_number_integer() && l.get<int64_t>() >= 0) {
            limit = std::size_t(std::min<int64_t>(l.get<int64_t>(), kMaxLimit));
        }
    }
    const std::string scope = input.contains("scope") && input["scope"].is_string()
                                  ? input["scope"].get<std::string>()
                                  : std::string("document");
    Database& db = *context.database;
    const types::DocumentContext& document = *context.document;

    auto switched = database::indexing_switch::read(db);
    // A switch that cannot be read counts as off, which leads to the text search that needs no
    // vectors.
    const bool indexing = switched && *switched;
    log::info("semantic_search: query='{}', limit={}, document_id={}, indexing={}", for_log(query),
              limit, for_log(document.id), indexing);

    TextOutcome result;
    if (!indexing) {
        // A search of everything uses the vectors even if the open document has none yet; only a
        // search of that document needs its own.
        result = execute_text_search(context.app, db, document.id, document.content, query, limit,
                                     scope, context.document_root, context.result_limit);
    } else if (scope_is_all(scope) || search::document_has_embeddings(db, document.id)) {
        result = vector_search(context, db, query, limit, scope);
    } else {
        log::info("semantic_search: document {} has no embeddings yet, exact-text fallback",
                  for_log(document.id));
        // Queued before the fallback runs, so that a later question about this document can find
        // its vectors.
        promote_pending_index(db, document.id, context.document_root);
        // Returns at once and so skips the freshness note: this answer is drawn from the text in
        // memory, not from the index.
        return outcome(
            unindexed_document_fallback(query, limit, context.result_limit, document.content));
    }
    // Added after the search text has been cut to its limit, so the cut cannot remove the note.
    if (!result.is_error && context.index_lags_buffer) result.text += kFreshnessNote;
    return outcome(std::move(result));
}

tavvels::types::ExecutionContext build_agent_execution_context(
    const types::DocumentContext& document, std::map<std::string, Json> variables,
    const std::optional<std::string>& memory_language) {
    tavvels::types::ExecutionContext context;
    context.content = document.content;
    context.variables = std::move(variables);
    tavvels::types::DocumentContext info;
    info.id = document.id;
    info.title = document.title;
    // Counted afresh from the same content that is rendered, so the count and the text agree.
    info.word_count = util::count_words(document.content);
    info.language = memory_language;
    context.document = std::move(info);
    return context;
}

// The order matters: arguments, refusals and required variables come first, then rendering, then
// the window check, so nothing that fails early costs a model call. After the call, the cost is
// logged before the answer is judged.
ToolOutcome execute_tavvel_tool(const Json& input, ToolDispatchContext& context) {
    using tavvels::types::OutputType;
    const bool cloud = context.provider_kind == providers::ProviderType::Cloud;
    const std::optional<uint32_t> window = local_window(context);

    auto args = chat_types::ExecuteTavvelInput::from_json(input);
    if (!args) return failed(ToolFailure::BadArguments, "Invalid input: " + args.error().message());
    auto tavvel = context.registry->get(args->tavvel_id);
    if (!tavvel) {
        // Its own words say what the model is told: the id names no tavvel it can run.
        return failed(ToolFailure::NotFound,
                      fmt::format("Tavvel not found: {}. Error: {}", args->tavvel_id,
                                  tavvel.error().message()));
    }
    if (tavvel->output.type == OutputType::PlaybookVerdicts) {
        return failed(ToolFailure::Refused,
                      "This Tavvel checks a document against a playbook and only the user can "
                      "start it, from Quick Actions or the command bar. Ask the user to run it.");
    }
    // Its query reads the index of every document, which no model may ask for on its own.
    if (tavvel->engine == tavvels::types::EngineType::Sql)
        return failed(ToolFailure::Refused, std::string(kSqlTavvelRefusal));
    // Only the presence of a name is checked, not its value. The first missing one ends the call,
    // so several are reported one at a time.
    for (const auto& [name, def] : tavvel->variables) {
        if (variable_required(def) && !args->variables.contains(name)) {
            return failed(ToolFailure::BadArguments,
                          fmt::format("Missing required variable: '{}'. Use prompt_user to ask "
                                      "the user for this value.",
                                      name));
        }
    }

    auto rendered = context.registry->render(
        args->tavvel_id,
        build_agent_execution_context(*context.document, args->variables, context.memory_language));
    if (!rendered)
        return failed(types::failure_of(rendered.error()),
                      "Failed to render Tavvel template: " + rendered.error().message());

    if (window) {
        const uint32_t prompt_tokens =
            saturating_add(quarter_tokens(rendered->prompt.size()),
                           rendered->system ? quarter_tokens(rendered->system->size()) : 0);
        // Room kept for the answer. For a window of 8192 and no max_tokens, a prompt of 20000
        // bytes is 5000 tokens, and 5000 + 2048 = 7048 fits; 26000 bytes give 6500 + 2048 = 8548
        // and are refused. With max_tokens of 2000 the reserve is 3024.
        const uint32_t reserve =
            tavvel->params.max_tokens ? saturating_add(*tavvel->params.max_tokens, 1024) : 2048;
        if (saturating_add(prompt_tokens, reserve) > *window) {
            return failed(
                ToolFailure::OutOfBudget,
                fmt::format("Document too large to run '{}' in chat on the local model (~{} prompt "
                            "tokens vs a {}-token context window). Tell the user to run this "
                            "Tavvel from the Tavvels panel instead \u2014 it processes large "
                            "documents in sections automatically.",
                            args->tavvel_id, prompt_tokens, *window));
        }
    }

    providers::CompletionRequest request;
    request.messages.push_back({"user", rendered->prompt, {}});
    request.base.system = rendered->system;
    const std::string mode =
        tavvel->params.mode == tavvels::types::ExecutionMode::Quality ? "quality" : "fast";
    // The tavvel's own model wins. Without one, a cloud request carries the mode in its place and
    // a local request leaves the model unset.
    if (tavvel->params.model) {
        request.base.model = tavvel->params.model;
    } else if (cloud) {
        request.base.model = mode;
    }
    // The cloud service is told the choice by its mode; it is sent no model name.
    if (cloud) request.base.model_mode = mode;
    request.base.temperature = tavvel->params.temperature;
    request.base.max_tokens = tavvel->params.max_tokens;
    // Only local requests carry a response format, built from the rendered output type and the
    // tavvel's schema.
    if (!cloud) {
        request.base.response_format = tavvels::output_schema::response_format_for_output_type(
            rendered->output_type, tavvel->output.schema);
    }
    request.base.workload_kind = providers::WorkloadKind::BatchTransform;
    // Copied now because the request is moved into the call below and must not be read afterwards;
    // the cost log still needs the name.
    const std::optional<std::string> requested_model = request.base.model;

    auto answer = context.provider->complete(std::move(request));
    if (!answer)
        return failed(types::failure_of(answer.error()),
                      "LLM call failed: " + answer.error().message());

    // An answered call is billed, cut or not.
    cost::CostLogEntry entry;
    entry.document_id = context.document->id;
    entry.provider = context.provider_kind;
    entry.model = cost::model_label_for_log(answer->model, requested_model,
                                            context.provider->default_chat_model());
    entry.usage = answer->usage;
    entry.messages_total = 1;
    cost::log_request_cost(context.database.get(), entry);

    // An answer cut short is reported as a failure, since its partial text could otherwise pass
    // for a complete result.
    if (answer->stop_reason == "max_tokens" ||
        answer->stop_reason == "model_context_window_exceeded")
        return failed(ToolFailure::OutOfBudget,
                      "LLM call failed: the answer was cut off at the output limit");

    Json payload = Json::object();
    payload["output_type"] = tavvels::types::serialized_name(rendered->output_type);
    payload["raw"] = answer->content;
    payload["tavvel_id"] = args->tavvel_id;
    // The prefix marks the text as a tavvel result and the rest is one JSON object. Line feeds in
    // the raw answer are escaped inside it.
    return answered("TAVVEL_RESULT:" + payload.dump());
}

}  // namespace tavvel_lib::services::chat::tools_async
