// The local-engine records as the commands write them, and how status reports fold into the
// snapshot and its event.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine_status.hpp"
#include "engine/local_engine_records.hpp"

namespace tavvel_test {
namespace {

namespace le = tavvel_lib::engine::local_engine;
namespace ls = tavvel_lib::engine::llama_server;
using le::EngineHealth;
using tavvel_lib::Json;

// Comparing the dumped text pins the order of the keys as well as their values. The size of
// 2500000000 does not fit a signed 32-bit integer, so a narrowed field would show here.
TEST(LocalEngineRecords, LocalModelKeysInOrderWithOptionalPathAndNullForMissingParameters) {
    le::LocalModel m{"qwen3-4b", "Qwen3 4B", "Q4_K_M", 2500000000ull,
                     32768,      4.0f,       true,     "/data/models/qwen3-4b/Q4_K_M.gguf"};
    EXPECT_EQ(le::to_json(m).dump(),
              R"({"id":"qwen3-4b","display_name":"Qwen3 4B","quant":"Q4_K_M","size_bytes":)"
              R"(2500000000,"context_length":32768,"param_billions":4.0,"downloaded":true,)"
              R"("path":"/data/models/qwen3-4b/Q4_K_M.gguf"})");
    struct Case {
        std::optional<float> params;
        std::optional<std::string> path;
        std::string expected_tail;
    };
    // JSON has no form for NaN or infinity, so both must come out as null, like a missing count.
    // The row with an empty path shows that it is left out just as an absent one is. 0.6f must
    // print as 0.6, although the same float widened to double is about 0.60000002.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, R"("param_billions":null,"downloaded":false})"},
        {std::numeric_limits<float>::quiet_NaN(), std::string(),
         R"("param_billions":null,"downloaded":false})"},
        {std::numeric_limits<float>::infinity(), std::nullopt,
         R"("param_billions":null,"downloaded":false})"},
        {0.6f, std::nullopt, R"("param_billions":0.6,"downloaded":false})"},
    };
    for (const Case& c : cases) {
        le::LocalModel lm{"a", "A", "Q8_0", 1, 2, c.params, false, c.path};
        const std::string text = le::to_json(lm).dump();
        // The fields before the parameter count are the same in every row, so comparing the end of
        // the text is enough.
        EXPECT_TRUE(text.ends_with(c.expected_tail)) << text;
    }
}

TEST(LocalEngineRecords, LoadedModelLeavesOutActiveParametersAndNeverWritesTheArchitecture) {
    le::LoadedModel m;
    m.id = "m1";
    m.display_name = "Model m1";
    m.context_length = 8192;
    m.base_url = "http://127.0.0.1:4242";
    // Set so that the comparison below would fail if the architecture reached the text.
    m.architecture = "llama";
    // The two optional counts differ when absent: param_billions is written as null, while
    // active_param_billions loses its key.
    EXPECT_EQ(le::to_json(m).dump(),
              R"({"id":"m1","display_name":"Model m1","context_length":8192,)"
              R"("param_billions":null,"base_url":"http://127.0.0.1:4242"})");
    m.param_billions = 30.5f;
    // 3.3 has no exact binary form, so this value also checks that a float is written in its short
    // decimal form.
    m.active_param_billions = 3.3f;
    EXPECT_EQ(le::to_json(m).dump(),
              R"({"id":"m1","display_name":"Model m1","context_length":8192,)"
              R"("param_billions":30.5,"active_param_billions":3.3,)"
              R"("base_url":"http://127.0.0.1:4242"})");
}

TEST(LocalEngineRecords, HealthWordsAndCapabilities) {
    // One table checks both directions, so a word that is written but not read back, or read as
    // another state, fails.
    const std::vector<std::pair<EngineHealth, std::string>> words = {
        {EngineHealth::Stopped, "stopped"},
        {EngineHealth::Starting, "starting"},
        {EngineHealth::Ready, "ready"},
        {EngineHealth::Unhealthy, "unhealthy"}};
    for (const auto& [health, word] : words) {
        EXPECT_EQ(le::wire_name(health), word);
        auto parsed = le::parse_health(word);
        // Stops before the dereference below when the word was not understood.
        ASSERT_TRUE(parsed) << word;
        EXPECT_EQ(*parsed, health);
    }
    // Parsing is exact: other capitals, an empty text, an unknown word and a trailing space are
    // each refused.
    for (const char* wrong : {"Ready", "", "healthy", "stopped "}) {
        EXPECT_FALSE(le::parse_health(wrong)) << wrong;
    }
    EXPECT_EQ(le::to_json(le::EngineCapabilities{true, false, 4096}).dump(),
              R"({"supports_tools":true,"supports_thinking":false,"context_length":4096})");
}

// The arguments of one next_snapshot call after the old snapshot. An absent model means that the
// report names none, which is not the same as clearing the one before.
struct Report {
    EngineHealth health;
    std::optional<std::string> model;
    std::optional<std::string> error;
};

// A run of reports from a fresh engine and the payload of the last one.
struct FoldCase {
    const char* name;
    std::vector<Report> reports;
    std::string payload;
};

TEST(EngineStatus, ReportsFoldIntoTheSnapshotAndItsPayload) {
    const std::vector<FoldCase> cases = {
        {"a report without a model keeps naming the one before",
         {{EngineHealth::Starting, "m1", std::nullopt},
          {EngineHealth::Unhealthy, std::nullopt, "It broke."}},
         R"({"role":"chat","health":"unhealthy","model":"m1","error":"It broke."})"},
        {"only an unhealthy engine carries an error",
         {{EngineHealth::Ready, "m1", "ignored"}},
         R"({"role":"chat","health":"ready","model":"m1"})"},
        {"a stopped engine names no model and no error",
         {{EngineHealth::Ready, "m1", std::nullopt}, {EngineHealth::Stopped, "m1", "ignored"}},
         R"({"role":"chat","health":"stopped"})"},
        {"after a stop nothing is remembered",
         {{EngineHealth::Ready, "m1", std::nullopt},
          {EngineHealth::Stopped, std::nullopt, std::nullopt},
          {EngineHealth::Starting, std::nullopt, std::nullopt}},
         R"({"role":"chat","health":"starting"})"},
        {"an error does not outlive its report",
         {{EngineHealth::Unhealthy, "m1", "first"}, {EngineHealth::Starting, "m2", std::nullopt}},
         R"({"role":"chat","health":"starting","model":"m2"})"},
        {"a new model replaces the old",
         {{EngineHealth::Ready, "m1", std::nullopt}, {EngineHealth::Unhealthy, "m2", "x"}},
         R"({"role":"chat","health":"unhealthy","model":"m2","error":"x"})"},
    };
    for (const FoldCase& c : cases) {
        // A new snapshot for each case, so no model or error carries over from the case before.
        ls::EngineSnapshot snapshot;
        for (const Report& r : c.reports) {
            // Each result is the input of the next step. In the case about a stop, ready sets m1,
            // stopped clears it, and starting without a model finds nothing to keep, so the
            // payload ends with just the role and the health.
            snapshot = ls::next_snapshot(snapshot, r.health, r.model, r.error);
        }
        // Comparing text tells a key that is left out from one written as null.
        EXPECT_EQ(ls::status_payload(snapshot).dump(), c.payload) << c.name;
    }
}

}  // namespace
}  // namespace tavvel_test
