#pragma once
// The two cost reports over request_cost_log: `get_cost_summary` totals a recent period
// overall, by model and by routed tier; `get_document_cost` totals one document. Each query
// takes the database lock for its own length only, so a row written between the summary's
// queries may count in one part and not in another.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::providers::cost_report {

inline constexpr uint32_t kDefaultPeriodDays = 30;

struct ModelCostBreakdown {
    std::string model;
    uint64_t queries = 0;
    double total_cost_usd = 0;
    double avg_cost_usd = 0;

    Json to_json() const;
};

struct TierCostBreakdown {
    std::string tier;  // lower-case tier name, or "unrouted"
    uint64_t queries = 0;
    double total_cost_usd = 0;

    Json to_json() const;
};

struct CostSummary {
    double total_cost_usd = 0;
    uint64_t total_queries = 0;
    double avg_cost_per_query = 0;
    double avg_cache_hit_ratio = 0;
    double avg_compression_ratio = 0;
    std::vector<ModelCostBreakdown> by_model;  // most expensive first
    std::vector<TierCostBreakdown> by_tier;    // most expensive first
    uint32_t period_days = kDefaultPeriodDays;

    Json to_json() const;
};

struct DocumentCost {
    double total_cost_usd = 0;
    uint64_t total_queries = 0;
    std::string most_used_model;  // empty when the document has no rows
    std::optional<std::string> last_query_at;

    Json to_json() const;
};

// Rows whose created_at is later than now minus `days` days (30 when absent).
Result<CostSummary> get_cost_summary(const database::Database& db, std::optional<uint32_t> days);
Result<DocumentCost> get_document_cost(const database::Database& db, std::string_view document_id);

}  // namespace tavvel_lib::providers::cost_report
