// The start-up steps that prepare the data folder and the configuration handle.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The id of a process that has ended and been reaped.
pid_t ended_process() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

TEST_F(PrepareAppData, RemovesTemporaryFilesOfEndedProcessesOnly) {
    const std::string dead = std::to_string(ended_process());
    const std::string mine = std::to_string(::getpid());
    struct Case {
        std::string name;
        bool removed;
    };
    const std::vector<Case> files = {
        {"settings.yaml." + dead + ".0.tmp", true},
        {"settings.yaml." + dead + ".17.tmp", true},
        {"settings.yaml." + mine + ".0.tmp", false},  // this process may be saving
        {"settings.yaml.1.0.tmp", false},             // process 1 is alive
        {"settings.yaml." + dead + ".0.tmp.keep", false},
        {"settings.yaml." + dead + ".x.tmp", false},
        {"settings.yaml." + dead + ".tmp", false},
        {"settings.yaml.0" + dead + ".0.tmp", false},
        {"settings.yaml." + dead + ".00.tmp", false},
        {"settings.yaml.0.0.tmp", false},
        {"settings.yaml.99999999999.0.tmp", false},
        {"other.yaml." + dead + ".0.tmp", false},
        {"settings.yaml.backup", false},
    };
    for (const auto& f : files) write_file(data_ / f.name, "roots: []\n");
    // Only regular files: a folder or a link of that name is not a save's.
    fs::create_directory(data_ / ("settings.yaml." + dead + ".1.tmp"));
    fs::create_symlink(data_ / "settings.yaml.backup",
                       data_ / ("settings.yaml." + dead + ".2.tmp"));

    log::Capture logs;
    ASSERT_TRUE(prepare_app_data(data_));
    for (const auto& f : files) {
        EXPECT_EQ(fs::exists(data_ / f.name), !f.removed) << f.name;
    }
    EXPECT_TRUE(fs::is_directory(data_ / ("settings.yaml." + dead + ".1.tmp")));
    EXPECT_TRUE(fs::is_symlink(data_ / ("settings.yaml." + dead + ".2.tmp")));
    EXPECT_EQ(read_file(data_ / "settings.yaml.backup"), "roots: []\n");
    EXPECT_TRUE(logs.contains("Removed \"" +
                              (data_ / ("settings.yaml." + dead + ".0.tmp")).string() +
                              "\", left by an ended process " + dead));
}

TEST_F(PrepareAppData, OneProcessAtATimeHoldsTheFolder) {
    const std::string stale = "settings.yaml." + std::to_string(ended_process()) + ".0.tmp";
    {
        auto first = prepare_app_data(data_);
        ASSERT_TRUE(first) << first.error().message();
        ASSERT_TRUE(first->instance_lock);
        EXPECT_TRUE(fs::is_regular_file(data_ / ".instance.lock"));

        // The lock belongs to an open file, not to the process: a second holder in this
        // same process is refused as another process would be, before it changes anything
        // in the folder.
        write_file(data_ / stale, "x");
        auto second = prepare_app_data(data_);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().message(),
                  "Another instance of Tavvel is already running on the data folder \"" +
                      data_.string() + "\".");
        EXPECT_TRUE(fs::exists(data_ / stale));
    }
    // Released with its holder.
    auto third = prepare_app_data(data_);
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_FALSE(fs::exists(data_ / stale));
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
