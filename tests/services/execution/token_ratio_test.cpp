// The token ratio against the fake inference server: the request it sends, the sample cut at
// a character boundary, every failure giving the fallback with its warning, and the request
// count back at zero on every path.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "database/database.hpp"
#include "engine/chat_engine.hpp"
#include "engine/compat.hpp"
#include "engine/installed.hpp"
#include "services/execution/token_ratio.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/fake_engine.hpp"
#include "support/installed_models.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace {

using namespace tavvel_lib;
namespace fs = std::filesystem;
namespace ls = engine::llama_server;
using services::execution::local_token_ratio;
using std::chrono::milliseconds;
using tavvel_test::read_file;
using tavvel_test::write_file;

// Holds a headless app on a temporary folder, with a chat engine whose fake server is steered by
// files in script_. The constructor installs one small model and then registers the engine, so a
// test can call local_token_ratio straight away.
class TokenRatio : public ::testing::Test {
  protected:
    TokenRatio() {
        log::set_quiet(true);
        const fs::path data = app_.app().folders().app_data;
        fs::create_directories(data);
        fs::create_directories(script_);
        auto opened = database::Database::open(data / "tavvel.db");
        EXPECT_TRUE(opened) << opened.error().message();
        db_ = *opened;
        auto record = tavvel_test::sample_record("tiny", "Q4_K_M");
        record.context_length = 4096;
        tavvel_test::install_model(data / "models", record, "not a header", 1 << 20);

        chat_ = std::make_shared<ls::ChatEngineHandle>(
            app_.app(), tavvel_test::fake_chat_engine_options(script_));
        // local_token_ratio is given only the app and the database, so the engine registered here
        // is how a call reaches the one whose in_flight and endpoint the tests read.
        app_.app().manage<ls::ChatEngineHandle>(chat_);
    }
    // The body of a destructor runs before the members are destroyed, so the engine shuts down
    // while the app and its folders still exist.
    ~TokenRatio() override { chat_->shutdown(); }

    // This must stay the first member: script_ and app_ build their paths from it, and as the
    // first one declared it is destroyed last.
    tavvel_test::TempDir tmp_{"tavvel-token-ratio"};
    fs::path script_ = tmp_.path() / "script";
    shell::HeadlessApp app_{shell::Folders::under(tmp_.path() / "app"),
                            tavvel_test::program_dispatch()};
    std::shared_ptr<database::Database> db_;
    std::shared_ptr<ls::ChatEngineHandle> chat_;
};

TEST(TokenRatioSample, CutsAtACharacterBoundary) {
    // One character of three bytes in UTF-8, so a cut counted in bytes can land inside it.
    const std::string euro = "\xe2\x82\xac";
    // With 65,535 letters the character fills bytes 65,536 to 65,538, so a cut at 65,536 would
    // keep one third of it and the sample steps back to 65,535. With 65,533 letters it ends
    // exactly at the limit and stays whole.
    const struct {
        const char* label;
        std::string text;
        std::size_t kept;
    } cases[] = {
        {"short", "abc", 3},
        {"exactly the limit", std::string(65'536, 'a'), 65'536},
        {"a character across the limit", std::string(65'535, 'a') + euro + "tail", 65'535},
        {"a character ending at the limit", std::string(65'533, 'a') + euro + "tail", 65'536},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(services::execution::ratio_sample(c.text).size(), c.kept);
    }
    // ceil(n x 1050 / d), never below 1000.
    EXPECT_EQ(services::execution::ratio_from_count(3, 8), 1575u);
    // The divisor fits one token per four bytes: 8 bytes give d = 2, so 3 tokens give 3 x 1050 / 2
    // = 1575 and 2 tokens give 1050.
    EXPECT_EQ(services::execution::ratio_from_count(2, 8), 1050u);
    EXPECT_EQ(services::execution::ratio_from_count(0, 8), 1000u);
    // No bytes means nothing to divide by, and the answer is the floor.
    EXPECT_EQ(services::execution::ratio_from_count(5, 0), 1000u);
    // Multiplying this count by 1050 would overflow 64 bits; the result stops at the largest
    // uint32_t and does not wrap round.
    EXPECT_EQ(services::execution::ratio_from_count(uint64_t{1} << 62, 4), 4294967295u);
}

TEST_F(TokenRatio, MeasuresOnTheLocalServerAndFallsBackOnEveryFailure) {
    const std::string euro = "\xe2\x82\xac";
    std::string long_text = std::string(65'535, 'a') + euro;
    // The text is 65,538 bytes before this, so resizing adds 4,462 letters after the character and
    // leaves it across the limit.
    long_text.resize(70'000, 'b');
    const struct {
        const char* label;
        std::string sample;
        // An empty string here writes no script file, which leaves the fake server to its normal
        // answer.
        std::string status, reply, delay;
        milliseconds timeout;
        // 1700 is the fallback and comes with a warning. An empty token array is a valid count of
        // zero, so it gives the floor of 1000 and no warning.
        uint32_t ratio;
        std::size_t sent_bytes;
        std::string warning;  // empty: none
    } cases[] = {
        {"counted by the server", "abcdefghijkl", "", "", "", milliseconds(20'000), 1050, 12, ""},
        {"three tokens for eight bytes", "abcdefgh", "", R"({"tokens":[1,2,3]})", "",
         milliseconds(20'000), 1575, 8, ""},
        {"long sample cut before the character", long_text, "", "", "", milliseconds(20'000), 1050,
         65'535, ""},
        {"server error", "abcd", "500", R"({"error":"no"})", "", milliseconds(20'000), 1700, 4,
         "tokenize failed, using fallback"},
        {"not JSON", "abcd", "", "tokens?", "", milliseconds(20'000), 1700, 4,
         "tokenize: bad JSON"},
        {"no tokens", "abcd", "", R"({"count":3})", "", milliseconds(20'000), 1700, 4,
         "tokenize: no tokens array"},
        {"empty tokens", "abcd", "", R"({"tokens":[]})", "", milliseconds(20'000), 1000, 4, ""},
        {"past the time-out", "abcd", "", R"({"tokens":[1]})", "5000", milliseconds(300), 1700, 4,
         "tokenize request failed"},
    };
    // The rows share one engine, and the number in a script file's name picks the request it
    // applies to, so each row must send exactly one request.
    int call = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string n = std::to_string(call++);
        if (!c.status.empty()) write_file(script_ / ("tokenize-status-" + n), c.status);
        if (!c.reply.empty()) write_file(script_ / ("tokenize-reply-" + n), c.reply);
        if (!c.delay.empty()) write_file(script_ / ("tokenize-delay-" + n), c.delay);
        // A new capture for each row keeps one row's warning out of the next row's check.
        log::Capture logs;
        EXPECT_EQ(local_token_ratio(app_.app(), *db_, providers::ProviderType::Local, c.sample,
                                    c.timeout),
                  c.ratio);
        EXPECT_EQ(chat_->in_flight(), 0u);
        // The fake server records the request in the failing rows too, so what was sent is checked
        // whatever came back.
        const auto body =
            util::json::parse_strict(read_file(script_ / ("tokenize-request-" + n + ".json")));
        ASSERT_TRUE(body);
        EXPECT_EQ(body->size(), 1u);
        EXPECT_EQ((*body)["content"].get<std::string>(), c.sample.substr(0, c.sent_bytes));
        // The key belongs to the running server, so it is read after the call that needed the
        // engine.
        const auto endpoint = chat_->endpoint();
        ASSERT_TRUE(endpoint);
        EXPECT_EQ(read_file(script_ / ("tokenize-auth-" + n + ".txt")), "Bearer " + endpoint->key);
        if (c.warning.empty())
            EXPECT_FALSE(logs.contains("[batch] token ratio:"))
                << ::testing::PrintToString(logs.lines());
        else
            EXPECT_TRUE(logs.contains("[batch] token ratio: ") && logs.contains(c.warning))
                << ::testing::PrintToString(logs.lines());
    }
}

TEST_F(TokenRatio, TheCloudAndABlankSampleNeverReachTheEngine) {
    const struct {
        providers::ProviderType provider;
        std::string sample;
    } cases[] = {
        {providers::ProviderType::Cloud, "abcdefgh"},
        {providers::ProviderType::Local, " \n\t "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(local_token_ratio(app_.app(), *db_, c.provider, c.sample), 1000u);
        EXPECT_EQ(chat_->in_flight(), 0u);
    }
    // No endpoint means that the engine was not even started; a blank local sample gives 1000, not
    // the fallback of 1700.
    EXPECT_FALSE(chat_->endpoint());
    EXPECT_FALSE(fs::exists(script_ / "tokenize-request-0.json"));
}

}  // namespace
