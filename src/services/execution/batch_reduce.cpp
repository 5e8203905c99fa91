/*
 * Turns the section outcomes of a batch into one result, with the route chosen by output type.
 * Text and non-array JSON are stitched together and merged by the model, in several rounds when
 * they exceed the token budget; the other mergeable types go to reduce, which is given no model.
 * reduce_budget supplies the limit that fits_budget checks before each merge call. Model-merged
 * JSON is parsed and checked against the schema's top-level type before it is returned.
 */
#include "services/execution/batch_reduce.hpp"

#include <algorithm>
#include <limits>

#include "prompts/registry.hpp"
#include "services/execution/lenient_json.hpp"
#include "services/execution/provider_call.hpp"
#include "services/execution/sizing.hpp"
#include "tavvels/output_schema.hpp"
#include "util/log.hpp"

namespace tavvel_lib::services::execution {

namespace {

using prompts::PromptId;
using tavvels::types::ExecutionMode;
using tavvels::types::OutputType;
using tavvels::types::Tavvel;

bool is_array_schema(const Tavvel& tavvel) {
    const auto& schema = tavvel.output.schema;
    return schema && schema->is_object() && schema->contains("type") &&
           (*schema)["type"] == "array";
}

// Whether a value is of the JSON Schema "type" named.
bool of_schema_type(const Json& value, const Json& type) {
    // A "type" that is not a string, such as the list ["object", "null"], is not checked, and
    // neither is a type name unknown to this function.
    if (!type.is_string()) return true;
    const std::string& t = type.get_ref<const std::string&>();
    if (t == "object") return value.is_object();
    if (t == "array") return value.is_array();
    if (t == "string") return value.is_string();
    if (t == "number") return value.is_number();
    if (t == "integer") return value.is_number_integer() || value.is_number_unsigned();
    if (t == "boolean") return value.is_boolean();
    if (t == "null") return value.is_null();
    return true;
}

// A model-merged JSON answer as the one compact value it must be.
Result<Reduced> checked_json_merge(Reduced merged, const Tavvel& tavvel) {
    // An answer that does not parse and one of the wrong top-level type fail with the same
    // message. Nested values are not compared with the schema.
    std::optional<Json> value = parse_json_lenient(merged.content);
    if (!value) return fail(std::string(kMergeNotJson));
    const auto& schema = tavvel.output.schema;
    if (schema && schema->is_object() && schema->contains("type") &&
        !of_schema_type(*value, (*schema)["type"]))
        return fail(std::string(kMergeNotJson));
    merged.content = compact_sorted(*value);
    return merged;
}

}  // namespace

// The tokens left for a merge prompt once room for the answer is set aside. A local window of 4096
// starts with a reserve of at most 512, an eighth; a tavvel limit of 1000 raises it to 1000,
// leaving 3096. Without a tavvel limit, kDefaultReduceAnswer is the least reserve.
uint32_t reduce_budget(providers::ProviderType provider, std::optional<uint32_t> local_window,
                       std::optional<uint32_t> tavvel_max_tokens) {
    const bool cloud = provider == providers::ProviderType::Cloud;
    const uint32_t window =
        cloud ? kCloudReduceWindow : local_window.value_or(kUnknownLocalReduceWindow);
    uint32_t reserve = cloud ? kCloudReduceReserve : std::min(window / 8, kMaxLocalReduceReserve);
    reserve = std::max(reserve, tavvel_max_tokens.value_or(kDefaultReduceAnswer));
    // The subtraction is unsigned: a reserve of 5000 in a window of 4096 must give 0, not wrap to
    // a huge budget.
    return reserve > window ? 0 : window - reserve;
}

namespace {

struct MergeAnswer {
    std::string content;
    bool cut_off = false;
};

bool fits_budget(std::size_t stitched_bytes, uint32_t budget) {
    // Added in 64 bits so that the prompt allowance cannot overflow a large estimate.
    const uint64_t needed = uint64_t{estimated_tokens(stitched_bytes)} + kReducePromptTokens;
    return std::min<uint64_t>(needed, std::numeric_limits<uint32_t>::max()) <= budget;
}

// One model call over stitched section texts.
Result<MergeAnswer> merge_call(const ReduceModel& model, const std::string& stitched,
                               const Tavvel& tavvel, PromptId prompt,
                               const std::optional<Json>& response_format, bool keep_cut_off) {
    Json data = Json::object();
    data["sections"] = stitched;
    auto system = model.prompts.render(prompt, data);
    auto user = model.prompts.render_user(prompt, data);
    if (!system || !user) return fail(std::string(kReduceRenderFailed));
    // Rendering can succeed and still yield no user text, so the optional inside the result is
    // checked before it is unwrapped twice below.
    if (!*user) return fail(std::string(kReduceNoUserTemplate));

    providers::CompletionRequest request;
    request.messages.push_back({"user", std::move(**user), {}});
    request.base.system = std::move(*system);
    request.base.model = tavvel.params.model;
    request.base.model_mode = tavvel.params.mode == ExecutionMode::Quality ? "quality" : "fast";
    request.base.max_tokens = tavvel.params.max_tokens;
    request.base.temperature = tavvel.params.temperature;
    request.base.response_format = response_format;

    auto response = complete_on_blocking_pool(model.runtime, model.provider, std::move(request));
    if (!response) return fail(response.error().prefixed(std::string(kMergeFailedPrefix)));
    bool cut_off = false;
    // The caller decides whether a truncated answer is usable: shortened text can still be read
    // and is kept with a mark, while JSON merges pass false and fail here.
    if (stopped_at_limit(*response)) {
        if (!keep_cut_off) return fail(std::string(kMergeCutOff));
        log::warn("[batch] merged text cut off at the output limit; kept, marked cut");
        cut_off = true;
    }
    return MergeAnswer{std::move(response->content), cut_off};
}

// A result of an earlier round with the first and last section (1-based) it stands for.
struct RoundItem {
    ChunkOutcome outcome;
    uint64_t first = 0;
    uint64_t last = 0;
};

// Names the sections a merged result covers, for example "Section 4" or "Sections 3–5"; the
// escaped bytes are the UTF-8 en dash. The label becomes the heading path of that result in the
// next round.
std::string range_label(uint64_t first, uint64_t last) {
    if (first == last) return "Section " + std::to_string(first);
    return "Sections " + std::to_string(first) + "\xe2\x80\x93" + std::to_string(last);
}

std::string stitched_text(const std::vector<RoundItem>& items) {
    std::vector<ChunkOutcome> outcomes;
    outcomes.reserve(items.size());
    for (const RoundItem& item : items) outcomes.push_back(item.outcome);
    auto stitched = stitch_sections(outcomes);
    // If stitching fails the text is empty, and the error itself is not passed on.
    return stitched ? std::move(stitched->text) : std::string();
}

// Groups of neighbouring items whose stitched text fits one merge call; nothing when a single
// item is too large on its own.
std::optional<std::vector<std::vector<RoundItem>>> fitting_groups(
    const std::vector<RoundItem>& items, uint32_t budget) {
    // Items are taken in order and only the last group is ever extended, so each group is a
    // contiguous run. The range labels depend on this, as they use just the first and last item.
    std::vector<std::vector<RoundItem>> groups;
    std::size_t group_bytes = 0;
    for (const RoundItem& item : items) {
        const std::size_t bytes = stitched_text({item}).size();
        if (!fits_budget(bytes, budget)) return std::nullopt;
        // The 2 stands for the bytes between neighbouring texts: items of 300 and 500 bytes are
        // tested as 802. When that is over budget, the item opens a new group.
        if (!groups.empty() && fits_budget(group_bytes + 2 + bytes, budget)) {
            groups.back().push_back(item);
            group_bytes += 2 + bytes;
            continue;
        }
        groups.push_back({item});
        group_bytes = bytes;
    }
    return groups;
}

}  // namespace

// Merges in one call when everything fits, otherwise in rounds. Five sections grouped as 1–2, 3–4
// and 5 become three results, which are stitched and measured again until a final call can take
// them all. A group of one goes through a merge call as well. An error in any call ends the whole
// reduce.
Result<Reduced> reduce_via_llm(const ReduceModel& model, const std::vector<ChunkOutcome>& outcomes,
                               const Tavvel& tavvel, uint32_t budget, PromptId prompt,
                               const std::optional<Json>& response_format, bool keep_cut_off) {
    Stitched stitched = TRY(stitch_sections(outcomes));
    bool cut_off = false;
    if (!fits_budget(stitched.text.size(), budget)) {
        // Too large for one call: merge groups that fit, then merge the merged, while each
        // round leaves fewer results than it was given.
        std::vector<RoundItem> level;
        // Failed sections are not sent to the model; they are reported through stitched.failed.
        // The outcome index is 0-based and the labels count from 1, hence the added one.
        for (const ChunkOutcome& o : outcomes)
            if (!o.failed) level.push_back({o, uint64_t{o.index} + 1, uint64_t{o.index} + 1});
        while (!fits_budget(stitched.text.size(), budget)) {
            const auto groups = fitting_groups(level, budget);
            // This is what makes the loop end. Four results that still need four groups would come
            // back as four, so the merge is given up before another round is paid for.
            if (!groups || groups->size() >= level.size())
                return fail(std::string(kTooLargeToMerge));
            log::info("[batch] merge round: {} results in {} groups", level.size(), groups->size());
            std::vector<RoundItem> next;
            const auto total = static_cast<uint32_t>(groups->size());
            for (const auto& group : *groups) {
                MergeAnswer merged = TRY(merge_call(model, stitched_text(group), tavvel, prompt,
                                                    response_format, keep_cut_off));
                // Once a partial merge was cut off the final result stays marked, even if the last
                // call finishes normally.
                cut_off = cut_off || merged.cut_off;
                const uint64_t first = group.front().first;
                const uint64_t last = group.back().last;
                next.push_back(
                    {ChunkOutcome::success(std::move(merged.content), {range_label(first, last)},
                                           static_cast<uint32_t>(next.size()), total),
                     first, last});
            }
            level = std::move(next);
            // Only the text is replaced. The failed list still comes from the first stitch,
            // because later rounds contain successes alone.
            stitched.text = stitched_text(level);
        }
    }
    MergeAnswer merged =
        TRY(merge_call(model, stitched.text, tavvel, prompt, response_format, keep_cut_off));
    return Reduced{std::move(merged.content), std::move(stitched.failed),
                   cut_off || merged.cut_off};
}

// Content that is not a JSON object is returned unchanged. For an object, {"missing_clauses": [],
// "a": 1} loses the first key and gains "missing_check" with the value "skipped".
std::string mark_missing_check_skipped(std::string_view content) {
    auto value = util::json::parse_strict(content);
    if (!value || !value->is_object()) return std::string(content);
    value->erase("missing_clauses");
    (*value)["missing_check"] = "skipped";
    return compact_sorted(*value);
}

Result<Reduced> reduce_batch_result(const ReduceModel& model, const Tavvel& tavvel,
                                    const std::vector<ChunkOutcome>& outcomes, uint32_t budget,
                                    bool cloud) {
    const OutputType type = tavvel.output.type;
    switch (type) {
        case OutputType::Text:
            return reduce_via_llm(model, outcomes, tavvel, budget, PromptId::BatchReduceText,
                                  std::nullopt, true);
        case OutputType::Json: {
            // The section arrays are combined without a model call, so neither the budget nor a
            // response format matters here.
            if (is_array_schema(tavvel)) return reduce(type, outcomes);
            // Only local providers are given a response format; for the cloud the shape of the
            // answer rests on the prompt and on the check after the merge.
            const std::optional<Json> format =
                cloud ? std::nullopt
                      : tavvels::output_schema::response_format_for_output_type(
                            type, tavvel.output.schema);
            Reduced merged = TRY(reduce_via_llm(model, outcomes, tavvel, budget,
                                                PromptId::BatchReduceJson, format, false));
            return checked_json_merge(std::move(merged), tavvel);
        }
        case OutputType::PlaybookVerdicts:
            return fail(std::string(kVerdictsNotByType));
        case OutputType::TrafficLight: {
            Reduced merged = TRY(reduce(type, outcomes));
            if (tavvel.output.missing_clauses)
                merged.content = mark_missing_check_skipped(merged.content);
            return merged;
        }
        case OutputType::Annotations:
        case OutputType::List:
            return reduce(type, outcomes);
    }
    // Reached only if the type holds a value outside the enumerators, since each case above
    // returns.
    return fail(std::string(kVerdictsNotByType));
}

}  // namespace tavvel_lib::services::execution
