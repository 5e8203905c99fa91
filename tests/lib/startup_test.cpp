// The setup sequence and the tool that drives one command through it.

#include <gtest/gtest.h>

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
