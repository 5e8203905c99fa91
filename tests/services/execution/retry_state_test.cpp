// The retry state as the front end sends it back: what the reader accepts and refuses, the
// JSON written back in its order with its optional keys left out, the ratio a retry sizes
// with, the index check and the merge with the kept sections.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/execution/retry_state.hpp"
#include "util/json.hpp"

namespace {

using namespace tavvel_lib;
namespace ex = services::execution;

// The keys stand in the writer's order and the optional ones are absent, so
// WritesItsKeysInOrderAndReadsBackTheSame can compare its dump with this text byte for byte.
// Failed index 1 and preserved indices 0 and 2 together make up a run of three sections.
constexpr const char* kState =
    R"({"tavvel_id":"t","content_hash":"0123456789abcdef","chunk_target":4000,"failed":[1],)"
    R"("preserved":[{"index":0,"heading_path":["A"],"raw":"x"},{"index":2,"heading_path":[],"raw":"y"}]})";

// Swaps only the first occurrence of `replace`, which must be in kState: EXPECT_NE reports a miss
// but does not stop, and s.replace at npos then throws std::out_of_range, which ends the test that
// is building its cases.
std::string with(const std::string& replace, const std::string& by) {
    std::string s = kState;
    const auto at = s.find(replace);
    EXPECT_NE(at, std::string::npos) << replace;
    return s.replace(at, replace.size(), by);
}

TEST(RetryState, ReadingIsStrictAboutKnownKeysOnly) {
    const struct {
        const char* label;
        std::string text;
        std::string error;  // empty: read
    } cases[] = {
        {"the state as written", kState, ""},
        {"an unknown key is ignored", with(R"("failed")", R"("newer":{"a":1},"failed")"), ""},
        {"null optional keys are absent",
         with(R"("failed")",
              R"("shared_head":null,"token_ratio_permille":null,"playbook":null,"failed")"),
         ""},
        {"a key given twice", with(R"("failed":[1])", R"("failed":[1],"failed":[2])"),
         "duplicate field `failed`"},
        {"a missing required key", with(R"("chunk_target":4000,)", ""),
         "missing field `chunk_target`"},
        {"a missing preserved list",
         R"({"tavvel_id":"t","content_hash":"h","chunk_target":1,"failed":[]})",
         "missing field `preserved`"},
        {"a target beyond u32", with("4000", "4294967296"),
         "invalid value: integer `4294967296`, expected u32"},
        {"a negative index", with(R"("failed":[1])", R"("failed":[-1])"),
         "invalid value: integer `-1`, expected u32"},
        {"a preserved section without its raw text", with(R"(,"raw":"y")", ""),
         "missing field `raw`"},
        {"a playbook part without its group size",
         with(R"("failed")", R"("playbook":{"path":"p","hash":"h"},"failed")"),
         "missing field `group_size`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto state = ex::retry_state_from_text(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(state) << state.error().message();
            // Holds for the accepted rows because each leaves `failed` at [1] and gives either no
            // playbook or a null one; a new accepted row has to do the same.
            EXPECT_EQ(state->failed, std::vector<uint32_t>{1});
            EXPECT_FALSE(state->playbook);
        } else {
            ASSERT_FALSE(state);
            // The expected text only has to occur somewhere in the message, so wording around it
            // is not pinned.
            EXPECT_NE(state.error().message().find(c.error), std::string::npos)
                << state.error().message();
        }
    }
}

TEST(RetryState, WritesItsKeysInOrderAndReadsBackTheSame) {
    auto state = ex::retry_state_from_text(kState);
    ASSERT_TRUE(state);
    EXPECT_EQ(ex::to_json(*state).dump(), kState);
    state->shared_head = "head";
    state->token_ratio_permille = 1200;
    // with_playbook returns a state with the playbook filled in, so the result has to be assigned.
    // In the dump the shared head lands before `failed`, the ratio and the playbook after
    // `preserved`.
    state = state->with_playbook({"/p.playbook.md", "sha256:ab", 11});
    const std::string full = ex::to_json(*state).dump();
    EXPECT_EQ(
        full,
        R"({"tavvel_id":"t","content_hash":"0123456789abcdef","chunk_target":4000,"shared_head":"head","failed":[1],)"
        R"("preserved":[{"index":0,"heading_path":["A"],"raw":"x"},{"index":2,"heading_path":[],"raw":"y"}],)"
        R"("token_ratio_permille":1200,"playbook":{"path":"/p.playbook.md","hash":"sha256:ab","group_size":11}})");
    auto back = ex::retry_state_from_text(full);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *state);
}

TEST(RetryState, RatioIndicesAndMerge) {
    auto state = *ex::retry_state_from_text(kState);
    const struct {
        std::optional<uint32_t> stored;
        uint32_t used;
    } ratios[] = {{std::nullopt, 1000}, {900, 1000}, {1000, 1000}, {1700, 1700}, {5000, 5000}};
    // A missing ratio and a stored 900 both give 1000, while 1700 and 5000 pass unchanged: 1000
    // acts as a floor.
    for (const auto& r : ratios) {
        state.token_ratio_permille = r.stored;
        EXPECT_EQ(ex::ratio_from_state(state), r.used);
    }

    // Preserved 0 and 2 with failed 1 name each index below 3 once; a total of 4 leaves index 3
    // without an owner.
    EXPECT_TRUE(ex::indices_cover(state, 3));
    EXPECT_FALSE(ex::indices_cover(state, 4));
    auto twice = state;
    // Index 0 is now both preserved and failed, and index 1 is in neither list.
    twice.failed = {0};
    EXPECT_FALSE(ex::indices_cover(twice, 3));
    auto beyond = state;
    beyond.failed = {3};
    EXPECT_FALSE(ex::indices_cover(beyond, 3));

    // The one new outcome, index 1, must land between the kept sections. Those come back as
    // successes built from their stored index, heading path and raw text, with the same total of
    // 3.
    const auto merged =
        ex::merge_with_preserved(state, {ex::ChunkOutcome::success("new", {"B"}, 1, 3)});
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged[0], ex::ChunkOutcome::success("x", {"A"}, 0, 3));
    EXPECT_EQ(merged[1], ex::ChunkOutcome::success("new", {"B"}, 1, 3));
    EXPECT_EQ(merged[2], ex::ChunkOutcome::success("y", {}, 2, 3));

    // Failed outcomes and those the merge listed as failed are not kept.
    const auto made = ex::BatchRetryState::from_outcomes(
        "t", "h", 10, std::nullopt,
        {ex::ChunkOutcome::success("a", {}, 0, 3), ex::ChunkOutcome::failure("e", {}, 1, 3),
         ex::ChunkOutcome::success("not json", {}, 2, 3)},
        {1, 2});
    ASSERT_TRUE(made);
    ASSERT_EQ(made->preserved.size(), 1u);
    EXPECT_EQ(made->preserved[0].raw, "a");
    // With no outcomes and no failed indices there is no state at all, not one with empty lists.
    EXPECT_FALSE(ex::BatchRetryState::from_outcomes("t", "h", 10, std::nullopt, {}, {}));
}

}  // namespace
