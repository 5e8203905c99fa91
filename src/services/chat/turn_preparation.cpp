/*
 * Settles the facts of a chat turn first and applies its side effects afterwards. prepare_turn
 * picks the model, and from it follow the tools, the system prompt, the zoned prompt and the token
 * budget, all gathered in one PreparedTurn. The step functions then read that record, and two of
 * them fill in its consent and staleness fields. Their order counts: the index is written before
 * it is compared with the buffer. Most lookups fall back to a default when they fail, so that a
 * missing config, engine or index narrows the turn instead of ending it.
 */
#include "services/chat/turn_preparation.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <utility>

#include <fmt/format.h>

#include "database/database.hpp"
#include "database/indexing_switch.hpp"
#include "engine/chat_engine.hpp"
#include "engine/idle_unload.hpp"
#include "engine/installed.hpp"
#include "filesystem/config.hpp"
#include "filesystem/paths.hpp"
#include "filesystem/write_guard.hpp"
#include "prompts/registry.hpp"
#include "services/chat/memory_persist.hpp"
#include "services/chat/prompt.hpp"
#include "services/chat/search_consent.hpp"
#include "services/chat/step_rules.hpp"
#include "services/chat/tool_table.hpp"
#include "services/documents/memory_prompt.hpp"
#include "services/index/chunk_sync.hpp"
#include "services/index/embed_on_open.hpp"
#include "services/index/provider_factory.hpp"
#include "services/workspace/garbage_collector.hpp"
#include "tavvels/capabilities.hpp"
#include "tavvels/registry.hpp"
#include "tools/registry.hpp"
#include "util/file_read.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::services::chat {

namespace model_router = providers::model_router;

namespace {

namespace fs = std::filesystem;
using model_router::ModelTier;
using providers::ProviderType;

// Stands in when the request has no registry at all; a registry that is present but empty goes
// through the section builder instead.
constexpr std::string_view kNoTavvels =
    "<available_tavvels>\nNo Tavvels available.\n</available_tavvels>";
// How long the turn waits for a blocking helper before it goes on without it.
constexpr auto kBlockingLimit = std::chrono::seconds(120);

// Quoting keeps an empty string, shown as a pair of quotes, apart from an absent value, shown as
// None.
std::string debug_or_none(const std::optional<std::string>& value) {
    return value ? util::debug_quoted(*value) : std::string("None");
}

// The first match wins: the request's model, then for llamacpp the stored choice, then the model
// the engine has loaded, and last the provider's default.
std::string resolve_model(const DocumentChatRequest& request,
                          const std::optional<fs::path>& models) {
    if (request.model) return *request.model;
    const bool local = request.provider->name() == "llamacpp";
    if (local && request.database && models) {
        if (auto chosen = engine::llama_server::read_local_chat_model(*request.database)) {
            // A stored choice whose model is no longer installed is passed over, and the search
            // goes on to the loaded model.
            if (engine::installed::find_installed(*models, *chosen)) return *chosen;
        }
    }
    if (local) {
        if (auto chat = request.app.try_state<engine::llama_server::ChatEngineHandle>()) {
            if (auto loaded = chat->current()) return loaded->id;
        }
    }
    return request.provider->default_chat_model();
}

// A setting that cannot be read counts as off, which turns embeddings off for the turn.
bool indexing_on(const database::Database& db) {
    auto on = database::indexing_switch::read(db);
    return on && *on;
}

// Used for the log line only. It gives the number of constraints and not their text, and tells a
// missing block from one with no field set.
std::string memory_state(const std::optional<memory_block::DocumentMemoryBlock>& block) {
    if (!block) return "not found";
    if (!block->document_type && !block->language && !block->tone && !block->focus &&
        block->constraints.empty()) {
        return "present but empty";
    }
    return fmt::format("present (type={} lang={} tone={} constraints={} focus={})",
                       debug_or_none(block->document_type), debug_or_none(block->language),
                       debug_or_none(block->tone), block->constraints.size(),
                       debug_or_none(block->focus));
}

// Rendering counts as on when there is no config or it does not load; only a loaded config that
// says no turns it off.
bool mermaid_enabled(const shell::App& app) {
    auto config = app.try_state<filesystem::TavvelConfig>();
    if (!config) return true;
    auto user = config->load_user_config_with_recovery();
    return !user || user->editor.render_mermaid;
}

// No config and a failed load both give an empty list, the same as a user without workspaces.
std::vector<fs::path> configured_roots(const shell::App& app) {
    std::vector<fs::path> out;
    auto config = app.try_state<filesystem::TavvelConfig>();
    if (!config) return out;
    auto user = config->load_user_config();
    if (!user) return out;
    for (const auto& root : user->workspaces.roots) out.emplace_back(root.path);
    return out;
}

// One chunk is enough to count as indexed, whatever its age. A failed query reads as not indexed,
// so the caller goes on to index.
bool document_indexed(const database::Database& db, std::string_view id) {
    auto indexed = db.with_conn([&](const database::Connection& conn) {
        return conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM chunks WHERE document_id = ?1)",
                                      id);
    });
    return indexed && *indexed;
}

// The range from tab to carriage return covers the five ASCII control spaces. The unsigned char
// keeps UTF-8 bytes from turning negative, so a non-breaking space counts as text. An empty text
// is blank.
bool is_blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Dereferences both `database` and `file_path` unchecked; index_open_document tests them before
// the call. An unsaved buffer is indexed from the request's content, a file from what is on disk.
void index_document_if_missing(const DocumentChatRequest& request) {
    auto& db = *request.database;
    const std::string& path = *request.file_path;
    const auto& doc = request.document;
    if (path.starts_with("virtual://")) {
        if (!is_blank(doc.content) && !document_indexed(db, doc.id)) {
            embed_on_open::index_and_embed(request.app, db, doc.id, path, doc.content, doc.title);
        }
        return;
    }
    std::error_code ec;
    // A file under a workspace root is left alone here. With the error code, `exists` reports a
    // failed lookup as false instead of throwing, and the step ends quietly.
    if (request.owning_root || !fs::exists(path, ec) || document_indexed(db, doc.id)) return;
    auto text = util::read_regular_file(path, util::kMaxDocumentBytes);
    if (!text) {
        log::warn("[EmbedOnOpen] external doc {} unreadable: {}", util::escape_controls(path),
                  text.error().message());
        return;
    }
    if (is_blank(*text)) return;
    // The job owns a copy of the path, so it can finish after the wait below has run out. Inside
    // it, a path that cannot be made canonical or normalises to nothing comes back unchanged.
    auto resolved = request.app.runtime().spawn_blocking([path]() -> std::string {
        std::error_code error;
        const fs::path canonical = fs::canonical(path, error);
        if (error) return path;
        const std::string normalised = filesystem::paths::norm(canonical);
        return normalised.empty() ? path : normalised;
    });
    auto normalised = runtime::wait_for(resolved, kBlockingLimit, "path resolution");
    // When the wait fails, the path is used as the request gave it, so indexing still takes place.
    embed_on_open::index_and_embed(request.app, db, doc.id, normalised ? *normalised : path, *text,
                                   doc.title);
}

// Answers true only when the comparison finished and found a difference. A timeout or an error
// gives false, so a turn is not marked stale on a guess.
bool buffer_is_stale(const DocumentChatRequest& request) {
    auto db = request.database;
    // The job captures its own handle to the database and copies of the texts, because it may
    // outlive both the wait and the request.
    auto check = request.app.runtime().spawn_blocking([db, id = request.document.id,
                                                       text = request.document.content,
                                                       title = request.document.title] {
        return services::chunking::document_index_matches_buffer(*db, id, text, title);
    });
    auto joined = runtime::wait_for(check, kBlockingLimit, "buffer freshness");
    if (!joined) {
        log::warn("[Chat] buffer-freshness task join failed: {}", joined.error().message());
        return false;
    }
    // Two results are nested here: the outer one tells whether the job was joined in time, the
    // inner one whether the comparison itself worked. The innermost value says that the index
    // matches, hence the negation at the end.
    if (!*joined) {
        log::warn("[Chat] buffer-freshness check failed: {}", joined->error().message());
        return false;
    }
    return !**joined;
}

MemoryFiles memory_files(const shell::App& app) {
    return {app.try_state<filesystem::write_guard::WriteGuard>(),
            app.try_state<filesystem::TavvelConfig>(),
            {}};
}

}  // namespace

// Bytes become tokens at four to one, rounded up, and every 4000 tokens earn one iteration, held
// between 12 and 32 before 8 are added. A document of 100,000 bytes is 25,000 tokens, gives 6, is
// raised to 12 and gets 20. One of 320,000 bytes is 80,000 tokens, gives 20 and gets 28. The sum
// is done in 64 bits, so a huge size does not wrap before the clamp.
uint32_t iteration_budget(ProviderType provider, std::size_t document_bytes) {
    if (provider == ProviderType::Cloud) return 10;
    const uint64_t tokens = (uint64_t(document_bytes) + 3) / 4;
    const uint64_t k = tokens / 4000;
    return uint32_t(std::clamp<uint64_t>(k, 12, 32) + 8);
}

Result<PreparedTurn> prepare_turn(const DocumentChatRequest& request) {
    PreparedTurn turn;
    const bool cloud = request.provider_type == ProviderType::Cloud;
    const auto& doc = request.document;

    std::optional<fs::path> models;
    // Without a models directory `models` stays empty: resolve_model then skips the stored choice,
    // and the embedding check is given no directory.
    if (auto dir = engine::models_dir(request.app)) models = *dir;

    turn.model = resolve_model(request, models);
    // The order of the tests matters, since the database is dereferenced only after the first one.
    // Later steps rely on this: a true value implies that the request has a database.
    const bool embeddings =
        request.database && indexing_on(*request.database) &&
        embedding_providers::default_embedding_model_ready(*request.database, models);
    // Counted, not listed: the listing is made once, for the prompt's section.
    const bool tavvels_available = request.tavvels && request.tavvels->count() > 0;
    // Needs the resolved model, so it comes after resolve_model; the result shapes the tool
    // schemas here and the prompt tier further down.
    turn.complexity =
        tavvel_lib::tools::SchemaComplexity::for_chat_request(request.provider->name(), turn.model);
    const auto resolved =
        tool_table::offered({embeddings, tavvels_available, cloud, turn.complexity});

    // An error from the provider counts as no tool support. The turn then goes on with an empty
    // tool list and the text-only prompt.
    auto supports = request.provider->supports_tools(turn.model);
    const bool model_tools = supports && *supports;
    if (model_tools) {
        for (const auto& tool : resolved)
            turn.tool_definitions.push_back(tool.to_tool_definition());
    } else {
        log::warn("[Chat] Model '{}' does not support tool calling. Running text-only.",
                  util::escape_controls(turn.model));
    }
    log::info("[Chat] Resolved {} tools (embeddings={}, tavvels={}, complexity={}, model_tools={})",
              turn.tool_definitions.size(), embeddings, tavvels_available,
              turn.complexity.debug_name(), model_tools);

    const std::string tavvels_section =
        request.tavvels ? prompt::build_available_tavvels_section(*request.tavvels)
                        : std::string(kNoTavvels);
    const std::string overview =
        model_tools ? tavvel_lib::tools::registry::generate_tools_overview(resolved)
                    : std::string(tavvel_lib::tools::registry::kNoToolsOverview);
    // The flag and the overview both follow from `model_tools`, so the prompt does not describe
    // tools that the model was not given.
    const Json data{{"has_tools", model_tools},
                    {"available_tavvels", tavvels_section},
                    {"tools_overview", overview}};
    // The one early return of this function. What fails before or after it is replaced by a
    // default or left out.
    std::string system = TRY(request.prompts->render(prompts::PromptId::DocumentChat, data));
    if (!model_tools) {
        // A model without tools gets extra grounding text at the end of the system prompt; if that
        // prompt cannot be had, the turn runs without it.
        auto grounding = request.prompts->get(prompts::PromptId::NonToolGrounding);
        if (grounding) {
            system += "\n\n" + grounding->system;
        } else {
            log::warn("[Chat] Non-tool grounding prompt unavailable: {}",
                      grounding.error().message());
        }
    }
    log::info("[Chat] Memory block: {}", memory_state(request.memory_block));

    prompt_pipeline::PromptInputs inputs;
    inputs.system_prompt = std::move(system);
    inputs.document_title = doc.title;
    inputs.document_id = doc.id;
    inputs.document_summary = doc.summary;
    inputs.attachments = request.attachments;
    inputs.capabilities = tavvels::capabilities::manifest().capabilities;
    inputs.enabled_features = {"variables"};
    if (mermaid_enabled(request.app)) inputs.enabled_features.emplace_back("mermaid");
    inputs.user_instructions = read_user_instructions(request.database.get());
    inputs.memory_block = request.memory_block;
    inputs.operational_state = memory_block::operational_state_from_context(request.user_context);
    inputs.user_context = request.user_context;
    // With tools the full text is left out of the inputs. A model without them cannot make a call
    // to fetch it, so it has to be in the prompt.
    if (!model_tools) inputs.document_content = doc.content;
    if (auto bootstrap = request.prompts->get(prompts::PromptId::MemoryBootstrapInstruction)) {
        inputs.memory_bootstrap = bootstrap->system;
    }
    inputs.word_count = util::count_words(doc.content);
    inputs.annotation_count = doc.annotations.size();
    inputs.embeddings_available = embeddings;
    inputs.tier = turn.complexity == tavvel_lib::tools::SchemaComplexity::Simplified
                      ? tavvels::capabilities::ModelTier::Simple
                      : tavvels::capabilities::ModelTier::Full;

    auto chat_engine = request.app.try_state<engine::llama_server::ChatEngineHandle>();
    // Must be set before build_prompt, which takes the window as an argument, and the budget below
    // uses the same value. It stays empty when the engine handle is absent.
    if (!cloud && chat_engine) turn.context_window = chat_engine->current_chat_ctx();

    turn.prompt =
        prompt_pipeline::build_prompt(request.provider_type, request.model, turn.context_window,
                                      inputs, request.history, request.message);

    const auto& stats = turn.prompt.stats;
    log::info("[Chat] Prompt pipeline: system={}tok history={}msg({}C+{}D) util={:.1f}%",
              uint64_t(stats.zone_a_tokens) + stats.user_instruction_tokens + stats.zone_b_tokens,
              turn.prompt.messages.size(), turn.prompt.evicted_count, turn.prompt.window_count,
              double(turn.prompt.utilization) * 100.0);

    if (cloud) {
        turn.budget.window = prompt_pipeline::kCloudWindow;
        turn.budget.reserve = prompt_pipeline::kCloudReserve;
    } else if (turn.context_window) {
        turn.budget.window = *turn.context_window;
        // An eighth of the window is held back, up to the cap: a window of 8192 gives 1024 unless
        // the cap is lower.
        turn.budget.reserve =
            std::min<uint32_t>(*turn.context_window / 8, prompt_pipeline::kMaxLocalReserve);
    } else {
        turn.budget.window = prompt_pipeline::kUnknownLocalWindow;
        turn.budget.reserve = prompt_pipeline::kUnknownLocalReserve;
    }
    // The zones are added in 64 bits and then capped, so that an overlong prompt reads as the
    // largest count and not as a small wrapped one.
    uint64_t used = uint64_t(stats.zone_a_tokens) + stats.user_instruction_tokens +
                    stats.zone_b_tokens + stats.zone_c_tokens + stats.zone_d_tokens;
    turn.budget.used = uint32_t(std::min<uint64_t>(used, UINT32_MAX));

    turn.embeddings_available = embeddings;

    if (log::wanted(log::Level::Debug)) {
        log::debug("[Chat] System prompt: {} chars, {} cache blocks, zone_b={}chars",
                   turn.prompt.system.size(), turn.prompt.system_blocks.size(),
                   turn.prompt.zone_b.size());
        const auto& messages = turn.prompt.messages;
        log::debug("[Chat] Sending {} history messages (first role={}, last role={})",
                   messages.size(), messages.empty() ? "none" : messages.front().role,
                   messages.empty() ? "none" : messages.back().role);
    }

    // A model named by the request skips the classification, and planning and execution share one
    // tier. Otherwise the message is classified, and a pending plan in the user context marks it
    // as a continuation; without a context there is none.
    if (request.model) {
        const ModelTier tier = cloud ? ModelTier::Sonnet : ModelTier::Local;
        turn.routing = {"user model override", tier, tier, false};
    } else {
        const bool continuing_plan = request.user_context && request.user_context->pending_plan;
        turn.routing =
            model_router::classify_intent(request.message, request.provider_type, continuing_plan);
    }
    log::info("[Router] planning={} execution={} auto={} reason='{}' model={}",
              model_router::debug_name(turn.routing.planning),
              model_router::debug_name(turn.routing.execution), turn.routing.is_auto,
              turn.routing.reason, debug_or_none(request.model));

    turn.workspace_roots = configured_roots(request.app);
    // Measured on the document's own bytes, not on the prompt, so a long history does not raise
    // the count.
    turn.iteration_budget = iteration_budget(request.provider_type, doc.content.size());
    log::info("[Chat] tool-call budget: {} iterations ({}, ~{} doc tokens)", turn.iteration_budget,
              cloud ? "Cloud" : "Local", (uint64_t(doc.content.size()) + 3) / 4);
    return turn;
}

// Does nothing unless the prompt evicted messages and the document has a path, since the block is
// stored in the file itself.
void persist_evicted_memory(const DocumentChatRequest& request, const PreparedTurn& turn) {
    const auto& evicted = turn.prompt.evicted_messages;
    if (evicted.empty()) {
        log::debug("[Chat] No evicted messages — memory block unchanged");
        return;
    }
    log::info("[Chat] Memory extraction: processing {} evicted messages for memory updates",
              evicted.size());
    if (!request.file_path) {
        log::debug("[Chat] No file_path — memory block not persisted (file is source of truth)");
        return;
    }
    std::vector<RoleMessage> messages;
    // The messages are copied because the prepared turn is const here and still needed, while the
    // mutation takes its list by move.
    for (const auto& [role, content] : evicted) messages.push_back({role, content});
    // A write that fails has said so in the log; the turn goes on without it.
    (void)persist_memory_change(request.app.runtime(), request.file_path,
                                evicted_requests_mutation(std::move(messages)),
                                memory_files(request.app));
}

// Without a database there is nothing to stamp, and the step is skipped.
void touch_document(const DocumentChatRequest& request) {
    if (request.database)
        garbage_collector::touch_last_accessed(*request.database, {request.document.id});
}

// These tests are the precondition of index_document_if_missing, which dereferences the database
// and the path without looking.
void index_open_document(const DocumentChatRequest& request, const PreparedTurn& turn) {
    if (turn.embeddings_available && request.database && request.file_path)
        index_document_if_missing(request);
}

void take_search_consent(const DocumentChatRequest& request, PreparedTurn& turn) {
    // Taken whether or not this request answers with it: a consent serves one request.
    std::optional<std::string_view> token;
    if (request.workspace_search_consent) token = *request.workspace_search_consent;
    // The token is a view into the request's string and has to be used while the request lives.
    // The consent store is shared through the app and is created if no turn has needed it yet.
    turn.workspace_search_granted =
        search_consent::decide(*request.app.state_or_new<search_consent::SearchConsents>(),
                               request.document.id, token, request.message);
}

// The embeddings flag also guards the database pointer that buffer_is_stale dereferences. With the
// flag off, `buffer_stale` keeps its default of false.
void check_buffer_freshness(const DocumentChatRequest& request, PreparedTurn& turn) {
    if (turn.embeddings_available) turn.buffer_stale = buffer_is_stale(request);
}

// Keep this order. The memory write comes before the indexing step, which reads an outside file
// from disk, and the freshness check comes last so that it sees an index just written.
void run_turn_steps(const DocumentChatRequest& request, PreparedTurn& turn) {
    persist_evicted_memory(request, turn);
    touch_document(request);
    index_open_document(request, turn);
    take_search_consent(request, turn);
    check_buffer_freshness(request, turn);
}

// A preparation that fails returns before the steps, so no consent is taken and nothing is written
// for a turn that will not run.
Result<PreparedTurn> start_prepared_turn(const DocumentChatRequest& request) {
    auto turn = TRY(prepare_turn(request));
    run_turn_steps(request, turn);
    return turn;
}

}  // namespace tavvel_lib::services::chat
