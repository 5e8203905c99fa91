/*
 * Estimates from byte counts how much text one section may hold and how many sections and model
 * calls a run needs. section_target is the centre: estimate builds its plan on the result, and
 * oversized_refusal turns a missing target into a message for the user. Sums and products are
 * formed in 64 bits and clamped when narrowed, so very large inputs end at the u32 maximum instead
 * of wrapping to a small number.
 */
#include "services/execution/sizing.hpp"

#include <algorithm>
#include <limits>

#include "services/execution/batch_reduce.hpp"

namespace tavvel_lib::services::execution {

using tavvels::types::ExecutionMode;
using tavvels::types::OutputType;
using tavvels::types::Tavvel;

namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

uint32_t saturate(uint64_t value) { return static_cast<uint32_t>(std::min(value, kU32Max)); }

// `b` is clamped before the sum as well, because a 64-bit step count near its maximum could wrap
// the addition itself.
uint32_t add(uint32_t a, uint64_t b) { return saturate(uint64_t{a} + std::min(b, kU32Max)); }

// Division rounded up, at least 1: 5000 tokens at 2048 give 7047 / 2048 = 3, and empty content
// gives one section. The target must not be zero; the callers here pass kMinSectionTarget or a
// result of section_target.
uint32_t sections_of(uint32_t est, uint32_t target) {
    const uint64_t n = (uint64_t{est} + target - 1) / target;
    return saturate(std::max<uint64_t>(n, 1));
}

// Whether merging the section results costs one more model call.
bool merge_calls_model(const Tavvel& tavvel) {
    switch (tavvel.output.type) {
        case OutputType::Text:
            return true;
        case OutputType::Json: {
            const auto& schema = tavvel.output.schema;
            if (!schema || !schema->is_object()) return true;
            // Only a schema whose type is exactly the string "array" avoids the model call. A
            // missing type, or a list of types, counts as needing one, and is_string is tested
            // before the value is read as a string.
            auto it = schema->find("type");
            return it == schema->end() || !it->is_string() || it->get<std::string>() != "array";
        }
        default:
            return false;
    }
}

bool shares_definitions(const Tavvel& tavvel) {
    return tavvel.batch && tavvel.batch->shared_context.has_value();
}

}  // namespace

// Adding the remainder separately avoids the overflow that bytes + 3 could cause: 9 bytes give 2 +
// 1 = 3.
uint32_t estimated_tokens(uint64_t bytes) { return saturate(bytes / 4 + (bytes % 4 != 0)); }

std::optional<uint32_t> section_target(const Tavvel& tavvel, ProviderType provider,
                                       const SizingInputs& inputs) {
    if (provider == ProviderType::Cloud)
        return tavvel.params.mode == ExecutionMode::Quality ? kCloudQualityTarget
                                                            : kCloudFastTarget;
    if (!inputs.local_ctx) return std::nullopt;
    const uint64_t reserve = tavvel.params.max_tokens.value_or(kDefaultAnswerReserve);
    const uint64_t ctx = *inputs.local_ctx;
    // These values are unsigned, so a reserve larger than the window must give 0 here instead of
    // wrapping; the overhead below is handled the same way.
    const uint64_t budget = ctx > reserve ? ctx - reserve : 0;
    const uint64_t ratio = std::max(inputs.ratio_permille, kNeutralRatio);
    // Multiplying first keeps precision. A window of 8192 less a reserve of 2048 leaves 6144; a
    // ratio of 1500 makes that 4096, and an overhead of 500 gives a target of 3596. The floor on
    // the ratio also rules out division by zero.
    const uint64_t scaled = budget * kNeutralRatio / ratio;
    const uint64_t target = scaled > inputs.overhead_tokens ? scaled - inputs.overhead_tokens : 0;
    if (target < kMinSectionTarget) return std::nullopt;
    return saturate(target);
}

Json to_json(const BatchEstimate& e) {
    Json j = Json::object();
    j["will_batch"] = e.will_batch;
    j["chunks"] = e.chunks;
    j["actions_min"] = e.actions_min;
    j["actions_max"] = e.actions_max;
    j["later_steps_estimated"] = e.later_steps_estimated;
    j["execution_available"] = e.execution_available;
    j["local_ctx_unavailable"] = e.local_ctx_unavailable;
    j["chunk_target_tokens"] = e.chunk_target_tokens;
    j["est_tokens"] = e.est_tokens;
    if (e.needs_playbook) j["needs_playbook"] = true;
    if (e.merge_may_not_fit) j["merge_may_not_fit"] = true;
    if (e.no_local_model) j["no_local_model"] = true;
    return j;
}

uint32_t expected_section_answer_tokens(OutputType type) {
    switch (type) {
        case OutputType::Text:
            return 350;
        case OutputType::Json:
            return 250;
        default:
            return 150;
    }
}

BatchEstimate estimate(const Tavvel& tavvel, uint64_t content_bytes, ProviderType provider,
                       uint64_t steps, const SizingInputs& inputs,
                       std::optional<uint32_t> split_sections) {
    BatchEstimate out;
    out.est_tokens = estimated_tokens(content_bytes);
    // Raising 0 to 1 first keeps the subtraction from wrapping.
    const uint64_t later = std::max<uint64_t>(steps, 1) - 1;
    out.later_steps_estimated = later > 0;
    if (const auto target = section_target(tavvel, provider, inputs)) {
        out.chunks = sections_of(out.est_tokens, *target);
        out.will_batch = out.est_tokens > *target;
        // The byte estimate alone decides whether to batch; the splitter's count replaces only the
        // number of sections, and only for a batch.
        if (out.will_batch && split_sections) out.chunks = std::max<uint32_t>(*split_sections, 1);
        const uint32_t merge = out.will_batch && merge_calls_model(tavvel) ? 1 : 0;
        if (merge) {
            // Each answer is stitched under a short label line.
            const uint64_t per_section =
                uint64_t{expected_section_answer_tokens(tavvel.output.type)} + 8;
            // Ten Text sections need 10 × (350 + 8) = 3580 tokens plus the prompt, which is
            // compared with the room one merge call has.
            const uint64_t needed = uint64_t{out.chunks} * per_section + kReducePromptTokens;
            out.merge_may_not_fit =
                needed > reduce_budget(provider, inputs.local_ctx, tavvel.params.max_tokens);
        }
        const uint32_t pass0 =
            out.will_batch && provider == ProviderType::Cloud && shares_definitions(tavvel) ? 1 : 0;
        // Later steps count once in the minimum and twice in the maximum. Five sections, three
        // steps, a merge and a shared-context pass give 5 + 2 + 1 + 1 = 9, and at most 11.
        out.actions_min = add(add(add(out.chunks, later), merge), pass0);
        out.actions_max = add(out.actions_min, later);
        out.execution_available = true;
        out.chunk_target_tokens = *target;
    } else {
        // Reached only for a local provider. The figures use the smallest target to give an idea
        // of size, leave out any merge call, and execution_available stays false.
        out.will_batch = out.est_tokens > kMinSectionTarget;
        out.chunks = sections_of(out.est_tokens, kMinSectionTarget);
        out.actions_min = add(out.chunks, later);
        out.actions_max = add(out.actions_min, later);
        out.local_ctx_unavailable = true;
        out.chunk_target_tokens = kMinSectionTarget;
    }
    return out;
}

std::optional<std::string> oversized_refusal(const Tavvel& tavvel, uint64_t content_bytes,
                                             ProviderType provider, const SizingInputs& inputs) {
    const uint32_t est = estimated_tokens(content_bytes);
    // Text within the smallest target is let through even without a usable window: 8192 bytes
    // (2048 tokens) pass, while 8193 bytes (2049) are refused.
    if (section_target(tavvel, provider, inputs) || est <= kMinSectionTarget) return std::nullopt;
    return "This document (~" + std::to_string(est) +
           " tokens) needs a larger local context window than is currently available. "
           "Increase it in Settings \xe2\x86\x92 AI \xe2\x86\x92 Context Window, or run the "
           "Tavvel on a selection.";
}

}  // namespace tavvel_lib::services::execution
