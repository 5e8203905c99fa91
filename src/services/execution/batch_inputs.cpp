/*
 * Measures what a batch must be sized against besides its section text. For the cloud the defaults
 * are returned at once; otherwise the chat engine gives the local window, and the overhead is the
 * tavvel's template, the shared-context allowance where it applies, and the framing of a call.
 * Sums are taken in 64 bits and capped at the 32-bit maximum, so a huge template cannot wrap round
 * to a small overhead.
 */
#include "services/execution/batch_inputs.hpp"

#include <algorithm>
#include <limits>

#include "database/database.hpp"
#include "engine/chat_engine.hpp"
#include "shell/app.hpp"
#include "tavvels/registry.hpp"

namespace tavvel_lib::services::execution {

namespace {

uint32_t text_tokens(std::string_view prompt, const std::optional<std::string>& system) {
    uint64_t sum = estimated_tokens(prompt.size());
    if (system) sum += estimated_tokens(system->size());
    return static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
}

uint32_t template_overhead(const tavvels::registry::TavvelRegistry& registry, std::string_view id) {
    auto tavvel = registry.get(id);
    if (!tavvel) return 0;
    uint32_t tokens = 0;
    // A default context keeps section text out of the figure; if rendering fails, the raw template
    // and system text are measured instead.
    if (auto rendered = registry.render(id, tavvels::types::ExecutionContext{}))
        tokens = text_tokens(rendered->prompt, rendered->system);
    else
        tokens = text_tokens(tavvel->template_, tavvel->system);
    uint64_t sum = tokens;
    if (tavvel->batch && tavvel->batch->shared_context) sum += kSharedContextOverhead;
    return static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

SizingInputs measure_batch_inputs(const shell::App& app, const database::Database& db,
                                  const tavvels::registry::TavvelRegistry& registry,
                                  std::string_view tavvel_id, ProviderType provider) {
    SizingInputs out;
    if (provider == ProviderType::Cloud) return out;
    // With no chat engine in the app state, local_ctx keeps its default and the overhead is still
    // measured.
    if (auto chat = app.try_state<engine::llama_server::ChatEngineHandle>())
        out.local_ctx = chat->effective_chat_ctx(db);
    const uint64_t sum = uint64_t{template_overhead(registry, tavvel_id)} + kCallOverhead;
    out.overhead_tokens =
        static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
    return out;
}

}  // namespace tavvel_lib::services::execution
