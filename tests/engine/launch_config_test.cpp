// The launch configuration: argument lists, the context window from its setting and the
// model, the runtime device from the settings table, and the cache budget.

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/settings_table.hpp"
#include "engine/launch_config.hpp"
#include "support/database_support.hpp"
#include "util/log.hpp"

namespace tavvel_test {
namespace {

namespace engine = tavvel_lib::engine;
using engine::runtime_device::RuntimeDevice;
using Strings = std::vector<std::string>;

// Pins what the two local servers are started with, from pure functions fed with tables and from a
// settings database. The first tests compare complete argument lists and thread counts. The
// context tests follow the window from the setting's text through the model's own maximum to the
// clamped number, and the cache budget is worked out from memory figures. The LaunchSettings tests
// read the runtime device and the context setting from a fresh database per test, including values
// that cannot be understood and a table that is gone, where the defaults must come back.
TEST(LaunchArgs, ChatAndEmbeddingArgumentLists) {
    const std::map<std::string, std::string> formats = {{"gpt-oss", "auto"}};
    EXPECT_EQ(engine::llama_server::chat_args("/m/a b/q4.gguf", 16384, 2048, RuntimeDevice::cpu(),
                                              "gpt-oss", formats, 6),
              (Strings{"-m",
                       "/m/a b/q4.gguf",
                       "-c",
                       "16384",
                       "-ngl",
                       "99",
                       "--flash-attn",
                       "on",
                       "--jinja",
                       "--no-webui",
                       "--cache-ram",
                       "2048",
                       "--ctx-checkpoints",
                       "8",
                       "--threads",
                       "6",
                       "--threads-batch",
                       "6",
                       "--reasoning-format",
                       "auto"}));
    // Not listed, listed in another case, or no architecture: no reasoning format.
    for (std::optional<std::string_view> arch :
         {std::optional<std::string_view>("llama"), std::optional<std::string_view>("GPT-OSS"),
          std::optional<std::string_view>()}) {
        const Strings args = engine::llama_server::chat_args(
            "/m.gguf", 4096, 256, RuntimeDevice::automatic(), arch, formats, 1);
        // The full list above has 20 entries. Without the format flag and its value 18 remain, and
        // the last is then the batch thread count.
        EXPECT_EQ(args.size(), 18u);
        EXPECT_EQ(args.back(), "1");
    }
    // A path that is not UTF-8 is written with replacement characters.
    EXPECT_EQ(engine::llama_server::chat_args("/m/\xFF.gguf", 4096, 256, RuntimeDevice::cpu(),
                                              std::nullopt, {}, 1)[1],
              "/m/\xEF\xBF\xBD.gguf");

    // Context, batch and micro-batch are the same 8192, and the pooling name is passed on as
    // given. A pinned device changes nothing in the list.
    EXPECT_EQ(engine::embedding_server::embed_args("/e/nomic.gguf", "cls",
                                                   RuntimeDevice::device("metal", "M2", "0"), 3),
              (Strings{"-m", "/e/nomic.gguf", "--embeddings", "--pooling", "cls", "-c", "8192",
                       "-ngl", "99", "--batch-size", "8192", "--ubatch-size", "8192", "--parallel",
                       "1", "--cache-ram", "0", "--threads", "3"}));
    // The three kinds of device give the same offload arguments, so the choice of device does not
    // yet reach the command line.
    for (const RuntimeDevice& d :
         {RuntimeDevice::cpu(), RuntimeDevice::automatic(), RuntimeDevice::device("a", "b", "c")}) {
        EXPECT_EQ(engine::runtime_device::offload_args(d), (Strings{"-ngl", "99"}));
    }
}

// The embedding server takes half the usable CPUs, at least one, at most eight; the chat
// server all but one, at least one, at most sixteen.
TEST(LaunchThreads, EachServerTakesItsShareOfTheCpusWithinItsBounds) {
    struct Case {
        uint32_t cpus, embed, chat;
    };
    // Halves round down, so 15 CPUs give 7 and 3 give 1. The caps set in at 16 CPUs for embedding
    // and at 17 for chat. Zero CPUs must still give one thread: 0 - 1 in unsigned arithmetic would
    // wrap round and end at the cap of 16.
    const Case cases[] = {{0, 1, 1}, {1, 1, 1},   {2, 1, 1},   {3, 1, 2},   {4, 2, 3},
                          {8, 4, 7}, {15, 7, 14}, {16, 8, 15}, {17, 8, 16}, {64, 8, 16}};
    for (const auto& c : cases) {
        EXPECT_EQ(engine::tuning::embed_threads(c.cpus), c.embed) << c.cpus;
        EXPECT_EQ(engine::tuning::chat_threads(c.cpus), c.chat) << c.cpus;
    }
    // Depends on the machine that runs the test, so just the lower bound can be checked.
    EXPECT_GE(engine::tuning::usable_cpus(), 1u);
}

TEST(LaunchContext, SpawnContextFromTheSettingAndTheModel) {
    using engine::tuning::resolve_spawn_ctx;
    struct Case {
        std::string setting;
        std::optional<uint32_t> model_max;
        std::optional<float> params;
        uint32_t expected;
        bool warns;
    };
    // A manual number is clamped between 4096 and the model's maximum, or 49152 if that is
    // unknown, with a warning when it changes. Text that is not a 32-bit number gives 8192
    // silently: 4294967295 still parses and is clamped, 4294967296 does not. Automatic goes by
    // parameter count, 16384 up to 35, 32768 at 36 and 49152 at 120, with an unknown count treated
    // as small. It is then cut to the model's maximum, without a warning and without the floor.
    const Case cases[] = {
        {"12000", 32768, 9.0f, 12000, false},
        {"2000", 32768, 9.0f, 4096, true},
        {"100000", 32768, 9.0f, 32768, true},
        {"abc", 32768, 9.0f, 8192, false},
        {"", 32768, 9.0f, 8192, false},
        {" 12000", 32768, 9.0f, 8192, false},
        {"-5000", 32768, 9.0f, 8192, false},
        {"+12000", 32768, 9.0f, 12000, false},
        {"4294967295", std::nullopt, std::nullopt, 49152, true},
        {"4294967296", std::nullopt, std::nullopt, 8192, false},
        {"Auto", 32768, 9.0f, 8192, false},  // only "auto" exactly is automatic
        {"auto", 262144, 9.0f, 16384, false},
        {"auto", 262144, 35.0f, 16384, false},
        {"auto", 262144, 36.0f, 32768, false},
        {"auto", 262144, 120.0f, 49152, false},
        {"auto", std::nullopt, std::nullopt, 16384, false},
        {"auto", 8192, 120.0f, 8192, false},
        {"auto", 2048, 9.0f, 2048, false},
        {"12000", 2048, 9.0f, 2048, true},  // a ceiling under the floor wins
        {"auto", std::nullopt, 200.0f, 49152, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("setting \"" + c.setting + "\"");
        // A new capture for each case, so a warning from an earlier row cannot satisfy this one.
        tavvel_lib::log::Capture log;
        EXPECT_EQ(resolve_spawn_ctx(c.setting, c.model_max, c.params), c.expected);
        EXPECT_EQ(log.contains("WARN [llama] Manual context_window="), c.warns);
    }
    tavvel_lib::log::Capture log;
    EXPECT_EQ(resolve_spawn_ctx("2000", 32768, std::nullopt), 4096u);
    EXPECT_TRUE(log.contains(
        "WARN [llama] Manual context_window=2000 clamped to 4096 (floor=4096, ceiling=32768)"));
}

TEST(LaunchContext, ModelMaximumFromTheCatalogueAndTheHeader) {
    using engine::llama_server::resolve_model_max_ctx;
    tavvel_lib::engine::gguf_meta::GgufMetadata header;
    header.architecture = "llama";
    tavvel_lib::log::Capture log;
    // Without a header the catalogue's figure stands, and a debug line says so.
    EXPECT_EQ(resolve_model_max_ctx("m", 8192, std::nullopt), 8192u);
    EXPECT_TRUE(
        log.contains("DEBUG [chat-engine] no readable GGUF header for 'm' \xE2\x80\x94 using "
                     "catalogue context_length 8192"));
    EXPECT_EQ(resolve_model_max_ctx("m", 8192, header), 8192u);  // no trained length
    // The header can lower the catalogue's figure but not raise it: 4096 against 8192 gives 4096,
    // with a warning.
    header.context_length = 4096;
    EXPECT_EQ(resolve_model_max_ctx("m", 8192, header), 4096u);
    EXPECT_TRUE(
        log.contains("WARN [chat-engine] 'm' catalogue context_length 8192 exceeds GGUF "
                     "n_ctx_train 4096 \xE2\x80\x94 clamping model max to 4096"));
    // None of these may change the result: zero is no usable length, 8192 is equal and 65536 is
    // larger. 2^32 guards against narrowing, since cut to 32 bits it would become 0.
    for (uint64_t n : {uint64_t{0}, uint64_t{8192}, uint64_t{65536}, uint64_t{1} << 32}) {
        header.context_length = n;
        EXPECT_EQ(resolve_model_max_ctx("m", 8192, header), 8192u) << n;
    }
}

// In GiB, the second figure plus 2 is taken from the first, then a reserve of 30 percent of the
// first but at least 4. Half of the rest is turned into MiB, rounded down and held between 256 and
// 6144. For 16 and 6 that is 1.6 x 1024 = 1638.4, so 1638. For 8 and 6 the rest is negative and
// the floor applies.
TEST(LaunchContext, CacheBudget) {
    using engine::tuning::cache_budget_mib;
    EXPECT_EQ(cache_budget_mib(64.0f, 10.0f), 6144u);  // (64-12-19.2)/2 = 16.4, capped
    EXPECT_EQ(cache_budget_mib(16.0f, 6.0f), 1638u);   // (16-8-4.8)/2 = 1.6
    EXPECT_EQ(cache_budget_mib(8.0f, 6.0f), 256u);     // below the floor
    EXPECT_EQ(cache_budget_mib(24.0f, 8.5f), 3225u);   // (24-10.5-7.2)/2 = 3.15
    EXPECT_EQ(cache_budget_mib(10.0f, 1.0f), 1536u);   // (10-3-4)/2 = 1.5: the 4 GiB floor
    // Not a number has to end at the floor; converting it to an integer directly would be
    // undefined.
    EXPECT_EQ(cache_budget_mib(std::numeric_limits<float>::quiet_NaN(), 1.0f), 256u);
}

// Opens a new database for each test, so one test's rows do not reach the next. dir_ is declared
// before db_, so the fixture lets go of the database before the folder is removed.
class LaunchSettings : public ::testing::Test {
  protected:
    void SetUp() override { db_ = db::open_database(dir_ / "tavvel.db"); }
    void set(const std::string& key, const std::string& value) {
        ASSERT_TRUE(db_->with_conn([&](const tavvel_lib::database::Connection& c) {
            return tavvel_lib::database::upsert_setting(c, key, value);
        }));
    }
    TempDir dir_{"tavvel-launch"};
    std::shared_ptr<tavvel_lib::database::Database> db_;
};

TEST_F(LaunchSettings, RuntimeDevice) {
    using engine::runtime_device::read_runtime_device;
    EXPECT_EQ(read_runtime_device(*db_), RuntimeDevice::cpu());  // no row
    struct Case {
        std::string stored;
        RuntimeDevice expected;
        const char* log;  // a line that must be logged, or nullptr for none of the two
    };
    // A bare word is trimmed and matched in any case, and an empty value counts as cpu. The JSON
    // forms are strict: bare AUTO is accepted while "AUTO" in quotes is an unknown variant. A
    // device needs its three fields as strings. What cannot be read becomes cpu with a warning
    // that names the reason, while a well-formed device is returned as stored, with a note that it
    // runs as Auto.
    const Case cases[] = {
        {"AUTO", RuntimeDevice::automatic(), nullptr},
        {"  Auto \n", RuntimeDevice::automatic(), nullptr},
        {"", RuntimeDevice::cpu(), nullptr},
        {"cPu", RuntimeDevice::cpu(), nullptr},
        {R"("auto")", RuntimeDevice::automatic(), nullptr},
        {R"("cpu")", RuntimeDevice::cpu(), nullptr},
        {R"({"device":{"backend":"metal","name":"Apple M2","id":"0"}})",
         RuntimeDevice::device("metal", "Apple M2", "0"),
         "INFO [engine] local_runtime_device pins metal/Apple M2 (0); device pinning arrives with "
         "runtime cards, running as Auto"},
        {"gpu", RuntimeDevice::cpu(), "WARN [engine] unrecognised local_runtime_device setting ("},
        {R"("gpu")", RuntimeDevice::cpu(),
         "WARN [engine] unrecognised local_runtime_device setting (unknown variant `gpu`, "
         "expected one of `cpu`, `auto`, `device`); using Cpu"},
        {R"({"device":{"backend":"metal","name":"M2"}})", RuntimeDevice::cpu(),
         "WARN [engine] unrecognised local_runtime_device setting (missing field `id`); using Cpu"},
        {R"({"device":{"backend":"metal","name":"M2","id":0}})", RuntimeDevice::cpu(),
         "unrecognised local_runtime_device setting (invalid type: integer `0`, expected a string"},
        {R"({"cpu":null,"auto":null})", RuntimeDevice::cpu(), "unrecognised local_runtime_device"},
        {R"("AUTO")", RuntimeDevice::cpu(), "unknown variant `AUTO`"},
        {"[1]", RuntimeDevice::cpu(), "unrecognised local_runtime_device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        set("local_runtime_device", c.stored);
        tavvel_lib::log::Capture log;
        // Compared as text, so that a mismatch prints both devices in readable form.
        EXPECT_EQ(engine::runtime_device::debug_text(read_runtime_device(*db_)),
                  engine::runtime_device::debug_text(c.expected));
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << ::testing::PrintToString(log.lines());
        } else {
            // Neither the warning nor the pinning note may appear for a value that was understood.
            EXPECT_FALSE(log.contains("local_runtime_device"));
        }
    }
}

TEST_F(LaunchSettings, ContextSetting) {
    using engine::llama_server::read_context_setting;
    // An empty table means automatic.
    EXPECT_EQ(read_context_setting(*db_), "auto");
    set("local_context_window_value", "12000");
    // The stored number counts only when the mode is exactly "manual"; with no mode row, or with
    // "Manual", it is ignored.
    EXPECT_EQ(read_context_setting(*db_), "auto");  // no mode row
    set("local_context_window_mode", "Manual");
    EXPECT_EQ(read_context_setting(*db_), "auto");
    set("local_context_window_mode", "manual");
    EXPECT_EQ(read_context_setting(*db_), "12000");
    set("local_context_window_value", " 12000 ");
    // The blanks are handed on as stored. The step that works out the window does not trim either,
    // so a leading blank ends in its 8192 fallback.
    EXPECT_EQ(read_context_setting(*db_), " 12000 ");  // not trimmed
    set("local_context_window_mode", "auto");
    // The number is still in its row, but the mode decides.
    EXPECT_EQ(read_context_setting(*db_), "auto");
}

TEST_F(LaunchSettings, AnUnreadableTableGivesTheDefaults) {
    set("local_runtime_device", "auto");
    set("local_context_window_mode", "manual");
    set("local_context_window_value", "12000");
    // The three rows stored above all differ from the defaults, so the defaults below can come
    // only from the failed read.
    ASSERT_TRUE(db_->with_conn([](const tavvel_lib::database::Connection& c) {
        return c.execute_batch("DROP TABLE settings");
    }));
    // Makes sure that the lookup really fails, which is a different path from a row that is merely
    // absent.
    ASSERT_FALSE(db_->get_setting_opt("local_runtime_device"));
    EXPECT_EQ(engine::runtime_device::read_runtime_device(*db_), RuntimeDevice::cpu());
    EXPECT_EQ(engine::llama_server::read_context_setting(*db_), "auto");
}

TEST(LaunchDevice, StoredFormRoundTrips) {
    using namespace engine::runtime_device;
    // The quotes inside the device name have to be escaped on the way out and restored on the way
    // in.
    for (const RuntimeDevice& d : {RuntimeDevice::cpu(), RuntimeDevice::automatic(),
                                   RuntimeDevice::device("cuda", "RTX \"4090\"", "GPU-1")}) {
        auto back = from_json(to_json(d));
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, d);
    }
    // The keys stand in a fixed order, backend, name, id, which keeps the stored text the same for
    // the same device.
    EXPECT_EQ(to_json(RuntimeDevice::device("b", "n", "i")).dump(),
              R"({"device":{"backend":"b","name":"n","id":"i"}})");
    EXPECT_EQ(debug_text(RuntimeDevice::device("b", "n", "i")),
              R"(Device { backend: "b", name: "n", id: "i" })");
}

}  // namespace
}  // namespace tavvel_test
