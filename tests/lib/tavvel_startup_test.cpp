// The tavvel registry in the setup sequence: registered with the built-ins written and the
// user's files read, and a tavvels folder that cannot be made stops start-up.

#include <gtest/gtest.h>

#include <filesystem>

#include "lib/setup.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "tavvels/registry.hpp"
#include "util/log.hpp"

using namespace tavvel_lib;

namespace {

TEST(TavvelStartup, SetupRegistersTheRegistryWithBuiltinsAndUserFiles) {
    tavvel_test::TempDir dir;
    shell::HeadlessApp h(shell::Folders::under(dir.path()), tavvel_test::program_dispatch());
    tavvel_test::write_file(h.app().folders().app_data / "tavvels" / "mine.yaml",
                            "id: mine\nname: Mine\ntemplate: Do {{content}}\n");
    log::Capture logs;
    ASSERT_TRUE(setup(h.app()));
    auto reg = h.app().try_state<tavvels::registry::TavvelRegistry>();
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg->count(), 18u);
    EXPECT_TRUE(reg->get("mine"));
    EXPECT_TRUE(std::filesystem::exists(h.app().folders().app_data / "tavvels" / "summarize.yaml"));
    EXPECT_TRUE(logs.contains("INFO Loaded 18 tavvels"));
}

TEST(TavvelStartup, ATavvelsFolderThatCannotBeMadeStopsStartUp) {
    tavvel_test::TempDir dir;
    shell::HeadlessApp h(shell::Folders::under(dir.path()), tavvel_test::program_dispatch());
    tavvel_test::write_file(h.app().folders().app_data / "tavvels", "a file in the way");
    auto st = setup(h.app());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "Failed to initialize tavvels registry: Failed to create tavvels directory");
    EXPECT_EQ(h.app().try_state<tavvels::registry::TavvelRegistry>(), nullptr);
}

// The prompt registry hands its output-language directive to the tavvel registry at start-up,
// so every tavvel run is told which language to write in.
TEST(TavvelStartup, SetupHandsTheLanguageDirectiveToTheRegistry) {
    tavvel_test::TempDir dir;
    shell::HeadlessApp h(shell::Folders::under(dir.path()), tavvel_test::program_dispatch());
    ASSERT_TRUE(setup(h.app()));
    auto reg = h.app().try_state<tavvels::registry::TavvelRegistry>();
    ASSERT_NE(reg, nullptr);
    tavvels::types::ExecutionContext context;
    context.content = "Some text.";
    auto rendered = reg->render("summarize", context);
    ASSERT_TRUE(rendered) << rendered.error().full_message();
    ASSERT_TRUE(rendered->system.has_value());
    EXPECT_NE(rendered->system->find("write your entire output in the same language as the "
                                     "provided content"),
              std::string::npos)
        << *rendered->system;
}

}  // namespace
