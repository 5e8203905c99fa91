// The configuration handle: its paths, the data folder, the plain read and the save
// through a temporary file and a rename.

#include <gtest/gtest.h>

#include <unistd.h>
#include <functional>

#include "filesystem/config.hpp"
#include "filesystem/lossy_text.hpp"
#include "filesystem/paths.hpp"
#include "fixture.hpp"

namespace {

using namespace tavvel_lib;
using namespace tavvel_lib::filesystem;
using namespace tavvel_test;
namespace fs = std::filesystem;

std::vector<std::string> temp_files(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.size() > 4 && name.substr(name.size() - 4) == ".tmp") out.push_back(name);
    }
    return out;
}

UserConfig with_root(const std::string& path) {
    UserConfig c;
    c.workspaces.roots.push_back({path, true});
    return c;
}

TEST(TavvelConfigHandle, NewJoinsTheFixedNamesAndTouchesNothing) {
    const fs::path folder = fs::temp_directory_path() / "tavvel-never-created" / "com.tavvel.app";
    TavvelConfig config(folder);
    EXPECT_EQ(config.app_data(), folder);
    EXPECT_EQ(config.db_path(), folder / "tavvel.db");
    EXPECT_EQ(config.config_path(), folder / "settings.yaml");
    EXPECT_EQ(config.backup_path(), folder / "settings.yaml.backup");
    EXPECT_FALSE(config.config_recovery_state());
    EXPECT_FALSE(fs::exists(folder.parent_path()));
}

TEST(TavvelConfigHandle, CopiesShareTheRecoverySlot) {
    TavvelConfig a("/nowhere");
    const TavvelConfig b = a;
    a.set_recovery(ConfigRecoveryInfo{"/nowhere/settings.yaml.backup", "bad", 2});
    ASSERT_TRUE(b.config_recovery_state());
    EXPECT_EQ(b.config_recovery_state()->salvageable_roots, 2u);
    b.set_recovery(std::nullopt);
    EXPECT_FALSE(a.config_recovery_state());
}

TEST(TavvelConfigHandle, RecoveryInfoJsonShape) {
    const Json j = ConfigRecoveryInfo{"/d/settings.yaml.backup", "line 3: bad", 2};
    EXPECT_EQ(
        j.dump(),
        R"({"backup_path":"/d/settings.yaml.backup","error":"line 3: bad","salvageable_roots":2})");
}

class TavvelConfigFiles : public ConfigDirTest {};

TEST_F(TavvelConfigFiles, EnsureAppDataCreatesParentsAndLogs) {
    const fs::path nested = root_ / "x" / "y" / "com.tavvel.app";
    TavvelConfig config(nested);
    log::Capture logs;
    ASSERT_TRUE(config.ensure_app_data());
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_TRUE(logs.contains("INFO Ensured app_data at \"" + nested.string() + "\""));
    EXPECT_TRUE(config.ensure_app_data()) << "an existing folder is success";

    write_file(root_ / "blocker", "a file");
    TavvelConfig blocked(root_ / "blocker" / "data");
    auto r = blocked.ensure_app_data();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Not a directory");
}

TEST_F(TavvelConfigFiles, FirstStartReadsDefaultsAndWritesNothing) {
    auto read = config().load_user_config();
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, UserConfig{});
    EXPECT_FALSE(fs::exists(settings()));
}

TEST_F(TavvelConfigFiles, PlainReadFailsOnBadFilesAndNeverWrites) {
    struct Case {
        std::string bytes;
        std::string error_part;
    };
    const std::vector<Case> cases = {
        {"editor:\n  theme: caf\xe9\n", "stream did not contain valid UTF-8"},
        {"embedding_model: openai\n", "unknown variant `openai`"},
        {"editor:\n\ttheme: dark\n", "line 2"},
    };
    for (const auto& c : cases) {
        write_file(settings(), c.bytes);
        auto read = config().load_user_config();
        ASSERT_FALSE(read) << c.bytes;
        EXPECT_NE(read.error().message().find(c.error_part), std::string::npos)
            << read.error().message();
        EXPECT_EQ(read_file(settings()), c.bytes);
        EXPECT_FALSE(fs::exists(backup()));
        EXPECT_FALSE(config().config_recovery_state());
    }
}

TEST_F(TavvelConfigFiles, SavesUseNumberedTemporaryFilesAndLeaveNoneBehind) {
    const uint64_t first = TavvelConfig::next_save_sequence();
    EXPECT_EQ(config().temp_path_for(first).filename().string(),
              "settings.yaml." + std::to_string(::getpid()) + "." + std::to_string(first) + ".tmp");
    ASSERT_TRUE(config().save_user_config(with_root("/first")));
    ASSERT_TRUE(config().save_user_config(with_root("/second")));
    EXPECT_EQ(TavvelConfig::next_save_sequence(), first + 2);
    EXPECT_TRUE(temp_files(data_).empty());
    EXPECT_EQ(*config().load_user_config(), with_root("/second"));
}

TEST_F(TavvelConfigFiles, FailedWriteLeavesTheFileAlone) {
    ASSERT_TRUE(config().save_user_config(with_root("/kept")));
    const std::string before = read_file(settings());
    // A folder where the next temporary file would go makes its creation fail.
    const fs::path tmp = config().temp_path_for(TavvelConfig::next_save_sequence());
    fs::create_directory(tmp);
    auto r = config().save_user_config(with_root("/lost"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("Failed to write \"" + tmp.string() + "\""),
              std::string::npos)
        << r.error().message();
    EXPECT_EQ(read_file(settings()), before);
    EXPECT_TRUE(fs::is_directory(tmp)) << "a folder the save did not create is not removed";
}

TEST_F(TavvelConfigFiles, WhatStandsAtTheTemporaryNameIsNeverWrittenThrough) {
    const fs::path outside = data_ / "outside.txt";
    write_file(outside, "not the settings");
    // A link planted where the next temporary file goes, and a file an ended process with
    // the same id left there.
    const std::vector<std::function<void(const fs::path&)>> planted = {
        [&](const fs::path& p) { fs::create_symlink(outside, p); },
        [](const fs::path& p) { write_file(p, "left over"); },
    };
    for (std::size_t i = 0; i < planted.size(); ++i) {
        planted[i](config().temp_path_for(TavvelConfig::next_save_sequence()));
        const std::string root = "/saved" + std::to_string(i);
        ASSERT_TRUE(config().save_user_config(with_root(root))) << i;
        EXPECT_EQ(*config().load_user_config(), with_root(root)) << i;
        EXPECT_EQ(read_file(outside), "not the settings") << i;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(settings()))) << i;
    }
    EXPECT_TRUE(temp_files(data_).empty());
}

TEST_F(TavvelConfigFiles, ALinkAtTheSettingsNameIsNeverWrittenThrough) {
    // Settings that read well, kept elsewhere, with a link planted at the settings' name.
    const fs::path outside = data_ / "outside.yaml";
    ASSERT_TRUE(config().save_user_config(with_root("/theirs")));
    fs::rename(settings(), outside);
    const std::string theirs = read_file(outside);
    fs::create_symlink(outside, settings());
    EXPECT_FALSE(config().save_user_config(with_root("/saved")));
    EXPECT_EQ(read_file(outside), theirs);
    EXPECT_TRUE(fs::is_symlink(settings()));
    EXPECT_TRUE(temp_files(data_).empty());
}

TEST_F(TavvelConfigFiles, SaveMovesAnUnreadableFileAsideFirst) {
    struct Case {
        std::string bytes;
        std::string error_part;
    };
    const std::vector<Case> cases = {
        {"workspaces:\n  roots:\n    - path: /w/only\n\tbroken: [\n", "line"},
        {std::string("workspaces:\n  roots:\n    - path: /w/only\n# \xff\xfe\n"), "valid UTF-8"},
        // A NUL once ended the text early: the file read as valid, and the save lost every
        // root after it.
        {std::string("editor:\n  theme: da\0rk\nworkspaces:\n  roots:\n    - path: /w/only\n", 57),
         "the control character U+0000 is not allowed in YAML at line 2 column 12"},
    };
    for (const auto& c : cases) {
        fs::remove(backup());
        config().set_recovery(std::nullopt);
        write_file(settings(), c.bytes);
        ASSERT_TRUE(config().save_user_config(with_root("/new")));
        EXPECT_EQ(read_file(backup()), c.bytes) << "the unreadable file must survive the save";
        EXPECT_EQ(*config().load_user_config(), with_root("/new"));
        auto pending = config().config_recovery_state();
        ASSERT_TRUE(pending);
        EXPECT_EQ(pending->backup_path, paths::norm(backup()));
        EXPECT_EQ(pending->salvageable_roots, 1u);
        EXPECT_NE(pending->error.find(c.error_part), std::string::npos) << pending->error;
    }
}

TEST_F(TavvelConfigFiles, SavesKeepTheTextOfValuesTheyDoNotChange) {
    UserConfig c = with_root("~/Notes");
    c.workspaces.roots.push_back({"/w/b", false});
    // The program's own layout, with values written the way a person might write them.
    std::string by_hand = *serialize_user_config(c);
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"theme: system", "theme: 'dark'"},
          {"font_size: 16", "font_size: 0x10"},
          {"recent_limit: 5", "recent_limit: 05"},
          {"path: ~/Notes", "path: \"~/Notes\""},
          {"      - summarize\n      - plain", "      - &s summarize\n      - plain"},
          {"      - summarize\n      - risk", "      - *s\n      - risk"}}) {
        const auto at = by_hand.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        by_hand.replace(at, from.size(), to);
    }
    write_file(settings(), by_hand);
    ASSERT_TRUE(config().update_user_config([](UserConfig& u) -> Status {
        u.editor.code_word_wrap = true;
        u.workspaces.roots[1].indexing = true;
        return ok();
    }));
    std::string expected = by_hand;
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"code_word_wrap: false", "code_word_wrap: true"},
          {"path: /w/b\n      indexing: false", "path: /w/b\n      indexing: true"}}) {
        expected.replace(expected.find(from), from.size(), to);
    }
    EXPECT_EQ(read_file(settings()), expected);
    EXPECT_EQ(config().load_user_config()->editor.font_size, 16u);
}

TEST_F(TavvelConfigFiles, SaveRefusesWhenTheUnreadableFileCannotBeMoved) {
    const std::string broken = "editor: [\n";
    const TavvelConfig crowded(crowded_data_folder());
    write_file(crowded.config_path(), broken);
    auto r = crowded.save_user_config(UserConfig{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("Failed to move ", 0), 0u) << r.error().message();
    EXPECT_EQ(read_file(crowded.config_path()), broken);
    EXPECT_TRUE(temp_files(crowded.app_data()).empty());
    EXPECT_FALSE(crowded.config_recovery_state());
}

TEST_F(TavvelConfigFiles, UpdateSavesOnlyWhenTheChangeSucceeds) {
    ASSERT_TRUE(config().save_user_config(with_root("/a")));
    auto added = config().update_user_config([](UserConfig& c) -> Result<size_t> {
        c.workspaces.roots.push_back({"/b", false});
        return c.workspaces.roots.size();
    });
    ASSERT_TRUE(added);
    EXPECT_EQ(*added, 2u);
    EXPECT_EQ(config().load_user_config()->workspaces.roots.size(), 2u);

    const std::string before = read_file(settings());
    auto refused = config().update_user_config([](UserConfig& c) -> Status {
        c.workspaces.roots.clear();
        return fail("Root not found: /c");
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Root not found: /c");
    EXPECT_EQ(read_file(settings()), before);
}

}  // namespace
