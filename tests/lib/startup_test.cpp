// The setup sequence and the tool that drives one command through it.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>

#include "lib/setup.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

using namespace tavvel_lib;

namespace {

TEST(StartupTest, SetupCreatesTheDataFolderAndLogsWhereItIs) {
    tavvel_test::TempDir dir;
    shell::HeadlessApp h(shell::Folders::under(dir.path()), tavvel_test::program_dispatch());
    log::Capture capture;
    ASSERT_TRUE(setup(h.app()));
    EXPECT_TRUE(std::filesystem::is_directory(h.app().folders().app_data));
    EXPECT_TRUE(capture.contains("App data at \"" + h.app().folders().app_data.string() + "\""));
    EXPECT_TRUE(capture.contains("Distribution channel: Direct"));
}

TEST(StartupTest, AnUncreatableDataFolderStopsStartUp) {
    tavvel_test::TempDir dir;
    // A file where the data folder's parent should be.
    tavvel_test::write_file(dir / "data", "not a folder");
    shell::HeadlessApp h(shell::Folders::under(dir.path()), tavvel_test::program_dispatch());
    auto st = setup(h.app());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind("Failed to create app_data directory: ", 0), 0u)
        << st.error().message();
}

TEST(InvokeToolTest, PrintsErrorsOnStandardErrorWithStatusOne) {
    tavvel_test::TempDir dir;
    auto r = tavvel_test::run_process(tavvel_test::bin_path("tavvel-invoke"),
                                      {"--data-dir", dir.path().string(), "Chat", "{}"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Command Chat not found\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "data/com.tavvel.app"));
}

TEST(InvokeToolTest, RefusesBadUsageAndBadJson) {
    tavvel_test::TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    const Case cases[] = {
        {{}, 2},
        {{"get_setting"}, 2},
        {{"--data-dir", dir.path().string()}, 2},
        {{"--data-dir", dir.path().string(), "get_setting", "{\"key\":"}, 2},
        {{"--data-dir", dir.path().string(), "get_setting", "{\"a\":1,\"a\":2}"}, 2},
    };
    for (const auto& c : cases) {
        auto r = tavvel_test::run_process(tavvel_test::bin_path("tavvel-invoke"), c.args);
        EXPECT_EQ(r.exit_code, c.code) << r.err;
        EXPECT_FALSE(r.err.empty());
    }
}

TEST(InvokeToolTest, RefusesArgumentsNestedTooDeeplyWithoutCrashing) {
    tavvel_test::TempDir dir;
    // `key` is read; `extra` is ignored by the command but still has to be read as JSON.
    auto with_extra = [](int depth) {
        return R"({"key":"k","extra":)" + std::string(depth - 1, '[') +
               std::string(depth - 1, ']') + "}";
    };
    const struct {
        const char* name;
        std::string args;
        int code;
        std::string out;
        std::string err;
    } cases[] = {
        {"128 levels", with_extra(128), 0, "null\n", ""},
        {"129 levels", with_extra(129), 2, "",
         "The arguments are not valid JSON: recursion limit exceeded at line 1 column 147\n"},
        {"60,000 levels", with_extra(60000), 2, "",
         "The arguments are not valid JSON: recursion limit exceeded at line 1 column 147\n"},
        {"brackets inside a string", R"({"key":")" + std::string(60000, '[') + R"("})", 0, "null\n",
         ""},
    };
    for (const auto& c : cases) {
        auto r =
            tavvel_test::run_process(tavvel_test::bin_path("tavvel-invoke"),
                                     {"--data-dir", dir.path().string(), "get_setting", c.args});
        EXPECT_EQ(r.exit_code, c.code) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
}

}  // namespace

namespace {

TEST(InvokeToolTest, SettingsSurviveFromOneStartToTheNext) {
    tavvel_test::TempDir dir;
    auto invoke = [&](const std::string& cmd, const std::string& args) {
        return tavvel_test::run_process(tavvel_test::bin_path("tavvel-invoke"),
                                        {"--data-dir", dir.path().string(), cmd, args});
    };
    auto before = invoke("get_setting", R"({"key":"user_instructions"})");
    ASSERT_EQ(before.exit_code, 0) << before.err;
    EXPECT_EQ(before.out, "null\n");
    auto set =
        invoke("set_setting", R"({"key":"user_instructions","value":"Be brief; cite 'sources'."})");
    ASSERT_EQ(set.exit_code, 0) << set.err;
    auto after = invoke("get_setting", R"({"key":"user_instructions"})");
    ASSERT_EQ(after.exit_code, 0) << after.err;
    EXPECT_EQ(after.out, "\"Be brief; cite 'sources'.\"\n");
    EXPECT_TRUE(std::filesystem::exists(dir / "data/com.tavvel.app/tavvel.db"));
}

}  // namespace

namespace {

// The program itself, started without a display and with its folders under `root`.
tavvel_test::BackgroundProcess start_headless(const std::filesystem::path& root) {
    return tavvel_test::start_headless_program(root.string());
}

constexpr std::chrono::seconds kBound{60};

TEST(SingleInstance, ASecondHeadlessStartStopsWhileOneRuns) {
    tavvel_test::TempDir dir;
    const std::string folder = (dir / "data/com.tavvel.app").string();
    const std::string refusal =
        "Another instance of Tavvel is already running on the data folder \"" + folder + "\".";
    auto invoke = [&] {
        return tavvel_test::run_process(
            tavvel_test::bin_path("tavvel-invoke"),
            {"--data-dir", dir.path().string(), "get_setting", R"({"key":"user_instructions"})"});
    };

    auto first = start_headless(dir.path());
    ASSERT_TRUE(first.started()) << first.output();
    ASSERT_TRUE(first.wait_for_output("Start-up complete", kBound)) << first.output();

    auto second = start_headless(dir.path()).finish(kBound);
    EXPECT_NE(second.exit_code, 0);
    EXPECT_NE(second.out.find(refusal), std::string::npos) << second.out;
    // It stopped before its own database step.
    EXPECT_EQ(second.out.find("Database initialized"), std::string::npos) << second.out;

    // The command tool starts the same setup, so it waits its turn too.
    auto busy = invoke();
    EXPECT_EQ(busy.exit_code, 1);
    EXPECT_NE(busy.err.find(refusal), std::string::npos) << busy.err;

    first.signal(SIGTERM);
    auto ended = first.finish(kBound);
    EXPECT_EQ(ended.exit_code, 0) << ended.out;
    EXPECT_EQ(ended.out.find(refusal), std::string::npos);

    // Once it has ended, both start again.
    auto free = invoke();
    EXPECT_EQ(free.exit_code, 0) << free.err;
    EXPECT_EQ(free.out, "null\n");
    auto next = start_headless(dir.path());
    EXPECT_TRUE(next.wait_for_output("Start-up complete", kBound)) << next.output();
    next.signal(SIGTERM);
    auto next_end = next.finish(kBound);
    EXPECT_EQ(next_end.exit_code, 0) << next_end.out;
}

}  // namespace
