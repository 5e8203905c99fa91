// Every record that is both written and read comes back equal from its own text, edge values
// included, and its text is written again byte for byte.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "services/chat_types/annotation.hpp"
#include "services/chat_types/assessment.hpp"
#include "services/chat_types/choice.hpp"
#include "services/chat_types/markers.hpp"
#include "services/chat_types/plan.hpp"
#include "services/chat_types/record_reader.hpp"

namespace {

using namespace tavvel_lib::services::chat_types;
using namespace tavvel_lib::services::chat::types;

// Mixes UTF-8 sequences of two, three and four bytes with the quote, backslash, tab and newline
// that JSON has to escape, so one value exercises both encoding and escaping.
const std::string kUnicode = "Za\u017c\u00f3\u0142\u0107 \u2039doc\u203a \U0001F600 \"q\" \\ \t\n";
// The explicit length counts 3 + 1 + 4 + 1 = 9 bytes. Without it the constructor would stop at the
// embedded nul and the string would be just "nul".
const std::string kControl = std::string("nul\0byte\x1f", 9);

// Callers name T themselves, because it cannot be deduced from a braced list.
template <class T>
void expect_round_trips(const std::vector<T>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string text = write_text(values[i]);
        const auto back = read_text<T>(text);
        // A failed read leaves this helper at once, so the lines below never dereference an empty
        // result. The streamed text is evaluated only on failure, so error() is asked only of a
        // failed read.
        ASSERT_TRUE(back) << "value " << i << ": " << back.error().message() << "\n" << text;
        EXPECT_EQ(*back, values[i]) << "value " << i << ": " << text;
        // Equal records say nothing about the spelling of the text, so the second writing is
        // compared as bytes too.
        EXPECT_EQ(write_text(*back), text) << "value " << i;
    }
}

TEST(RecordRoundTrips, PlanRecords) {
    // The last row sets an empty step result beside an absent one; the two must stay distinct
    // after reading.
    expect_round_trips<PlanResultData>({
        {std::nullopt, {}, 0, "", std::nullopt},
        {kUnicode,
         {{"step_1", kUnicode, PlanStepStatus::InProgress, kControl}},
         INT32_MIN,
         "2026-01-02T03:04:05Z",
         std::nullopt},
        {"",
         {{"a", "", PlanStepStatus::Skipped, ""}, {"b", "d", PlanStepStatus::Pending, {}}},
         INT32_MAX,
         "t",
         "2026-01-02T03:04:06Z"},
    });
    // Covers the three kinds of update, with their optional fields both set and left out.
    expect_round_trips<UpdatePlanInput>({
        {std::nullopt, {}},
        {"msg-1",
         {{PlanUpdate::UpdateStep{"step_1", "completed", kUnicode}},
          {PlanUpdate::UpdateStep{"step_2", std::nullopt, std::nullopt}},
          {PlanUpdate::AddStep{"step_1", kControl}},
          {PlanUpdate::AddStep{std::nullopt, ""}},
          {PlanUpdate::RemoveStep{""}}}},
    });
    expect_round_trips<PromptOption>({{"", "", std::nullopt}, {kUnicode, kControl, kUnicode}});
}

TEST(RecordRoundTrips, MarkerRecords) {
    // Leaves out both optional fields, while `full` sets them and flips the matched flag.
    const MarkersResultMarker bare{"i", "",           "c",          std::nullopt,
                                   "",  std::nullopt, "annotation", false};
    const MarkersResultMarker full{"i", kUnicode, "#fff", "red", kControl, "x", "assessment", true};
    // UINT64_MAX fits neither a signed 64-bit integer nor a double exactly, so a detour through
    // either would change the counts.
    expect_round_trips<MarkersResultData>({
        {{}, std::nullopt, 0, 0},
        {{bare, full}, kUnicode, UINT64_MAX, UINT64_MAX},
    });
    expect_round_trips<ClearMarkersResultData>({{""}, {"all"}, {kUnicode}});
}

TEST(RecordRoundTrips, AssessmentAndAnnotationRecords) {
    const AnnotateResultTarget empty_pattern{AnnotateResultTarget::Pattern{"", false, {}}};
    const AnnotateResultTarget matches{
        AnnotateResultTarget::Pattern{kUnicode, true, {{0, 0}, {UINT64_MAX, UINT64_MAX}}}};
    // Shared by both record types below, as is `matches`.
    const AnnotateResultTarget range{AnnotateResultTarget::Range{0, UINT64_MAX}};
    expect_round_trips<AnnotateResultData>({
        {"", {}, false},
        {kUnicode,
         {{"i1", "c", std::nullopt, empty_pattern},
          {"i2", kUnicode, kControl, matches},
          {"i3", "", "", range}},
         true},
    });
    // The closing "" is a category that is present but empty, unlike the absent one in the first
    // row.
    expect_round_trips<AssessResultData>({
        {"", "", {}, std::nullopt},
        {"red",
         kUnicode,
         {{"d", "critical", std::nullopt, std::nullopt},
          {kControl, "info", "s", range},
          {"d", "warning", "", matches}},
         ""},
    });
}

}  // namespace
