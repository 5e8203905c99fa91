/*
 * Prices the token usage of model calls and stores the result as rows of request_cost_log. An
 * entry with usage passes through cost_figures, then insert_row, then log_written, so the log line
 * shows the same figures as the stored row. A batch is tried in one transaction first and falls
 * back to separate inserts through write_one. Insert failures end as warnings here, so callers get
 * no error to handle.
 */
#include "providers/cost_log.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "providers/price_table.hpp"
#include "text/trim.hpp"
#include "util/log.hpp"

namespace tavvel_lib::providers::cost_log {

using database::Connection;

CostFigures cost_figures(providers::ProviderType provider, std::string_view model,
                         const providers::Usage& usage, const PromptZoneStats& zones) {
    // Input, cache-read and cache-write tokens are treated as separate parts of the prompt, so
    // they are added, in 64 bits to keep three 32-bit counts from wrapping. 100 input, 300 read
    // and 100 written give a prompt of 500 and a cache hit ratio of 0.6.
    CostFigures f;
    f.input_tokens = usage.input_tokens;
    f.output_tokens = usage.output_tokens;
    f.cache_read_tokens = usage.cache_read_input_tokens.value_or(0);
    f.cache_write_tokens = usage.cache_creation_input_tokens.value_or(0);
    f.prompt_tokens = uint64_t{f.input_tokens} + f.cache_read_tokens + f.cache_write_tokens;
    // The whole prompt size goes into the price lookup, so prompt_tokens must be set before this
    // call.
    const price_table::Prices p = price_table::pricing_for_model(provider, model, f.prompt_tokens);
    // Prices are per million tokens: 2000 input tokens at a price of 3 add 0.006.
    f.cost_usd = (p.input * f.input_tokens + p.output * f.output_tokens +
                  p.cache_read * f.cache_read_tokens + p.cache_write * f.cache_write_tokens) /
                 1'000'000.0;
    // Size before over size after: 8000 tokens cut to 2000 give 4.0. No conversation tokens after
    // compression count as 1.0, which also avoids a division by zero.
    f.compression_ratio = zones.conversation_tokens_after_compression == 0
                              ? 1.0f
                              : static_cast<float>(zones.conversation_tokens_before_compression) /
                                    static_cast<float>(zones.conversation_tokens_after_compression);
    f.cache_hit_ratio = f.prompt_tokens == 0 ? 0.0
                                             : static_cast<double>(f.cache_read_tokens) /
                                                   static_cast<double>(f.prompt_tokens);
    return f;
}

namespace {

Status insert_row(const Connection& conn, const CostLogEntry& e, const CostFigures& f) {
    const auto& z = e.zones;
    // The zone A column holds the user instruction tokens too.
    const int64_t zone_a = int64_t{z.zone_a_tokens} + z.user_instruction_tokens;
    // The values are bound by position, so the column list, the placeholders and the arguments
    // must change together. messages_total is capped at INT64_MAX because the column value is
    // signed. Cache-write tokens have no column here and show only through the cost.
    TRY(conn.execute(
        "INSERT INTO request_cost_log (document_id, provider, model, input_tokens, "
        "output_tokens, cached_tokens, estimated_cost_usd, compression_ratio, "
        "cache_hit_ratio, zone_a_tokens, zone_b_tokens, zone_c_tokens, zone_d_tokens, "
        "messages_total, routed_tier, routing_reason, user_model_override) VALUES (?1, ?2, "
        "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)",
        e.document_id, providers::lower_name(e.provider), e.model, f.input_tokens, f.output_tokens,
        f.cache_read_tokens, f.cost_usd, f.compression_ratio, f.cache_hit_ratio, zone_a,
        z.zone_b_tokens, z.zone_c_tokens, z.zone_d_tokens,
        static_cast<int64_t>(std::min<uint64_t>(e.messages_total, INT64_MAX)), e.routed_tier,
        e.routing_reason, e.user_model_override));
    return ok();
}

void log_written(const CostLogEntry& e, const CostFigures& f) {
    log::info(
        "[CostLog] provider={} model={} in={}tok out={}tok cached={}tok cost=${:.6f} "
        "compression={:.2f}x cache_hit={:.1f}% tier={} reason='{}'",
        providers::lower_name(e.provider), e.model, f.input_tokens, f.output_tokens,
        f.cache_read_tokens, f.cost_usd, f.compression_ratio, f.cache_hit_ratio * 100.0,
        e.routed_tier.value_or("-"), e.routing_reason);
}

// One row in a statement of its own; a failed insert is logged and swallowed.
void write_one(const database::Database* db, const CostLogEntry& e, const CostFigures& f) {
    const auto inserted =
        db->with_conn([&](const Connection& conn) -> Status { return insert_row(conn, e, f); });
    if (!inserted) {
        log::warn("[CostLog] Failed to insert cost log: {}", inserted.error().message());
        return;
    }
    log_written(e, f);
}

}  // namespace

void log_request_cost(const database::Database* db, const CostLogEntry& e) {
    if (!db) return;
    if (!e.usage) {
        log::debug("[CostLog] No usage data in response, skipping cost log");
        return;
    }
    write_one(db, e, cost_figures(e.provider, e.model, *e.usage, e.zones));
}

void log_request_costs(database::Database* db, const std::vector<CostLogEntry>& entries) {
    if (!db) return;
    std::vector<std::pair<const CostLogEntry*, CostFigures>> rows;
    for (const auto& e : entries) {
        if (!e.usage) {
            log::debug("[CostLog] No usage data in response, skipping cost log");
            continue;
        }
        // The row keeps a pointer into `entries`, which stays unchanged until this function
        // returns.
        rows.emplace_back(&e, cost_figures(e.provider, e.model, *e.usage, e.zones));
    }
    // A single row gains nothing from a transaction and goes straight to the loop at the end.
    if (rows.size() > 1) {
        const auto inserted = db->with_conn_mut([&](Connection& conn) -> Status {
            auto tx = TRY(database::Transaction::begin(conn));
            // The first failing insert leaves the lambda before the commit.
            for (const auto& [e, f] : rows) TRY(insert_row(tx.conn(), *e, f));
            return tx.commit();
        });
        if (inserted) {
            // Logged only after the commit, so no line reports a row that was not stored.
            for (const auto& [e, f] : rows) log_written(*e, f);
            return;
        }
        log::warn("[CostLog] Failed to insert {} cost rows together ({}); trying one at a time",
                  rows.size(), inserted.error().message());
    }
    // Reached with one row or after a failed batch. The figures are reused, and one bad row costs
    // only itself.
    for (const auto& [e, f] : rows) write_one(db, *e, f);
}

std::string model_label_for_log(std::string_view reply_model,
                                const std::optional<std::string>& request_model,
                                std::string_view default_chat_model) {
    // A reply name of blanks only counts as missing. The request's model is returned as it stands,
    // untrimmed and even when empty.
    const std::string_view trimmed = text::trim_space(reply_model);
    if (!trimmed.empty()) return std::string(trimmed);
    if (request_model) return *request_model;
    return std::string(default_chat_model);
}

}  // namespace tavvel_lib::providers::cost_log
