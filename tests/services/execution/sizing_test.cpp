// The sizing of a tavvel run: the section target at the edges of the smallest usable one, the
// plan of sections and model calls per output type, provider and chain length, the refusal
// of a single run, saturation of the sums, and the wire form with its key order.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "services/execution/sizing.hpp"
#include "tavvels/types.hpp"

namespace {

using namespace tavvel_lib;
using providers::ProviderType;
using services::execution::BatchEstimate;
using services::execution::SizingInputs;
using tavvels::types::ExecutionMode;
using tavvels::types::OutputType;
using tavvels::types::Tavvel;

constexpr auto kLocal = ProviderType::Local;
constexpr auto kCloud = ProviderType::Cloud;
// The ceiling of the token and call counts: 2^40 steps do not fit in 32 bits, and the saturating
// row expects this value instead of a wrapped one.
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// The settings a row can vary. A row's `{}` means text output in Fast mode with no schema,
// definitions or max_tokens.
struct Shape {
    OutputType type = OutputType::Text;
    std::optional<Json> schema;
    ExecutionMode mode = ExecutionMode::Fast;
    bool definitions = false;
    // With a window of 8,192 and no overhead the usual reserve of 2048 would leave 6,144 tokens; a
    // value of 9000 exceeds the window and leaves no usable target.
    std::optional<uint32_t> max_tokens;
};

Tavvel tavvel_of(const Shape& s) {
    // Parsed from a minimal text, so fields a row does not vary hold what the reader gives them.
    // The EXPECT below does not stop the function, so this text must stay one the reader accepts:
    // `t` is dereferenced right after.
    auto t = tavvels::types::tavvel_from_yaml("id: t\nname: T\ntemplate: T\n");
    EXPECT_TRUE(t);
    t->output.type = s.type;
    t->output.schema = s.schema;
    t->params.mode = s.mode;
    t->params.max_tokens = s.max_tokens;
    if (s.definitions) {
        // Starts from a default BatchConfig, so shared_context is the only batch setting a row
        // changes.
        t->batch = tavvels::types::BatchConfig{};
        t->batch->shared_context = tavvels::types::SharedContext::Definitions;
    }
    return *t;
}

// Reserve 2048 and overhead 100 leave exactly `target` at ratio 1000.
constexpr uint32_t window_for_target(uint32_t target) { return 2048 + 100 + target; }

// Has to match the message byte for byte, with the estimate in plain digits. The three escaped
// bytes are an arrow in UTF-8. The space after each arrow also ends the escape: a hex escape would
// take the A of "AI" or the C of "Context" as a further digit.
std::string refusal_text(uint32_t est) {
    return "This document (~" + std::to_string(est) +
           " tokens) needs a larger local context window than is currently available. "
           "Increase it in Settings \xe2\x86\x92 AI \xe2\x86\x92 Context Window, or run the "
           "Tavvel on a selection.";
}

// Tokens are bytes over four, and sections are tokens over the target, both rounded up. 48,000
// bytes make 12,000 tokens, equal to the Quality target, and one section does; one more byte gives
// 12,001 and two sections. 40,000 bytes make 10,000 tokens, which at 4,577 a section is three.
TEST(Sizing, PlansSectionsCallsAndRefusals) {
    // Two sections with this schema cost two calls, as a list does. An object schema, or none,
    // adds a merge call and costs three.
    const Json array_schema = {{"type", "array"}};
    const Json object_schema = {{"type", "object"}};
    // Calls are one for each section, one for a merge that needs the model, and one for the digest
    // of batched cloud definitions. Each later step adds one to the minimum and two to the
    // maximum: three steps over one section give 1 + 2 = 3 and 1 + 4 = 5, over two merged sections
    // 3 + 2 = 5 and 3 + 4 = 7. Without a usable target no merge is counted, which gives 2 + 2 = 4
    // and 2 + 4 = 6.
    const struct Case {
        const char* label;
        Shape shape;
        uint64_t bytes;
        ProviderType provider;
        uint64_t steps;
        // Window, overhead and ratio in thousandths. A local target is (window - 2048) * 1000 /
        // ratio - overhead, the ratio being at least 1000. window_for_target(2048) is 4,196: ratio
        // 1000 gives 2,148 - 100 = 2,048, ratio 1700 only 1,263 - 100 = 1,163. Below 2,048 the
        // plan falls back to 2,048 and local_ctx_unavailable is set. Cloud rows leave this empty
        // and get 24,000, or 12,000 in Quality mode.
        SizingInputs inputs;
        // Members a row does not name keep the defaults of BatchEstimate. In the saturating row
        // the sections come from the capped estimate and not from the bytes: 4,294,967,295 /
        // 24,000 is just under 178,957, rounded up.
        BatchEstimate expect;
        // Set in the local rows that have no usable target and more than 2,048 tokens. The row of
        // 8,000 bytes, 2,000 tokens, has no window either, yet it is not refused.
        bool refused = false;
    } cases[] = {
        {"cloud, empty text",
         {},
         0,
         kCloud,
         1,
         {},
         {.chunks = 1,
          .actions_min = 1,
          .actions_max = 1,
          .chunk_target_tokens = 24000,
          .est_tokens = 0,
          .execution_available = true}},
        {"cloud quality, equal to the target",
         {.mode = ExecutionMode::Quality},
         48'000,
         kCloud,
         1,
         {},
         {.chunks = 1,
          .actions_min = 1,
          .actions_max = 1,
          .chunk_target_tokens = 12000,
          .est_tokens = 12000,
          .execution_available = true}},
        {"cloud quality, one token more",
         {.mode = ExecutionMode::Quality},
         48'001,
         kCloud,
         1,
         {},
         {.chunks = 2,
          .actions_min = 3,
          .actions_max = 3,
          .chunk_target_tokens = 12000,
          .est_tokens = 12001,
          .will_batch = true,
          .execution_available = true}},
        {"local, no window, 8000 bytes",
         {},
         8'000,
         kLocal,
         1,
         {},
         {.chunks = 1,
          .actions_min = 1,
          .actions_max = 1,
          .chunk_target_tokens = 2048,
          .est_tokens = 2000,
          .local_ctx_unavailable = true}},
        {"local, no window, 8196 bytes",
         {},
         8'196,
         kLocal,
         1,
         {},
         {.chunks = 2,
          .actions_min = 2,
          .actions_max = 2,
          .chunk_target_tokens = 2048,
          .est_tokens = 2049,
          .will_batch = true,
          .local_ctx_unavailable = true},
         true},
        {"local, target 2047 is unusable",
         {},
         8'196,
         kLocal,
         1,
         {window_for_target(2047), 100, 1000},
         {.chunks = 2,
          .actions_min = 2,
          .actions_max = 2,
          .chunk_target_tokens = 2048,
          .est_tokens = 2049,
          .will_batch = true,
          .local_ctx_unavailable = true},
         true},
        {"local, target 2048 is usable",
         {},
         8'196,
         kLocal,
         1,
         {window_for_target(2048), 100, 1000},
         {.chunks = 2,
          .actions_min = 3,
          .actions_max = 3,
          .chunk_target_tokens = 2048,
          .est_tokens = 2049,
          .will_batch = true,
          .execution_available = true}},
        {"ratio 900 counts as 1000",
         {},
         8'196,
         kLocal,
         1,
         {window_for_target(2048), 100, 900},
         {.chunks = 2,
          .actions_min = 3,
          .actions_max = 3,
          .chunk_target_tokens = 2048,
          .est_tokens = 2049,
          .will_batch = true,
          .execution_available = true}},
        // (10000 - 2048) * 1000 / 1700 = 4677, less 100 of overhead.
        {"ratio 1700 shrinks the budget",
         {},
         40'000,
         kLocal,
         1,
         {10'000, 100, 1700},
         {.chunks = 3,
          .actions_min = 4,
          .actions_max = 4,
          .chunk_target_tokens = 4577,
          .est_tokens = 10000,
          .will_batch = true,
          .execution_available = true}},
        {"ratio 1700 at a window that 1000 could use",
         {},
         8'196,
         kLocal,
         1,
         {window_for_target(2048), 100, 1700},
         {.chunks = 2,
          .actions_min = 2,
          .actions_max = 2,
          .chunk_target_tokens = 2048,
          .est_tokens = 2049,
          .will_batch = true,
          .local_ctx_unavailable = true},
         true},
        {"max_tokens beyond the window",
         {.max_tokens = 9000},
         8'196,
         kLocal,
         1,
         {8'192, 0, 1000},
         {.chunks = 2,
          .actions_min = 2,
          .actions_max = 2,
          .chunk_target_tokens = 2048,
          .est_tokens = 2049,
          .will_batch = true,
          .local_ctx_unavailable = true},
         true},
        {"steps 0 counts as one",
         {},
         0,
         kCloud,
         0,
         {},
         {.chunks = 1,
          .actions_min = 1,
          .actions_max = 1,
          .chunk_target_tokens = 24000,
          .est_tokens = 0,
          .execution_available = true}},
        {"steps 3, one section",
         {},
         0,
         kCloud,
         3,
         {},
         {.chunks = 1,
          .actions_min = 3,
          .actions_max = 5,
          .chunk_target_tokens = 24000,
          .est_tokens = 0,
          .later_steps_estimated = true,
          .execution_available = true}},
        {"steps 3, batched with a merge",
         {},
         96'004,
         kCloud,
         3,
         {},
         {.chunks = 2,
          .actions_min = 5,
          .actions_max = 7,
          .chunk_target_tokens = 24000,
          .est_tokens = 24001,
          .will_batch = true,
          .later_steps_estimated = true,
          .execution_available = true}},
        {"steps 3, no usable target",
         {},
         8'196,
         kLocal,
         3,
         {},
         {.chunks = 2,
          .actions_min = 4,
          .actions_max = 6,
          .chunk_target_tokens = 2048,
          .est_tokens = 2049,
          .will_batch = true,
          .later_steps_estimated = true,
          .local_ctx_unavailable = true},
         true},
        {"json with an array schema merges without a call",
         {.type = OutputType::Json, .schema = array_schema},
         96'004,
         kCloud,
         1,
         {},
         {.chunks = 2,
          .actions_min = 2,
          .actions_max = 2,
          .chunk_target_tokens = 24000,
          .est_tokens = 24001,
          .will_batch = true,
          .execution_available = true}},
        {"json with an object schema merges with a call",
         {.type = OutputType::Json, .schema = object_schema},
         96'004,
         kCloud,
         1,
         {},
         {.chunks = 2,
          .actions_min = 3,
          .actions_max = 3,
          .chunk_target_tokens = 24000,
          .est_tokens = 24001,
          .will_batch = true,
          .execution_available = true}},
        {"json without a schema merges with a call",
         {.type = OutputType::Json},
         96'004,
         kCloud,
         1,
         {},
         {.chunks = 2,
          .actions_min = 3,
          .actions_max = 3,
          .chunk_target_tokens = 24000,
          .est_tokens = 24001,
          .will_batch = true,
          .execution_available = true}},
        {"a list merges without a call",
         {.type = OutputType::List},
         96'004,
         kCloud,
         1,
         {},
         {.chunks = 2,
          .actions_min = 2,
          .actions_max = 2,
          .chunk_target_tokens = 24000,
          .est_tokens = 24001,
          .will_batch = true,
          .execution_available = true}},
        {"cloud definitions add the digest call",
         {.definitions = true},
         96'004,
         kCloud,
         1,
         {},
         {.chunks = 2,
          .actions_min = 4,
          .actions_max = 4,
          .chunk_target_tokens = 24000,
          .est_tokens = 24001,
          .will_batch = true,
          .execution_available = true}},
        {"local definitions add none",
         {.definitions = true},
         8'196,
         kLocal,
         1,
         {window_for_target(2048), 100, 1000},
         {.chunks = 2,
          .actions_min = 3,
          .actions_max = 3,
          .chunk_target_tokens = 2048,
          .est_tokens = 2049,
          .will_batch = true,
          .execution_available = true}},
        {"unbatched definitions add none",
         {.definitions = true},
         4,
         kCloud,
         1,
         {},
         {.chunks = 1,
          .actions_min = 1,
          .actions_max = 1,
          .chunk_target_tokens = 24000,
          .est_tokens = 1,
          .execution_available = true}},
        {"sums saturate",
         {},
         std::numeric_limits<uint64_t>::max(),
         kCloud,
         uint64_t{1} << 40,
         {},
         {.chunks = 178957,
          .actions_min = kU32Max,
          .actions_max = kU32Max,
          .chunk_target_tokens = 24000,
          .est_tokens = kU32Max,
          .will_batch = true,
          .later_steps_estimated = true,
          .execution_available = true,
          .merge_may_not_fit = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Tavvel t = tavvel_of(c.shape);
        const BatchEstimate got =
            services::execution::estimate(t, c.bytes, c.provider, c.steps, c.inputs);
        EXPECT_EQ(services::execution::to_json(got), services::execution::to_json(c.expect));
        // Needed besides the JSON comparison: merge_may_not_fit, set in the saturating row, is in
        // neither key list of TheWireFormKeepsItsKeyOrder.
        EXPECT_EQ(got, c.expect);
        // Takes no step count, so a chain is judged like a single step: the row with three steps
        // and no usable target is refused with the same text, quoting 2049.
        const auto refusal =
            services::execution::oversized_refusal(t, c.bytes, c.provider, c.inputs);
        if (c.refused)
            EXPECT_EQ(refusal, refusal_text(c.expect.est_tokens));
        else
            EXPECT_EQ(refusal, std::nullopt);
    }
}

TEST(Sizing, TheWireFormKeepsItsKeyOrder) {
    // needs_playbook is written only when it is set, and then last. The nine other keys appear in
    // both rows, even where the test leaves their fields at the defaults.
    const struct {
        bool needs_playbook;
        std::vector<std::string> keys;
    } cases[] = {
        {false,
         {"will_batch", "chunks", "actions_min", "actions_max", "later_steps_estimated",
          "execution_available", "local_ctx_unavailable", "chunk_target_tokens", "est_tokens"}},
        {true,
         {"will_batch", "chunks", "actions_min", "actions_max", "later_steps_estimated",
          "execution_available", "local_ctx_unavailable", "chunk_target_tokens", "est_tokens",
          "needs_playbook"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.needs_playbook);
        BatchEstimate e;
        e.needs_playbook = c.needs_playbook;
        e.chunks = 7;
        const Json j = services::execution::to_json(e);
        std::vector<std::string> keys;
        // items() walks the object in its stored order, so the comparison holds only while Json
        // keeps keys as they were inserted; a type that sorts them would put actions_max first.
        for (const auto& [key, value] : j.items()) keys.push_back(key);
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(j["chunks"], 7);
        // Pins the kind of value as well: a flag written as the number 0 would pass the key check
        // but not this one.
        EXPECT_TRUE(j["will_batch"].is_boolean());
    }
}

}  // namespace
