// The setup opens the window part-way through: after the data folder and the appearance,
// before the database and the services the page's calls need. The page then loads while the
// rest of the setup runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "database/database.hpp"
#include "filesystem/config.hpp"
#include "lib/setup.hpp"
#include "shell/appearance.hpp"
#include "shell/desktop.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

using namespace tavvel_lib;

namespace {

// Notes what the setup had built when it asked for the window.
class RecordingWindow : public shell::EarlyWindow {
  public:
    RecordingWindow(shell::App& app, Status answer) : app_(app), answer_(std::move(answer)) {}
    Status open() override {
        ++opened;
        appearance = app_.try_state<shell::Appearance>() != nullptr;
        log_file = std::filesystem::exists(app_.folders().app_data / "logs" / "tavvel.log");
        database = app_.try_state<database::Database>() != nullptr;
        config = app_.try_state<filesystem::TavvelConfig>() != nullptr;
        return answer_;
    }
    int opened = 0;
    bool appearance = false, log_file = false, database = false, config = false;

  private:
    shell::App& app_;
    Status answer_;
};

TEST(EarlyWindow, OpensOnceAfterTheAppearanceAndBeforeTheDatabase) {
    tavvel_test::TempDir dir;
    shell::HeadlessApp h(shell::Folders::under(dir.path()), tavvel_test::program_dispatch());
    auto window = std::make_shared<RecordingWindow>(h.app(), ok());
    h.app().manage<shell::EarlyWindow>(window);
    ASSERT_TRUE(setup(h.app()));
    EXPECT_EQ(window->opened, 1);
    EXPECT_TRUE(window->appearance);
    EXPECT_TRUE(window->log_file);
    EXPECT_FALSE(window->database);
    EXPECT_FALSE(window->config);
    // The steps after it all ran.
    EXPECT_NE(h.app().try_state<database::Database>(), nullptr);
}

TEST(EarlyWindow, AWindowThatCannotOpenStopsStartUpBeforeTheDatabase) {
    tavvel_test::TempDir dir;
    shell::HeadlessApp h(shell::Folders::under(dir.path()), tavvel_test::program_dispatch());
    auto window =
        std::make_shared<RecordingWindow>(h.app(), fail("the configuration has no `main` window."));
    h.app().manage<shell::EarlyWindow>(window);
    auto st = setup(h.app());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "the configuration has no `main` window.");
    EXPECT_EQ(window->opened, 1);
    EXPECT_EQ(h.app().try_state<database::Database>(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(h.app().folders().app_data / "tavvel.db"));
}

// Steps before the window that stop start-up leave it unopened.
TEST(EarlyWindow, AFailureBeforeItsStepOpensNoWindow) {
    tavvel_test::TempDir dir;
    tavvel_test::write_file(dir / "data", "not a folder");
    shell::HeadlessApp h(shell::Folders::under(dir.path()), tavvel_test::program_dispatch());
    auto window = std::make_shared<RecordingWindow>(h.app(), ok());
    h.app().manage<shell::EarlyWindow>(window);
    ASSERT_FALSE(setup(h.app()));
    EXPECT_EQ(window->opened, 0);
}

}  // namespace
