#pragma once
// One row of request_cost_log per model call of the document chat: provider, model, tokens,
// the list-price cost, compression and cache figures, the prompt's zones and how the router
// chose the tier. Logging a cost never turns a model call into a failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.hpp"
#include "providers/prompt_zone_stats.hpp"
#include "providers/provider_type.hpp"
#include "providers/records.hpp"

namespace tavvel_lib::providers::cost_log {

struct CostLogEntry {
    std::string document_id;
    providers::ProviderType provider = providers::ProviderType::Local;
    std::string model;  // the label of model_label_for_log
    std::optional<providers::Usage> usage;
    PromptZoneStats zones;
    uint64_t messages_total = 0;
    // The tier's lower-case name when the router chose it.
    std::optional<std::string> routed_tier;
    std::string routing_reason;
    bool user_model_override = false;
};

// The figures of one row, before it is written.
struct CostFigures {
    uint32_t input_tokens = 0;
    uint32_t output_tokens = 0;
    uint32_t cache_read_tokens = 0;
    uint32_t cache_write_tokens = 0;
    uint64_t prompt_tokens = 0;
    double cost_usd = 0;
    float compression_ratio = 1.0f;
    double cache_hit_ratio = 0;
};

CostFigures cost_figures(providers::ProviderType provider, std::string_view model,
                         const providers::Usage& usage, const PromptZoneStats& zones);

// Writes the entry's row; nothing without a database or without usage. A failed insert is
// logged and swallowed.
void log_request_cost(const database::Database* db, const CostLogEntry& entry);
// The entries' rows in one transaction, in order; when that fails, one at a time.
void log_request_costs(database::Database* db, const std::vector<CostLogEntry>& entries);

// The reply's model name trimmed when not empty, else the request's model, else the
// provider's default chat model.
std::string model_label_for_log(std::string_view reply_model,
                                const std::optional<std::string>& request_model,
                                std::string_view default_chat_model);

}  // namespace tavvel_lib::providers::cost_log
