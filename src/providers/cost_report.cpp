/*
 * Reads request_cost_log back as totals and averages and turns the results into JSON.
 * get_cost_summary runs three queries over the same period: overall, by model and by tier.
 * get_document_cost runs one for the totals and, when there are rows, a second for the most used
 * model. A database error in a query or a column read ends the report and goes to the caller, so
 * no partly filled report is returned.
 */
#include "providers/cost_report.hpp"

#include <algorithm>

namespace tavvel_lib::providers::cost_report {

using database::Connection;
using database::Row;

namespace {

// Counts are unsigned; a negative one (which the queries cannot give) counts as 0.
Result<uint64_t> count_at(const Row& row, int index) {
    // Clamped before the cast, since -1 cast to unsigned would become a huge count.
    return static_cast<uint64_t>(std::max<int64_t>(0, TRY(row.get<int64_t>(index))));
}

// The mean cost per query; a count of 0 gives 0.0 instead of a NaN.
double share(double total, uint64_t count) {
    return count > 0 ? total / static_cast<double>(count) : 0.0;
}

}  // namespace

Json ModelCostBreakdown::to_json() const {
    Json out = Json::object();
    out["model"] = model;
    out["queries"] = queries;
    out["total_cost_usd"] = total_cost_usd;
    out["avg_cost_usd"] = avg_cost_usd;
    return out;
}

Json TierCostBreakdown::to_json() const {
    Json out = Json::object();
    out["tier"] = tier;
    out["queries"] = queries;
    out["total_cost_usd"] = total_cost_usd;
    return out;
}

Json CostSummary::to_json() const {
    // The nested arrays are built first and then moved into the object, which saves copying them.
    Json models = Json::array();
    for (const auto& m : by_model) models.push_back(m.to_json());
    Json tiers = Json::array();
    for (const auto& t : by_tier) tiers.push_back(t.to_json());
    Json out = Json::object();
    out["total_cost_usd"] = total_cost_usd;
    out["total_queries"] = total_queries;
    out["avg_cost_per_query"] = avg_cost_per_query;
    out["avg_cache_hit_ratio"] = avg_cache_hit_ratio;
    out["avg_compression_ratio"] = avg_compression_ratio;
    out["by_model"] = std::move(models);
    out["by_tier"] = std::move(tiers);
    out["period_days"] = period_days;
    return out;
}

Json DocumentCost::to_json() const {
    Json out = Json::object();
    out["total_cost_usd"] = total_cost_usd;
    out["total_queries"] = total_queries;
    out["most_used_model"] = most_used_model;
    // The key is present even without a query, with null as its value.
    out["last_query_at"] = last_query_at ? Json(*last_query_at) : Json(nullptr);
    return out;
}

Result<CostSummary> get_cost_summary(const database::Database& db, std::optional<uint32_t> days) {
    CostSummary out;
    out.period_days = days.value_or(kDefaultPeriodDays);
    // A modifier for SQLite's datetime(): 7 days become "-7 days". The three queries bind this
    // same string, so they cover the same length of time, each counted back from its own moment of
    // running.
    const std::string period = "-" + std::to_string(out.period_days) + " days";

    TRY(db.with_conn([&](const Connection& conn) -> Status {
        // SUM and AVG over no rows give NULL, which COALESCE turns into 0.0 so that the reads as
        // double succeed. The two ratios are plain means over rows: a call with a small prompt
        // weighs as much as one with a large prompt.
        auto stmt = TRY(conn.prepare(
            "SELECT COALESCE(SUM(estimated_cost_usd), 0.0), COUNT(*), "
            "COALESCE(AVG(cache_hit_ratio), 0.0), COALESCE(AVG(compression_ratio), 0.0) FROM "
            "request_cost_log WHERE created_at > datetime('now', ?1)"));
        TRY(stmt.bind_all(period));
        // An aggregate without GROUP BY yields one row even for an empty table, so this branch is
        // only a guard; it would leave the zeros of CostSummary in place.
        if (!TRY(stmt.step())) return ok();
        const Row row = stmt.row();
        out.total_cost_usd = TRY(row.get<double>(0));
        out.total_queries = TRY(count_at(row, 1));
        out.avg_cache_hit_ratio = TRY(row.get<double>(2));
        out.avg_compression_ratio = TRY(row.get<double>(3));
        return ok();
    }));
    // Worked out from the two totals, so it agrees with them even when rows are added later.
    out.avg_cost_per_query = share(out.total_cost_usd, out.total_queries);

    // One entry per distinct model string; labels that differ in any character are counted apart.
    // The average is derived from the group's own total and count.
    out.by_model = TRY(db.with_conn([&](const Connection& conn) {
        return conn.query_map(
            "SELECT model, COUNT(*), COALESCE(SUM(estimated_cost_usd), 0.0) FROM "
            "request_cost_log WHERE created_at > datetime('now', ?1) GROUP BY model ORDER BY "
            "SUM(estimated_cost_usd) DESC",
            [](const Row& row) -> Result<ModelCostBreakdown> {
                ModelCostBreakdown m;
                m.model = TRY(row.get<std::string>(0));
                m.queries = TRY(count_at(row, 1));
                m.total_cost_usd = TRY(row.get<double>(2));
                m.avg_cost_usd = share(m.total_cost_usd, m.queries);
                return m;
            },
            period);
    }));

    // Grouping by the COALESCE expression, not by the bare column, puts rows without a tier into
    // one "unrouted" group together with any row that holds that word.
    out.by_tier = TRY(db.with_conn([&](const Connection& conn) {
        return conn.query_map(
            "SELECT COALESCE(routed_tier, 'unrouted'), COUNT(*), "
            "COALESCE(SUM(estimated_cost_usd), 0.0) FROM request_cost_log WHERE created_at > "
            "datetime('now', ?1) GROUP BY COALESCE(routed_tier, 'unrouted') ORDER BY "
            "SUM(estimated_cost_usd) DESC",
            [](const Row& row) -> Result<TierCostBreakdown> {
                TierCostBreakdown t;
                t.tier = TRY(row.get<std::string>(0));
                t.queries = TRY(count_at(row, 1));
                t.total_cost_usd = TRY(row.get<double>(2));
                return t;
            },
            period);
    }));
    return out;
}

Result<DocumentCost> get_document_cost(const database::Database& db, std::string_view document_id) {
    DocumentCost out;
    // MAX(created_at) is NULL when the document has no rows, hence the optional read; the count is
    // then 0 and the sum 0.0.
    TRY(db.with_conn([&](const Connection& conn) -> Status {
        auto stmt = TRY(conn.prepare(
            "SELECT COALESCE(SUM(estimated_cost_usd), 0.0), COUNT(*), MAX(created_at) FROM "
            "request_cost_log WHERE document_id = ?1"));
        TRY(stmt.bind_all(document_id));
        if (!TRY(stmt.step())) return ok();
        const Row row = stmt.row();
        out.total_cost_usd = TRY(row.get<double>(0));
        out.total_queries = TRY(count_at(row, 1));
        out.last_query_at = TRY(row.get<std::optional<std::string>>(2));
        return ok();
    }));
    // Without rows there is no model to look for, so the second query is spared and
    // most_used_model stays empty.
    if (out.total_queries == 0) return out;
    // Ranked by number of calls, not by cost: five cheap calls to one model beat two expensive
    // calls to another.
    auto model = TRY(db.with_conn([&](const Connection& conn) {
        return conn.query_optional<std::string>(
            "SELECT model FROM request_cost_log WHERE document_id = ?1 GROUP BY model ORDER BY "
            "COUNT(*) DESC LIMIT 1",
            document_id);
    }));
    // The lock was released between the two queries, so the rows counted above may be gone by now;
    // the name is then empty.
    out.most_used_model = model.value_or("");
    return out;
}

}  // namespace tavvel_lib::providers::cost_report
