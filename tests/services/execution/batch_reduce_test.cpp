// The merge of a batch's section results: every route of the output types, the deterministic
// merges with their keys, ids and worst-of status, the model merge with its budget, cut-off
// and JSON checks (against a scripted provider), the lenient JSON reader and the budget.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "prompts/registry.hpp"
#include "runtime/runtime.hpp"
#include "services/execution/batch_reduce.hpp"
#include "services/execution/lenient_json.hpp"
#include "support/recording_provider.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tavvel_lib;
using services::execution::ChunkOutcome;
using services::execution::Reduced;
using tavvel_test::RecordingProvider;
using tavvels::types::OutputType;
using tavvels::types::Tavvel;
namespace ex = services::execution;

// The index is zero-based while labels count from one: an outcome with index 2 and no heading path
// appears as "Section 3". The default total of 3 is just the number stored in the outcome; many
// cases pass fewer outcomes than that.
ChunkOutcome ok(uint32_t index, std::string raw, std::vector<std::string> path = {},
                uint32_t total = 3) {
    return ChunkOutcome::success(std::move(raw), std::move(path), index, total);
}
ChunkOutcome bad(uint32_t index, uint32_t total = 3) {
    return ChunkOutcome::failure("provider down", {}, index, total);
}

// Cases fill this struct by position, so a new field belongs at the end with a default; one put in
// the middle would shift the values of the cases that spell out the later fields.
struct ReduceCase {
    const char* name;
    OutputType type;
    std::vector<ChunkOutcome> outcomes;
    std::string expected;  // the content, or the error message when `error`
    std::vector<uint32_t> failed = {};
    bool error = false;
    // Decides the route for Json output: an array schema gives a merge without the model, an
    // object schema or none gives a model merge.
    std::optional<Json> schema = std::nullopt;
    bool missing_clauses = false;
    // The model merge: its scripted answer, the budget, the provider kind and what it keeps.
    std::deque<Result<providers::CompletionResponse>> script = {};
    // In tokens. The default is far above what the small sections need, so a case that leaves it
    // alone merges in one call; the cases with 1000 test the limit itself.
    uint32_t budget = 100'000;
    bool cloud = false;
    // Expected mark on a result that was kept although the model stopped early. Text is kept this
    // way, with its spaces untouched; a cut-off JSON merge is an error instead, even when the
    // piece that arrived is a valid "{}".
    bool cut_off = false;
    // The default of 0 is a check too: the merges that need no model must leave the provider
    // without a single request.
    std::size_t calls = 0;
    std::string last_holds = {};  // a part of the last call's user text
};

// Builds sections of an exact byte size for the budget cases. With a budget of 1000, 600 tokens
// are left for sections. A section of 2375 bytes plus the 25 bytes of "[Section 1/1: Section 1]"
// and its newline makes 2400, which at four bytes a token is just 600 and goes through; 2379 bytes
// makes 2404, or 601 tokens, and is refused before the model is called.
std::string x(std::size_t n) { return std::string(n, 'x'); }

class BatchReduce : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so the bodies can dereference
        // prompts_ without checking it.
        auto reg = prompts::PromptRegistry::create(dir_.path() / "prompts.yaml");
        ASSERT_TRUE(reg) << reg.error().message();
        prompts_ = *reg;
    }
    // Hands the provider back through the reference, because the returned result says nothing of
    // the requests made. Each call builds a new provider from a copy of the script, so neither
    // requests nor unused answers carry over to the next case.
    Result<Reduced> run(const ReduceCase& c, std::shared_ptr<RecordingProvider>& provider) {
        Tavvel t;
        t.id = "t";
        t.output.type = c.type;
        t.output.schema = c.schema;
        t.output.missing_clauses = c.missing_clauses;
        provider = std::make_shared<RecordingProvider>(c.script);
        const ex::ReduceModel model{runtime_, provider, *prompts_};
        return ex::reduce_batch_result(model, t, c.outcomes, c.budget, c.cloud);
    }
    // Declared first and therefore destroyed last, after the registry pointer and the runtime
    // below it.
    tavvel_test::TempDir dir_;
    runtime::Runtime runtime_{{2, 2}};
    std::shared_ptr<prompts::PromptRegistry> prompts_;
};

// The two assessments differ in status alone, so they count as the same target. Yellow followed by
// red puts the red one in the yellow one's place in the list; red followed by yellow leaves the
// red one. Their members are written in sorted order because the strings are also pasted into the
// expected output, which comes out sorted.
const std::string kA1 = R"({"status":"yellow","target":{"text":"Fees","type":"pattern"}})";
const std::string kA2 = R"({"status":"red","target":{"text":"Fees","type":"pattern"}})";

// For a traffic light the worst status wins, taken from the overall statuses and the assessments
// together: green with one red assessment gives red. Case and padding are ignored, so " Red"
// counts. A section whose overall status is unknown or missing is failed as a whole: "amber" with
// a red assessment adds neither, and the result stays at the other section's yellow. Summaries are
// trimmed, blank ones are skipped, and each is labelled with the last heading of its path, so
// {"Deed", "Fees"} gives «Fees».
TEST_F(BatchReduce, RoutesAndMerges) {
    // Two groups merged, then the merged: the answers of a merge in rounds.
    const std::vector<ChunkOutcome> four_sections = {ok(0, x(1000), {}, 4), ok(1, x(1000), {}, 4),
                                                     ok(2, x(1000), {}, 4), ok(3, x(1000), {}, 4)};
    // Used up in call order: m1 for sections 1 and 2, m2 for sections 3 and 4, then the call that
    // merges those two. When one of the four sections has failed, three remain for groups of at
    // most two, and there are still three calls, so a group of one costs a call as well. Answers
    // of 2300 bytes cannot share a call with room for 2400, so that case gives up after two calls.
    const std::deque<Result<providers::CompletionResponse>> two_rounds = {
        RecordingProvider::answer("m1"), RecordingProvider::answer("m2"),
        RecordingProvider::answer("final")};
    // With this schema, equal elements are joined by value: {"b":1,"a":2} and {"a":2,"b":1} become
    // one, and the number 3 stays a number. List output turns its elements into strings first, so
    // there 1 becomes "1" and an object becomes its compact text with sorted keys.
    const Json array_schema = {{"type", "array"}};
    // The model's answer has to be an object here: [1] is refused although it is valid JSON. An
    // accepted answer is parsed and written again, so fences and line breaks are gone and the
    // members are sorted.
    const Json object_schema = {{"type", "object"}};
    // Annotation ids are made of the section index and the position in that section's own answer,
    // counted before duplicates are dropped. In section 1, "Fee" at position 0 is a duplicate, so
    // the note behind it is a1_1 and not a1_0. An id from the model, such as "m", is overwritten.
    // Entries without a target text or pattern have no key, so the two equal notes both stay, and
    // the bare string "plain" is kept without an id.
    const std::vector<ReduceCase> cases = {
        // Traffic light.
        {"statuses in any case merge to the worst, summaries labelled",
         OutputType::TrafficLight,
         {ok(0, R"({"overall_status":"YeLLow","summary":" one ","assessments":[]})",
             {"Deed", "Fees"}),
          ok(1, R"({"overall_status":"green","summary":"","assessments":[]})"),
          ok(2, R"({"overall_status":"rEd","summary":"three"})")},
         R"({"assessments":[],"overall_status":"red","summary":"«Fees»: one\n«Section 3»: three"})"},
        {"a padded red and a red assessment under green both count",
         OutputType::TrafficLight,
         {ok(0, R"({"overall_status":" Red"})"),
          ok(1, R"({"overall_status":"green","assessments":[{"status":"red"}]})")},
         R"({"assessments":[{"status":"red"}],"overall_status":"red","summary":""})"},
        {"a red assessment alone lifts green to red",
         OutputType::TrafficLight,
         {ok(0,
             R"({"overall_status":"green","assessments":[{"status":"RED","target":{"text":"T"}}]})")},
         R"({"assessments":[{"status":"RED","target":{"text":"T"}}],"overall_status":"red","summary":""})"},
        {"an unknown or missing overall status is a failed section",
         OutputType::TrafficLight,
         {ok(0, R"({"overall_status":"amber","assessments":[{"status":"red"}]})"),
          ok(1, R"({"overall_status":"yellow"})"), ok(2, R"({"summary":"none"})")},
         R"({"assessments":[],"overall_status":"yellow","summary":""})",
         {0, 2}},
        {"no usable overall status at all",
         OutputType::TrafficLight,
         {ok(0, R"({"overall_status":"amber"})")},
         std::string(ex::kNothingToMerge),
         {},
         true},
        {"the same target: the stronger status replaces in place",
         OutputType::TrafficLight,
         {ok(0, R"({"overall_status":"green","assessments":[)" + kA1 +
                    R"(,{"status":"yellow","target":{"text":"Z"}}]})"),
          ok(1, R"({"overall_status":"green","assessments":[)" + kA2 + "]}")},
         R"({"assessments":[)" + kA2 +
             R"(,{"status":"yellow","target":{"text":"Z"}}],"overall_status":"red","summary":""})"},
        {"the same target: a weaker later status is dropped",
         OutputType::TrafficLight,
         {ok(0, R"({"overall_status":"green","assessments":[)" + kA2 + "]}"),
          ok(1, R"({"overall_status":"green","assessments":[)" + kA1 + "]}")},
         R"({"assessments":[)" + kA2 + R"(],"overall_status":"red","summary":""})"},
        {"assessments without a target text stay apart",
         OutputType::TrafficLight,
         {ok(0, R"({"overall_status":"yellow","assessments":[{"status":"yellow","reason":"a"}]})"),
          ok(1,
             R"({"overall_status":"yellow","assessments":[{"status":"yellow","reason":"b","target":{"text":""}}]})")},
         R"({"assessments":[{"reason":"a","status":"yellow"},{"reason":"b","status":"yellow","target":{"text":""}}],"overall_status":"yellow","summary":""})"},
        {"missing clauses on: the check is marked skipped",
         OutputType::TrafficLight,
         {ok(0, R"({"overall_status":"green","missing_clauses":["x"]})")},
         R"({"assessments":[],"missing_check":"skipped","overall_status":"green","summary":""})",
         {},
         false,
         std::nullopt,
         true},
        // Annotations.
        {"annotations: ids, keys by text or pattern, keyless kept",
         OutputType::Annotations,
         {ok(0,
             R"({"annotations":[{"target":{"text":"Fee"},"id":"m"},{"target":{"pattern":"P"}}]})"),
          ok(1,
             R"([{"target":{"text":"Fee"}},{"note":"n"},{"target":{"text":"New"}},{"target":{"pattern":"P"}},"plain"])"),
          ok(2, R"({"items":[{"note":"n"},{"target":{"text":""}}]})")},
         R"([{"id":"a0_0","target":{"text":"Fee"}},{"id":"a0_1","target":{"pattern":"P"}},{"id":"a1_1","note":"n"},{"id":"a1_2","target":{"text":"New"}},"plain",{"id":"a2_0","note":"n"},{"id":"a2_1","target":{"text":""}}])"},
        // Lists and JSON arrays.
        {"list: strings and numbers as strings, duplicates dropped",
         OutputType::List,
         {ok(0, R"(["a",1])"), ok(1, R"({"items":["a",{"b":1,"a":2}]})")},
         R"(["a","1","{\"a\":2,\"b\":1}"])"},
        {"json array union: member order does not matter",
         OutputType::Json,
         {ok(0, R"([{"b":1,"a":2}])"), ok(1, R"({"items":[{"a":2,"b":1},3]})")},
         R"([{"a":2,"b":1},3])",
         {},
         false,
         array_schema},
        {"a fenced answer with a language word parses; one on a single line fails",
         OutputType::List,
         {ok(0, "```json\n[\"a\"]\n```"), ok(1, "```json [\"b\"] ```"), bad(2)},
         R"(["a"])",
         {1, 2}},
        {"every section failed",
         OutputType::List,
         {bad(0), bad(1)},
         std::string(ex::kNothingToMerge),
         {},
         true},
        {"no section gave JSON",
         OutputType::Annotations,
         {ok(0, "prose"), ok(1, "[1] tail")},
         std::string(ex::kNothingToMerge),
         {},
         true},
        {"failed indexes come out ascending",
         OutputType::List,
         {bad(2), ok(1, R"(["q"])"), bad(0)},
         R"(["q"])",
         {0, 2}},
        {"playbook verdicts are refused",
         OutputType::PlaybookVerdicts,
         {ok(0, "{}")},
         std::string(ex::kVerdictsNotByType),
         {},
         true},
        // Model merges.
        {"text: at the budget the call is made",
         OutputType::Text,
         {ok(0, x(2375), {}, 1)},
         "merged",
         {},
         false,
         std::nullopt,
         false,
         {RecordingProvider::answer("merged")},
         1000,
         false,
         false,
         1},
        {"text: beyond the budget no call is made",
         OutputType::Text,
         {ok(0, x(2379), {}, 1)},
         std::string(ex::kTooLargeToMerge),
         {},
         true,
         std::nullopt,
         false,
         {RecordingProvider::answer("merged")},
         1000,
         false,
         false,
         0},
        {"text: a cut-off answer is kept and marked",
         OutputType::Text,
         {ok(0, "a"), bad(1), ok(2, "c")},
         "  partial ",
         {1},
         false,
         std::nullopt,
         false,
         {RecordingProvider::answer("  partial ", "max_tokens")},
         100'000,
         false,
         true,
         1},
        {"text: a provider error",
         OutputType::Text,
         {ok(0, "a")},
         std::string(ex::kMergeFailedPrefix) + "boom",
         {},
         true,
         std::nullopt,
         false,
         {fail("boom")},
         100'000,
         false,
         false,
         1},
        {"json object: a cut-off answer fails",
         OutputType::Json,
         {ok(0, "{}")},
         std::string(ex::kMergeCutOff),
         {},
         true,
         object_schema,
         false,
         {RecordingProvider::answer("{}", "model_context_window_exceeded")},
         100'000,
         false,
         false,
         1},
        {"json object: prose fails",
         OutputType::Json,
         {ok(0, "{}")},
         std::string(ex::kMergeNotJson),
         {},
         true,
         std::nullopt,
         false,
         {RecordingProvider::answer("Here is the merged result.")},
         100'000,
         true,
         false,
         1},
        {"json object: a value of another type fails",
         OutputType::Json,
         {ok(0, "{}")},
         std::string(ex::kMergeNotJson),
         {},
         true,
         object_schema,
         false,
         {RecordingProvider::answer("[1]")},
         100'000,
         false,
         false,
         1},
        {"json object: a fenced answer comes back compact",
         OutputType::Json,
         {ok(0, "{}"), bad(1)},
         R"({"a":[1,2],"b":{"c":true,"d":null}})",
         {1},
         false,
         object_schema,
         false,
         {RecordingProvider::answer(
             "```json\n{\"b\": {\"d\": null, \"c\": true},\n \"a\": [1, 2]}\n```")},
         100'000,
         false,
         false,
         1},
        // Too large for one call: a budget of 1000 leaves 600 tokens for the sections, room for
        // two sections of 1000 bytes but not three, so the merge runs in rounds.
        {"text: four sections merge in two groups, then the merged merge",
         OutputType::Text,
         four_sections,
         "final",
         {},
         false,
         std::nullopt,
         false,
         two_rounds,
         1000,
         false,
         false,
         3,
         "[Section 1/2: Sections 1\u20132]\nm1\n\n[Section 2/2: Sections 3\u20134]\nm2"},
        {"text: a failed section stays failed through the rounds",
         OutputType::Text,
         {ok(0, x(1000), {}, 4), bad(1, 4), ok(2, x(1000), {}, 4), ok(3, x(1000), {}, 4)},
         "final",
         {1},
         false,
         std::nullopt,
         false,
         two_rounds,
         1000,
         false,
         false,
         3},
        {"text: rounds whose answers do not shrink give up",
         OutputType::Text,
         four_sections,
         std::string(ex::kTooLargeToMerge),
         {},
         true,
         std::nullopt,
         false,
         {RecordingProvider::answer(x(2300)), RecordingProvider::answer(x(2300))},
         1000,
         false,
         false,
         2},
        {"text: a failed round call fails the merge",
         OutputType::Text,
         {ok(0, x(1000), {}, 3), ok(1, x(1000), {}, 3), ok(2, x(1000), {}, 3)},
         std::string(ex::kMergeFailedPrefix) + "boom",
         {},
         true,
         std::nullopt,
         false,
         {fail("boom")},
         1000,
         false,
         false,
         1},
    };
    for (const ReduceCase& c : cases) {
        // Names the row in a failure message, since all rows share the assertions below.
        SCOPED_TRACE(c.name);
        std::shared_ptr<RecordingProvider> provider;
        const Result<Reduced> r = run(c, provider);
        if (c.error) {
            // An ASSERT ends the whole test, so the rows after a wrong outcome do not run. It has
            // to be fatal, because the next line reads the error, which exists just when the merge
            // failed.
            ASSERT_FALSE(r) << r->content;
            EXPECT_EQ(r.error().message(), c.expected);
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->content, c.expected);
            // Holds the sections whose provider call failed and those whose answer could not be
            // used, together and ascending: in the fenced list case, index 1 did not parse and
            // index 2 was down, giving {1, 2}.
            EXPECT_EQ(r->failed, c.failed);
            EXPECT_EQ(r->cut_off, c.cut_off);
        }
        const auto requests = provider->requests();
        // Checked for errors as well as results. The over-budget case has an answer waiting in its
        // script and still expects 0 calls, and a provider error in the first round expects 1, so
        // the second group is not tried.
        EXPECT_EQ(requests.size(), c.calls);
        // The second condition keeps back() off an empty vector when a call is missing; the count
        // above has already reported that.
        if (!c.last_holds.empty() && !requests.empty()) {
            // In the case with rounds this is the final call, whose labels name ranges of the
            // original sections, so m1 stands under "Sections 1–2" and not under a number of its
            // own.
            const std::string& user = requests.back().messages[0].content;
            EXPECT_NE(user.find(c.last_holds), std::string::npos) << user;
        }
    }
}

// Looks at the request a model merge sends rather than at its result: how the sections are
// labelled and trimmed, and which of the tavvel's parameters reach the provider.
TEST_F(BatchReduce, ModelMergeRequest) {
    struct Case {
        const char* name;
        OutputType type;
        bool cloud;
        bool quality;
        // The response format the request should carry, with nullopt for none.
        std::optional<Json> format;
    };
    // Members in byte order, as the format writes them.
    const Json schema = {{"properties", {{"k", {{"type", "string"}}}}}, {"type", "object"}};
    const std::vector<Case> cases = {
        {"text has no response format", OutputType::Text, false, true, std::nullopt},
        {"local json carries the schema format", OutputType::Json, false, false,
         Json{{"json_schema", {{"name", "tavvel_json"}, {"schema", schema}}},
              {"type", "json_schema"}}},
        {"cloud json has none", OutputType::Json, true, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tavvel t;
        t.output.type = c.type;
        // Set in all three cases, so where no format is sent the reason is the output type or the
        // cloud provider, not a missing schema.
        t.output.schema = schema;
        t.params.model = "m1";
        t.params.max_tokens = 700;
        t.params.temperature = 0.25f;
        t.params.mode = c.quality ? tavvels::types::ExecutionMode::Quality
                                  : tavvels::types::ExecutionMode::Fast;
        // "{}" suits both output types: text is taken as it comes and JSON needs an object.
        // Another answer could fail the merge before the request is looked at.
        auto provider = std::make_shared<RecordingProvider>(
            std::deque<Result<providers::CompletionResponse>>{RecordingProvider::answer("{}")});
        const ex::ReduceModel model{runtime_, provider, *prompts_};
        // One section has a heading path and one has none, to get both kinds of label: "Fees", the
        // last heading, and "Section 2", from index 1. The spaces around "one" must be gone in the
        // request.
        const auto r = ex::reduce_batch_result(
            model, t, {ok(0, " one ", {"Deed", "Fees"}, 2), ok(1, "two", {}, 2)}, 100'000, c.cloud);
        ASSERT_TRUE(r) << r.error().message();
        const auto requests = provider->requests();
        // Fatal because the next line takes the first request.
        ASSERT_EQ(requests.size(), 1u);
        const auto& q = requests[0];
        ASSERT_EQ(q.messages.size(), 1u);
        EXPECT_EQ(q.messages[0].role, "user");
        // Searches for the labelled sections instead of comparing the whole message, so text
        // around them can change without breaking the test.
        EXPECT_NE(
            q.messages[0].content.find("[Section 1/2: Fees]\none\n\n[Section 2/2: Section 2]\ntwo"),
            std::string::npos)
            << q.messages[0].content;
        const auto prompt = c.type == OutputType::Text ? prompts::PromptId::BatchReduceText
                                                       : prompts::PromptId::BatchReduceJson;
        // Compared with what the registry renders, not with a copy of the wording, so editing a
        // prompt does not break this check while choosing the wrong prompt does.
        EXPECT_EQ(q.base.system, *prompts_->render(prompt, Json::object()));
        EXPECT_EQ(q.base.model, "m1");
        EXPECT_EQ(q.base.model_mode, c.quality ? "quality" : "fast");
        EXPECT_EQ(q.base.max_tokens, 700u);
        // 0.25 has an exact binary form, so comparing floats for equality holds here.
        EXPECT_EQ(q.base.temperature, 0.25f);
        EXPECT_EQ(q.base.response_format, c.format);
        // The system prompt travels as plain text in one field; the block form has to stay unset.
        EXPECT_FALSE(q.base.system_blocks);
    }
}

// A fence is removed when its opening line ends in a newline, with or without a language word, and
// the closing fence may be missing. "```json [1] ```" on one line gives nothing, and neither does
// text after the value or a value that breaks off.
TEST(BatchReduceParts, LenientJson) {
    // Json{1} in braces is an array holding 1, the value of "[1]", while Json("s") in parentheses
    // is a plain string.
    const std::vector<std::pair<std::string, std::optional<Json>>> cases = {
        {"  {\"a\":1}\n", Json{{"a", 1}}},
        {"```json\n[1]\n```", Json{1}},
        {"```\n\"s\"\n```  ", Json("s")},
        {"```json [1] ```", std::nullopt},
        {"```", std::nullopt},
        {"[1] and more", std::nullopt},
        {"{\"a\":", std::nullopt},
        {"```json\n{\"a\":1}", Json{{"a", 1}}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(ex::parse_json_lenient(text), expected) << text;
}

// The budget is the context window less the room kept for the answer. Cloud counts with 200'000
// whatever window is passed, and keeps 4096 when no max_tokens is given. Local uses the given
// window or 8192, and keeps max_tokens but at least 2048: with 65536, a limit of 1000 leaves 63488
// and one of 9000 leaves 56536.
TEST(BatchReduceParts, BudgetAndMarker) {
    using providers::ProviderType;
    struct Case {
        ProviderType provider;
        std::optional<uint32_t> window;
        std::optional<uint32_t> max_tokens;
        // Unsigned, which is why the last row matters: 4096 less 5000 must stop at 0 instead of
        // wrapping round to a huge budget.
        uint32_t expected;
    };
    const std::vector<Case> cases = {
        {ProviderType::Cloud, 32768, std::nullopt, 200'000 - 4096},
        {ProviderType::Cloud, std::nullopt, 8000, 200'000 - 8000},
        {ProviderType::Local, std::nullopt, std::nullopt, 8192 - 2048},
        {ProviderType::Local, 32768, std::nullopt, 32768 - 2048},
        {ProviderType::Local, 65536, 1000, 65536 - 2048},
        {ProviderType::Local, 65536, 9000, 65536 - 9000},
        {ProviderType::Local, 4096, 5000, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ex::reduce_budget(c.provider, c.window, c.max_tokens), c.expected);

    // In an object, missing_clauses is taken out and missing_check is put in, and the rest is
    // written back with sorted keys. An array or text that is not JSON comes back unchanged, so
    // the marker can be applied to an answer before knowing whether it parses.
    const std::vector<std::pair<std::string, std::string>> marks = {
        {R"({"z":1,"missing_clauses":[1],"a":2})", R"({"a":2,"missing_check":"skipped","z":1})"},
        {"[1]", "[1]"},
        {"not json", "not json"},
    };
    for (const auto& [in, out] : marks) EXPECT_EQ(ex::mark_missing_check_skipped(in), out);
}

}  // namespace
