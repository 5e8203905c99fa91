#pragma once
// The list prices of the cloud models, from the JSON table compiled into the program
// ("llm-prices.json"), and the four prices of one call. Costs are estimates from list prices;
// every local call costs nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/provider_type.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::providers::price_table {

struct LongContextPrice {
    uint64_t above_prompt_tokens = 0;
    double input = 0;
    double output = 0;

    static Result<LongContextPrice> from_json(const Json& value);
};

struct PriceRow {
    // A substring of the model id; empty matches every id.
    std::string match;
    double input = 0;       // USD per million input tokens
    double output = 0;      // USD per million output tokens
    double cache_read = 0;  // share of the input price
    std::optional<LongContextPrice> long_context;

    static Result<PriceRow> from_json(const Json& value);
};

struct PriceTable {
    double cache_write_multiplier = 0;
    PriceRow fallback;
    std::vector<PriceRow> models;

    static Result<PriceTable> from_json(const Json& value);
};

// USD per million tokens.
struct Prices {
    double input = 0;
    double output = 0;
    double cache_read = 0;
    double cache_write = 0;

    friend bool operator==(const Prices&, const Prices&) = default;
};

Result<PriceTable> parse_price_table(std::string_view json_text);

// The embedded table, parsed once on first use; nullptr when it does not parse (logged once).
const PriceTable* price_table();

// The prices of a call on `provider` answered by `model_id` with a prompt of `prompt_tokens`
// (input plus cache-read plus cache-write tokens); all zero off the cloud or without a table.
Prices pricing_for_model(providers::ProviderType provider, std::string_view model_id,
                         uint64_t prompt_tokens);
Prices pricing_for_model(const PriceTable* table, providers::ProviderType provider,
                         std::string_view model_id, uint64_t prompt_tokens);

}  // namespace tavvel_lib::providers::price_table
