// One retry of a batch result: the refusals made before any call, and the rerun of only the
// sections that failed beside the kept answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "filesystem/markdown.hpp"
#include "services/execution/batch_retry.hpp"

namespace {

using namespace tavvel_lib;
namespace ex = services::execution;

// One value drives the split in state_of, the target the steps give back and the one expected on
// the run. A retry is accepted only while these agree, and the "another window" case doubles it to
// make them differ.
constexpr uint32_t kTarget = 2048;
constexpr std::string_view kNotRetryable = "This result cannot be retried here.";

// Parts of about 9 KB each under their own headings: several sections at kTarget.
std::string document() {
    // The text is built from counters alone, so each call gives the same bytes. A state built from
    // one copy therefore keeps matching the hash and the split of another.
    std::string text;
    for (int part = 1; part <= 3; ++part) {
        text += "## Part " + std::to_string(part) + "\n\n";
        for (int n = 0; n < 600; ++n) text += "Clause " + std::to_string(n) + " holds. ";
        text += "\n\n";
    }
    return text;
}

// What the steps were asked to do.
struct Seen {
    // The three counters show how far a retry got: sized moves when the section target is asked
    // for, prepared and ran when the later steps are called. A refusal must leave the last two at
    // 0.
    int sized = 0;
    int prepared = 0;
    int ran = 0;
    std::vector<uint32_t> failed;  // as handed to prepare
};

// The returned steps hold a reference to `seen`, so it must outlive them. The target function is
// copied into its step, so a temporary one may be passed. By default the target is the one that
// state_of used.
ex::RetrySteps steps(
    Seen& seen,
    std::function<Result<uint32_t>()> target = [] { return Result<uint32_t>(kTarget); }) {
    return ex::RetrySteps{
        .section_target =
            [&seen, target] {
                ++seen.sized;
                return target();
            },
        .not_retryable = kNotRetryable,
        .prepare =
            [&seen](const std::vector<ex::Chunk>& sections,
                    const std::vector<uint32_t>& failed) -> Result<std::vector<ex::PreparedChunk>> {
            ++seen.prepared;
            seen.failed = failed;
            std::vector<ex::PreparedChunk> calls;
            // A call carries the section's place in the whole split and the size of that split,
            // not its place among the failed ones. For {2, 0} the first call has index 2 and the
            // second index 0. An index outside the sections makes at() throw.
            for (uint32_t i : failed)
                calls.push_back(
                    {sections.at(i).heading_path, {}, i, static_cast<uint32_t>(sections.size())});
            return calls;
        },
        .run = [&seen](const std::vector<ex::PreparedChunk>& calls) -> Result<ex::BatchOutcome> {
            // Each answer is made from the index in its call, so "again 2" in the merged result
            // proves that section 2 was rerun and that its answer landed in the right slot.
            ++seen.ran;
            ex::BatchOutcome outcome;
            for (const auto& call : calls)
                outcome.outcomes.push_back(
                    ex::ChunkOutcome::success("again " + std::to_string(call.index),
                                              call.heading_path, call.index, call.total));
            return outcome;
        }};
}

// A state of `content` split at kTarget with the sections in `failed` to do again and every
// other one kept with the answer "kept N".
ex::BatchRetryState state_of(const std::string& content, const std::vector<uint32_t>& failed) {
    ex::BatchRetryState state;
    state.tavvel_id = "summarise";
    state.content_hash = filesystem::markdown::content_hash(content);
    state.chunk_target = kTarget;
    state.failed = failed;
    const auto sections = ex::chunk_document(content, kTarget);
    // Kept and failed indexes together cover each section of the split once. The refusal cases
    // below start from this complete state and break it in one place.
    for (uint32_t i = 0; i < sections.size(); ++i)
        if (std::find(failed.begin(), failed.end(), i) == failed.end())
            state.preserved.push_back({i, sections[i].heading_path, "kept " + std::to_string(i)});
    return state;
}

TEST(BatchRetry, OnlyTheFailedSectionsRunAgainAndTheKeptAnswersStay) {
    const std::string content = document();
    const std::size_t total = ex::chunk_document(content, kTarget).size();
    // The case {2, 0} needs a section 2, and the case of the first and last sections needs two
    // different ones. A shorter split would make those cases meaningless, so the test stops here.
    ASSERT_GE(total, 3u);
    // The cases take a section from the middle, the two ends, and a list in descending order,
    // which shows whether the order of the failed list matters.
    const std::vector<std::vector<uint32_t>> cases = {
        {1}, {0, static_cast<uint32_t>(total - 1)}, {2, 0}};
    for (const auto& failed : cases) {
        Seen seen;
        const ex::BatchRetryState state = state_of(content, failed);
        auto run = ex::retry_failed_sections(state, content, steps(seen));
        ASSERT_TRUE(run) << run.error().message();
        // The list must reach prepare in the order of the state: {2, 0} stays {2, 0} and is not
        // sorted.
        EXPECT_EQ(seen.failed, failed);
        EXPECT_EQ(seen.ran, 1);
        EXPECT_EQ(run->target, kTarget);
        // The run returns the sections of the whole document, while its outcomes cover the failed
        // ones alone. The merge fills the difference from the state.
        EXPECT_EQ(run->sections.size(), total);
        ASSERT_EQ(run->outcome.outcomes.size(), failed.size());

        const auto merged = ex::merge_with_preserved(state, run->outcome.outcomes);
        // The size is checked first because the loop indexes up to total. The merge must be in
        // document order whatever the order of the reruns: for {2, 0} it starts "again 0", "kept
        // 1", "again 2".
        ASSERT_EQ(merged.size(), total);
        for (uint32_t i = 0; i < total; ++i) {
            const bool again = std::find(failed.begin(), failed.end(), i) != failed.end();
            EXPECT_EQ(merged[i].text, (again ? "again " : "kept ") + std::to_string(i)) << i;
        }
    }
}

TEST(BatchRetry, AStateThatNoLongerFitsIsRefusedBeforeAnyCall) {
    const std::string content = document();
    const auto total = static_cast<uint32_t>(ex::chunk_document(content, kTarget).size());
    struct Case {
        const char* what;
        std::string content;
        // The state is built from the unedited document and then changed here, while `content` is
        // the text handed to the retry. A case can thus spoil either side on its own.
        std::function<void(ex::BatchRetryState&)> change;
        std::function<Result<uint32_t>()> target;
        std::string error;
        int sized;  // 0: refused before the sizing was asked
    };
    const auto fixed = [](uint32_t t) { return [t] { return Result<uint32_t>(t); }; };
    // The last three cases isolate one check each. Dropping a kept section leaves total - 1
    // entries. Replacing the failed index by total + 4 keeps the count right, so only the range
    // can refuse it. Copying the first kept index over the last keeps both count and range right,
    // but names one section twice and another not at all.
    const Case cases[] = {
        {"an edited document", content + "One more line.\n", [](auto&) {}, fixed(kTarget),
         std::string(ex::kRetryDocumentChanged), 0},
        {"another hash", content, [](auto& s) { s.content_hash = "0123456789abcdef"; },
         fixed(kTarget), std::string(ex::kRetryDocumentChanged), 0},
        {"no window now", content, [](auto&) {},
         [] { return Result<uint32_t>(fail("The window is too small.")); },
         "The window is too small.", 1},
        {"another window", content, [](auto&) {}, fixed(kTarget * 2),
         std::string(ex::kRetryWindowChanged), 1},
        {"a section less", content, [](auto& s) { s.preserved.pop_back(); }, fixed(kTarget),
         std::string(ex::kRetrySplitChanged), 1},
        {"a section past the end", content, [total](auto& s) { s.failed = {total + 4}; },
         fixed(kTarget),
         "Cannot retry section " + std::to_string(total + 4) +
             ": it is out of range for this document.",
         1},
        {"a section twice", content,
         [](auto& s) { s.preserved.back().index = s.preserved.front().index; }, fixed(kTarget),
         std::string(kNotRetryable), 1},
    };
    for (const Case& c : cases) {
        // A fresh state for each case keeps one change from leaking into the next. With section 1
        // failed and at least three sections, the first and last kept entries differ, which the
        // duplicate case relies on.
        ex::BatchRetryState state = state_of(content, {1});
        c.change(state);
        Seen seen;
        auto run = ex::retry_failed_sections(state, c.content, steps(seen, c.target));
        ASSERT_FALSE(run) << c.what;
        EXPECT_EQ(run.error().message(), c.error) << c.what;
        // This pins the order of the checks: a hash mismatch is found before the target is asked
        // for (0), while the window, split and range refusals come after it (1).
        EXPECT_EQ(seen.sized, c.sized) << c.what;
        EXPECT_EQ(seen.prepared, 0) << c.what;
        EXPECT_EQ(seen.ran, 0) << c.what;
    }
}

}  // namespace
