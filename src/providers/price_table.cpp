/*
 * Reads the price table from JSON and works out the four prices of a call from it. The nested
 * `from_json` readers build the table, `price_table` keeps the one parsed copy, and
 * `pricing_for_model` picks a row by model id and derives the cache prices from its input price.
 * The overload that takes a table does the arithmetic; the other one feeds it the shared copy.
 */
#include "providers/price_table.hpp"

#include "resources/resources.hpp"
#include "util/log.hpp"

namespace tavvel_lib::providers::price_table {

namespace {

constexpr std::string_view kTableFile = "llm-prices.json";

}  // namespace

Result<LongContextPrice> LongContextPrice::from_json(const Json& value) {
    auto obj = TRY(util::json::ObjectReader::open(value, "struct LongContextPrice"));
    LongContextPrice out;
    out.above_prompt_tokens = TRY(obj.required<uint64_t>("abovePromptTokens"));
    out.input = TRY(obj.required<double>("input"));
    out.output = TRY(obj.required<double>("output"));
    return out;
}

Result<PriceRow> PriceRow::from_json(const Json& value) {
    auto obj = TRY(util::json::ObjectReader::open(value, "struct PriceRow"));
    PriceRow out;
    // A row without "match" gets the empty string, which is found in every id, so rows after it in
    // `models` can never be reached.
    out.match = TRY(obj.or_default<std::string>("match", ""));
    out.input = TRY(obj.required<double>("input"));
    out.output = TRY(obj.required<double>("output"));
    out.cache_read = TRY(obj.required<double>("cacheRead"));
    out.long_context = TRY(obj.optional<LongContextPrice>("longContext"));
    return out;
}

Result<PriceTable> PriceTable::from_json(const Json& value) {
    auto obj = TRY(util::json::ObjectReader::open(value, "struct PriceTable"));
    PriceTable out;
    out.cache_write_multiplier = TRY(obj.required<double>("cacheWriteMultiplier"));
    out.fallback = TRY(obj.required<PriceRow>("fallback"));
    out.models = TRY(obj.required<std::vector<PriceRow>>("models"));
    return out;
}

Result<PriceTable> parse_price_table(std::string_view json_text) {
    const Json value = TRY(util::json::parse_strict(json_text));
    return PriceTable::from_json(value);
}

const PriceTable* price_table() {
    // A function-local static: concurrent first lookups parse the table once.
    static const std::optional<PriceTable> table = []() -> std::optional<PriceTable> {
        // A missing resource becomes a failed Result like a parse error, so one branch below
        // handles both. The empty optional is kept as well: a failure is not tried again on later
        // calls.
        const auto text = resources::find(kTableFile);
        auto parsed = text ? parse_price_table(*text)
                           : Result<PriceTable>(fail("the table is not in the program"));
        if (!parsed) {
            log::error("[models] {} does not parse: {}", kTableFile, parsed.error().message());
            return std::nullopt;
        }
        return std::move(*parsed);
    }();
    return table ? &*table : nullptr;
}

Prices pricing_for_model(providers::ProviderType provider, std::string_view model_id,
                         uint64_t prompt_tokens) {
    // Checked before `price_table()` is called, so a local call never triggers the parse.
    if (provider != providers::ProviderType::Cloud) return {};
    return pricing_for_model(price_table(), provider, model_id, prompt_tokens);
}

Prices pricing_for_model(const PriceTable* table, providers::ProviderType provider,
                         std::string_view model_id, uint64_t prompt_tokens) {
    if (provider != providers::ProviderType::Cloud || !table) return {};
    const PriceRow* row = &table->fallback;
    for (const PriceRow& candidate : table->models) {
        // The first match wins, so a longer, more specific substring must stand before a shorter
        // one that it contains. The fallback row applies only when no row matches.
        if (model_id.find(candidate.match) != std::string_view::npos) {
            row = &candidate;
            break;
        }
    }
    Prices out;
    out.input = row->input;
    out.output = row->output;
    // The limit itself still gets the base prices: with a limit of 1000, a prompt of 1000 keeps
    // them and one of 1001 takes the long-context pair.
    if (row->long_context && prompt_tokens > row->long_context->above_prompt_tokens) {
        out.input = row->long_context->input;
        out.output = row->long_context->output;
    }
    // Both cache prices scale the input price chosen above, so they must come after the
    // long-context switch. With input 4, a share of 0.1 and a multiplier of 1.25, they are 0.4 and
    // 5; a long-context input of 8 makes them 0.8 and 10.
    out.cache_read = out.input * row->cache_read;
    out.cache_write = out.input * table->cache_write_multiplier;
    return out;
}

}  // namespace tavvel_lib::providers::price_table
