// The Playbook Check's merge against its retry: the sections a run keeps for a retry hold
// exactly the findings that run merged, so merging them again gives the same verdicts,
// evidence and counts, whatever findings of other positions the model wrote into a call.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "playbook/run_plan.hpp"
#include "services/execution/playbook_check.hpp"
#include "util/json.hpp"

namespace {

using namespace tavvel_lib;
using namespace tavvel_lib::services::execution;

// 25 positions: two local groups, p01 … p13 and p14 … p25.
playbook::PlaybookRunPlan plan_of_25() {
    // The playbook is built in memory and its hash is a fixed text, so the plan does not depend on
    // a file.
    playbook::file::LoadedPlaybook book;
    book.path = "/playbooks/nda.playbook.md";
    book.file_name = "nda.playbook.md";
    book.hash = "sha256:" + std::string(64, 'a');
    book.playbook.name = "NDA";
    for (int i = 1; i <= 25; ++i) {
        playbook::types::Position p;
        p.id = "pos-" + std::to_string(i);
        p.title = "Title " + std::to_string(i);
        p.preferred = "Preferred " + std::to_string(i);
        // Position 3 alone has an acceptable alternative. The second case needs this contrast,
        // with a fallback for p02, which has none, and an acceptable verdict for p03.
        if (i == 3) p.acceptable = {"Alternative"};
        p.required = i % 2 == 1;
        book.playbook.positions.push_back(std::move(p));
    }
    return playbook::PlaybookRunPlan::build(book, false);
}

RawFinding finding(const char* position, const char* verdict, const char* quote) {
    return {position, verdict, quote, std::string("because ") + position};
}

// Every position of the group answered "not_in_section", after `findings`.
CallResult call(const playbook::PlaybookRunPlan& plan, uint32_t section, std::size_t group,
                std::vector<RawFinding> findings) {
    // The filler comes after the given findings, so each position of the group has at least one
    // answer and a named one may have two. p01 in the first case has "aligned" first and
    // "not_in_section" later.
    for (std::size_t i : plan.groups[group])
        findings.push_back({plan.positions[i].key, "not_in_section", "", ""});
    // The status is worked out from the findings and the group, not simply set to complete, so a
    // call here passes through the same judgement before it is merged.
    return {.status = effective_status(plan, plan.groups[group],
                                       {CallState::Complete, std::move(findings)}),
            .group = plan.groups[group],
            .section = section};
}

TEST(PlaybookRetry, KeptSectionsMergeAgainIntoWhatTheRunMerged) {
    const auto plan = plan_of_25();
    // The cases call groups 0 and 1 by number, so a plan split in another way must stop the test
    // before they are built.
    ASSERT_EQ(plan.groups.size(), 2u);
    const std::vector<Chunk> sections = {{"one", {"Part 1"}, 0, 2, 1},
                                         {"two", {"Part 2"}, 1, 2, 1}};
    struct Case {
        const char* name;
        std::vector<CallResult> calls;
    };
    // In the first case p20 is answered by both groups with opposite verdicts, and only group 1
    // owns it. The two quotes for p01 differ just in capitals and spaces, and come from different
    // sections with different verdicts. The second case adds a repeated quote for p14 and a p13
    // finding in the wrong group.
    const std::vector<Case> cases = {
        {"findings of another group's positions",
         {call(plan, 0, 0,
               {finding("p01", "aligned", "The fee is ten."),
                finding("p20", "aligned", "Outside its group.")}),
          call(plan, 0, 1,
               {finding("p20", "deviation", "Inside its group."),
                finding("p02", "deviation", "Also outside.")}),
          call(plan, 1, 0, {finding("p01", "deviation", "the FEE is  ten.")}),
          call(plan, 1, 1, {})}},
        {"unknown verdicts, empty quotes, unknown keys and a fallback without alternatives",
         {call(plan, 0, 0,
               {finding("p02", "fallback", "Falls back."),
                finding("p03", "meets_acceptable", "Acceptable."),
                finding("p04", "maybe", "Unsure."), finding("p05", "aligned", "  "),
                finding("p99", "aligned", "No such position.")}),
          call(plan, 0, 1,
               {finding("p14", "aligned", "Fourteen."), finding("p14", "aligned", "FOURTEEN.")}),
          call(plan, 1, 0, {}), call(plan, 1, 1, {finding("p13", "aligned", "Not here.")})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto first = reduce_playbook(plan, "sha256:doc", c.calls);
        ASSERT_TRUE(first) << first.error().message();
        ASSERT_TRUE(first->complete);
        // Every section succeeded, so every one is kept and the merge runs on them alone.
        std::vector<CallResult> kept;
        // This is the round trip under test: the calls are turned into the stored text of each
        // section, and preserved_call reads that text back into a call. Anything lost on the way
        // would show as a difference in the second merge.
        for (const ChunkOutcome& o : section_outcomes(plan, sections, c.calls)) {
            ASSERT_FALSE(o.failed) << o.text;
            kept.push_back(preserved_call(plan, {o.index, o.heading_path, o.text}));
        }
        // The same plan and document hash are used again, so the calls are the only input that can
        // change the result.
        const auto again = reduce_playbook(plan, "sha256:doc", kept);
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(again->content, first->content);
        // Findings that the first merge dropped must still be counted after the round trip. Equal
        // content alone would not show that they had vanished from the kept text.
        EXPECT_EQ(again->dropped, first->dropped);
        EXPECT_EQ(again->merged, first->merged);
        EXPECT_TRUE(again->complete);
        // Each case must really drop something, or the comparison of the dropped counts would be 0
        // against 0 and prove nothing.
        EXPECT_GT(first->dropped, 0u);
    }
}

}  // namespace
