// The start-up steps that prepare the data folder and the configuration handle.

#include <gtest/gtest.h>

#include "filesystem/app_data.hpp"
#include "fixture.hpp"
#include "support/special_files.hpp"

namespace {

using namespace tavvel_lib;
using namespace tavvel_lib::filesystem;
using namespace tavvel_test;
namespace fs = std::filesystem;

class PrepareAppData : public ConfigDirTest {};

TEST_F(PrepareAppData, ThemeComesFromAPlainRead) {
    struct Case {
        const char* file;  // nullptr: no settings.yaml
        const char* theme;
    };
    const std::vector<Case> cases = {
        {nullptr, "system"},
        {"editor:\n  theme: dark\n", "dark"},
        {"editor:\n  theme: light\n", "light"},
        {"editor:\n  theme: Dark\n", "system"},
        {"editor: [\n", "system"},
    };
    for (const auto& c : cases) {
        fs::remove_all(data_);
        if (c.file) write_file(data_ / "settings.yaml", c.file);
        log::Capture logs;
        auto prepared = prepare_app_data(data_);
        ASSERT_TRUE(prepared) << prepared.error().message();
        EXPECT_EQ(prepared->theme, c.theme) << (c.file ? c.file : "(none)");
        EXPECT_EQ(prepared->config.app_data(), data_);
        EXPECT_TRUE(logs.contains("INFO App data at \"" + data_.string() + "\""));
        // The plain read neither repairs nor writes.
        if (c.file) {
            EXPECT_EQ(read_file(data_ / "settings.yaml"), c.file);
        } else {
            EXPECT_FALSE(fs::exists(data_ / "settings.yaml"));
        }
    }
}

TEST_F(PrepareAppData, CreatesTheFolderAndReArmsALeftoverBackup) {
    fs::remove_all(data_);
    write_file(data_ / "settings.yaml.backup", "workspaces:\n  roots:\n    - path: /w/a\n");
    auto prepared = prepare_app_data(data_);
    ASSERT_TRUE(prepared);
    auto pending = prepared->config.config_recovery_state();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->error, "settings.yaml could not be read in a previous session");
    EXPECT_EQ(pending->salvageable_roots, 1u);
}

TEST_F(PrepareAppData, PipesInPlaceOfTheSettingsNeverStallTheStart) {
    for (const std::string name : {"settings.yaml", "settings.yaml.backup"}) {
        fs::remove_all(data_);
        fs::create_directories(data_);
        SpecialFile pipe(SpecialKind::NamedPipe, data_ / name);
        ASSERT_TRUE(pipe.made());
        auto prepared = prepare_app_data(data_);
        ASSERT_TRUE(prepared) << name << ": " << prepared.error().message();
        EXPECT_EQ(prepared->theme, "system") << name;
        // The plain read leaves the pipe where it is; a leftover backup is still announced.
        EXPECT_TRUE(is_named_pipe(data_ / name)) << name;
        EXPECT_EQ(prepared->config.config_recovery_state().has_value(),
                  name == "settings.yaml.backup")
            << name;
        // The pipe reads as an unreadable file, not as an empty one.
        EXPECT_EQ(prepared->config.load_user_config().has_value(), name != "settings.yaml") << name;
    }
}

TEST_F(PrepareAppData, FailuresCarryTheStartUpMessages) {
    auto none = prepare_app_data(fs::path());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message().rfind("Failed to get app_data_dir: ", 0), 0u);

    write_file(root_ / "blocker", "x");
    auto blocked = prepare_app_data(root_ / "blocker" / "data");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), "Failed to create app_data directory: Not a directory");
}

}  // namespace
