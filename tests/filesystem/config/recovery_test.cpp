// Recovery from a broken settings.yaml: the recovering read on real broken files, the
// salvage, start-up re-arming, restore, dismissal and parking.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "filesystem/config.hpp"
#include "filesystem/lossy_text.hpp"
#include "filesystem/paths.hpp"
#include "fixture.hpp"
#include "support/special_files.hpp"
#include "util/file_read.hpp"

namespace {

using namespace tavvel_lib;
using namespace tavvel_lib::filesystem;
using namespace tavvel_test;
namespace fs = std::filesystem;

using Keys = std::vector<std::string>;

// A file as the program writes it, with three roots.
std::string written_file() {
    UserConfig c;
    c.embeddings_enabled = false;
    c.editor.theme = "dark";
    c.workspaces.roots = {{"/w/a", true}, {"/w/b", false}, {"/w/c", true}};
    return *serialize_user_config(c);
}

const char* kHealthyTail =
    "workspaces:\n"
    "  roots:\n"
    "    - path: /w/a\n"
    "      indexing: true\n"
    "    - path: /w/b\n";

// ---------------------------------------------------------------------------------------
// The recovering read on broken files

struct BrokenFile {
    const char* name;
    std::string bytes;
    uint64_t salvageable_roots;
    std::string error_part;  // in the recorded error
};
// Test names stay the case name in listings, not a dump of its bytes.
void PrintTo(const BrokenFile& c, std::ostream* os) { *os << c.name; }

std::vector<BrokenFile> broken_files() {
    const std::string full = written_file();
    const std::size_t cut = full.rfind("indexing") + 4;
    std::string garbage;
    for (int i = 0; i < 512; ++i) garbage += static_cast<char>(0x80 + (i * 37) % 0x80);
    return {
        {"BadIndentation",
         std::string("embeddings_enabled: false\neditor:\n  theme: dark\n   font_size: 14\n") +
             kHealthyTail,
         2, "line"},
        {"TabIndentation", std::string("editor:\n\ttheme: dark\n") + kHealthyTail, 2, "line"},
        {"DuplicateKeys",
         std::string("editor:\n  theme: dark\n") + kHealthyTail + "editor:\n  theme: light\n", 2,
         "duplicate"},
        {"DuplicateFieldInRoot",
         "workspaces:\n  roots:\n    - path: /w/a\n      path: /w/b\n    - path: /w/c\n", 2,
         "duplicate"},
        {"Truncated", full.substr(0, cut), 3, "line"},
        {"BinaryGarbage", garbage, 0, "stream did not contain valid UTF-8"},
        {"NotUtf8ButMostlyText", std::string(kHealthyTail) + "# caf\xe9\n", 2, "valid UTF-8"},
        {"TextGarbage", "%%% ::: [[[\n{{{\n", 0, "line"},
        {"NulBeforeTheRoots", std::string("editor:\n  theme: d\0ark\n", 23) + kHealthyTail, 2,
         "U+0000 is not allowed in YAML at line 2 column 11"},
        {"OnlyAList", "- a\n- b\n", 0, "expected a mapping"},
        {"RootWithoutPath",
         "workspaces:\n  roots:\n    - path: /w/a\n    - indexing: true\n    - path: /w/c\n", 2,
         "missing field `path`"},
    };
}

class RecoveringRead : public ConfigDirTest, public ::testing::WithParamInterface<BrokenFile> {};

TEST_P(RecoveringRead, BacksUpWritesDefaultsAndRecordsTheRecovery) {
    const auto& tc = GetParam();
    write_file(settings(), tc.bytes);
    log::Capture logs;

    auto read = config().load_user_config_with_recovery();
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, UserConfig{});
    EXPECT_EQ(read_file(backup()), tc.bytes) << "the broken file is kept byte for byte";
    EXPECT_EQ(*config().load_user_config(), UserConfig{}) << "fresh defaults are on disk";

    auto pending = config().config_recovery_state();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->backup_path, paths::norm(backup()));
    EXPECT_EQ(pending->salvageable_roots, tc.salvageable_roots);
    EXPECT_NE(pending->error.find(tc.error_part), std::string::npos) << pending->error;
    EXPECT_EQ(pending->error.find('\n'), std::string::npos);
    EXPECT_TRUE(logs.contains("WARN Corrupted config backed up to \"" + backup().string() + "\""));

    // The next read is healthy and changes nothing.
    auto again = config().load_user_config_with_recovery();
    ASSERT_TRUE(again);
    EXPECT_EQ(read_file(backup()), tc.bytes);
    EXPECT_EQ(config().config_recovery_state(), pending);
}

INSTANTIATE_TEST_SUITE_P(ConfigRecovery, RecoveringRead, ::testing::ValuesIn(broken_files()),
                         [](const auto& info) { return std::string(info.param.name); });

class Recovery : public ConfigDirTest {};

TEST_F(Recovery, ParseErrorIsLoggedAndItsFirstLineRecorded) {
    write_file(settings(), "editor:\n  font_size: big\n");
    log::Capture logs;
    ASSERT_TRUE(config().load_user_config_with_recovery());
    EXPECT_TRUE(logs.contains("ERROR Config parse error: editor.font_size: invalid type"));
    EXPECT_EQ(config().config_recovery_state()->error.rfind("editor.font_size: invalid type", 0),
              0u);
}

TEST_F(Recovery, MissingFileGetsSavedDefaults) {
    log::Capture logs;
    auto read = config().load_user_config_with_recovery();
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, UserConfig{});
    EXPECT_TRUE(logs.contains("INFO Config file not found, creating defaults"));
    EXPECT_EQ(*config().load_user_config(), UserConfig{});
    EXPECT_FALSE(config().config_recovery_state());
}

TEST_F(Recovery, EmptyFileIsNoError) {
    write_file(settings(), "");
    auto read = config().load_user_config_with_recovery();
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, UserConfig{});
    EXPECT_EQ(fs::file_size(settings()), 0u) << "left empty until the next save";
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_FALSE(config().config_recovery_state());
}

// The names beside the pending backup, in the order they were taken.
std::vector<std::string> beside_backup(const fs::path& backup) {
    std::vector<std::string> out;
    for (int n = 1; fs::exists(fs::symlink_status(backup.string() + "." + std::to_string(n)));
         ++n) {
        out.push_back(backup.filename().string() + "." + std::to_string(n));
    }
    return out;
}

TEST_F(Recovery, FolderInPlaceOfTheFileIsMovedBesideAndArmsNothing) {
    fs::create_directories(settings() / "inner");
    log::Capture logs;
    auto read = config().load_user_config_with_recovery();
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, UserConfig{});
    EXPECT_TRUE(fs::is_regular_file(settings()));
    EXPECT_EQ(*config().load_user_config(), UserConfig{});
    // A folder holds nothing to restore: it never takes the backup's place.
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_TRUE(fs::is_directory(data_ / "settings.yaml.backup.1" / "inner"));
    EXPECT_FALSE(config().config_recovery_state());
    EXPECT_TRUE(
        logs.contains("WARN settings.yaml was a folder, not a settings file; moved aside "
                      "to \"" +
                      (data_ / "settings.yaml.backup.1").string() + "\""));

    // A later broken file is recovered as usual.
    write_file(settings(), std::string("editor: [\n") + kHealthyTail);
    ASSERT_TRUE(config().load_user_config_with_recovery());
    EXPECT_EQ(read_file(backup()), std::string("editor: [\n") + kHealthyTail);
    ASSERT_TRUE(config().config_recovery_state());
    EXPECT_EQ(config().config_recovery_state()->salvageable_roots, 2u);

    // And a folder while that recovery is pending leaves it pending.
    const auto pending = config().config_recovery_state();
    fs::remove(settings());
    fs::create_directories(settings());
    ASSERT_TRUE(config().load_user_config_with_recovery());
    EXPECT_EQ(read_file(backup()), std::string("editor: [\n") + kHealthyTail);
    EXPECT_EQ(config().config_recovery_state(), pending);
    EXPECT_EQ(beside_backup(backup()), (Keys{"settings.yaml.backup.1", "settings.yaml.backup.2"}));
}

TEST_F(Recovery, SpecialFileInPlaceOfTheFileIsMovedAsideWithoutWaiting) {
    // A pipe or device is never waited on or read without end; a file past the size limit is
    // not read, even when what it holds would parse.
    std::string big = "editor:\n  theme: dark\n# ";
    big += std::string(tavvel_lib::util::kMaxAppFileBytes + 1 - big.size() - 1, 'x') + "\n";
    struct Case {
        const char* name;
        std::optional<SpecialKind> kind;  // nothing: the big file
        std::string reason;
        bool (*still_there)(const fs::path&);
    };
    const std::vector<Case> cases = {
        {"named pipe", SpecialKind::NamedPipe, "Not a regular file.",
         [](const fs::path& p) { return is_named_pipe(p); }},
        {"link to /dev/zero", SpecialKind::EndlessDevice, "Not a regular file.",
         [](const fs::path& p) { return fs::is_symlink(p); }},
        {"past the size limit", std::nullopt, "Larger than the 4 MiB limit.",
         [](const fs::path& p) {
             return fs::file_size(p) == tavvel_lib::util::kMaxAppFileBytes + 1;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_);
        TavvelConfig fresh(data_);
        ASSERT_TRUE(fresh.ensure_app_data());
        std::optional<SpecialFile> special;
        if (c.kind) {
            special.emplace(*c.kind, settings());
            ASSERT_TRUE(special->made());
        } else {
            write_file(settings(), big);
        }
        EXPECT_FALSE(fresh.load_user_config()) << "the plain read reports it";
        auto read = fresh.load_user_config_with_recovery();
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(*read, UserConfig{});
        EXPECT_TRUE(c.still_there(backup())) << "moved aside as it was";
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(settings())));
        auto pending = fresh.config_recovery_state();
        ASSERT_TRUE(pending);
        EXPECT_EQ(pending->error, "Failed to read \"" + settings().string() + "\": " + c.reason);
        EXPECT_EQ(pending->salvageable_roots, 0u);
    }
}

TEST_F(Recovery, FailedMoveIsTheReadsError) {
    const TavvelConfig crowded(crowded_data_folder());
    write_file(crowded.config_path(), "editor: [\n");
    auto read = crowded.load_user_config_with_recovery();
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message().find("Failed to move"), std::string::npos);
    EXPECT_NE(read.error().message().find("File name too long"), std::string::npos);
    EXPECT_EQ(read_file(crowded.config_path()), "editor: [\n");
    EXPECT_FALSE(crowded.config_recovery_state());
}

TEST_F(Recovery, OldEditorSectionIsMigratedAndSavedOnce) {
    write_file(settings(),
               "editor:\n  font_prose: lexend\n  font_size: 15\n" + std::string(kHealthyTail));
    log::Capture logs;
    auto read = config().load_user_config_with_recovery();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->editor.font_prose, "system");
    EXPECT_EQ(read->editor.font_size, 16u);
    EXPECT_EQ(read->editor.defaults_version, 2u);
    EXPECT_EQ(read->workspaces.roots.size(), 2u);
    EXPECT_TRUE(logs.contains("INFO Editor defaults migrated to version 2"));
    EXPECT_EQ(*config().load_user_config(), *read) << "the migration was saved";

    const uint64_t saves = TavvelConfig::next_save_sequence();
    ASSERT_TRUE(config().load_user_config_with_recovery());
    EXPECT_EQ(TavvelConfig::next_save_sequence(), saves) << "a current file is not saved again";
    EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(Recovery, BreaksWhilePendingKeepThePendingBackup) {
    const std::string first = std::string("editor: [\n") + kHealthyTail;
    write_file(settings(), first);
    ASSERT_TRUE(config().load_user_config_with_recovery());
    const auto pending = config().config_recovery_state();
    ASSERT_TRUE(pending);

    // Two more breaks, by the recovering read and by a save; each file goes to a free name
    // beside the backup, which still holds the roots the user has not restored yet.
    const std::string second = "\teditor: {\n";
    const std::string third = "workspaces: [\n";
    write_file(settings(), second);
    log::Capture logs;
    ASSERT_TRUE(config().load_user_config_with_recovery());
    write_file(settings(), third);
    ASSERT_TRUE(config().save_user_config(UserConfig{}));

    EXPECT_EQ(read_file(backup()), first);
    EXPECT_EQ(config().config_recovery_state(), pending);
    EXPECT_EQ(beside_backup(backup()), (Keys{"settings.yaml.backup.1", "settings.yaml.backup.2"}));
    EXPECT_EQ(read_file(data_ / "settings.yaml.backup.1"), second);
    EXPECT_EQ(read_file(data_ / "settings.yaml.backup.2"), third);
    EXPECT_TRUE(logs.contains("WARN Corrupted config backed up to \"" +
                              (data_ / "settings.yaml.backup.1").string() +
                              "\"; the pending backup \"" + backup().string() + "\" is kept"));

    // A restore still finds the first file, and only that one is parked.
    const fs::path a = folder("a");
    write_file(backup(), "workspaces:\n  roots:\n    - path: " + a.string() + "\n");
    write_file(settings(), "\tbroken again before the restore\n");
    auto restored = config().restore_config_backup();
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(restored->config.workspaces.roots, (std::vector<WorkspaceRoot>{{a.string(), false}}));
    EXPECT_FALSE(config().config_recovery_state());
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_TRUE(fs::exists(data_ / "settings.yaml.backup.restored"));
    EXPECT_EQ(read_file(data_ / "settings.yaml.backup.3"), "\tbroken again before the restore\n");
    EXPECT_EQ(config().load_user_config()->workspaces.roots.size(), 1u);
}

TEST_F(Recovery, BreakBesideAnUndecidedBackupReArmsIt) {
    // A backup left by an earlier run, in a process that has not looked for it.
    write_file(backup(), std::string("editor: [\n") + kHealthyTail);
    write_file(settings(), "editor: {\n");
    ASSERT_TRUE(config().load_user_config_with_recovery());
    EXPECT_EQ(read_file(backup()), std::string("editor: [\n") + kHealthyTail);
    EXPECT_EQ(read_file(data_ / "settings.yaml.backup.1"), "editor: {\n");
    EXPECT_EQ(config().config_recovery_state(),
              (ConfigRecoveryInfo{paths::norm(backup()),
                                  "settings.yaml could not be read in a previous session", 2}));
}

TEST_F(Recovery, AFolderLeftAsTheBackupDoesNotBlockLaterBreaks) {
    // Earlier versions moved a folder at settings.yaml to the backup's name.
    write_file(backup() / "occupied", "x");
    write_file(settings(), "editor: [\n");
    auto read = config().load_user_config_with_recovery();
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read_file(data_ / "settings.yaml.backup.1"), "editor: [\n");
    EXPECT_EQ(*config().load_user_config(), UserConfig{});
    ASSERT_TRUE(config().config_recovery_state());
    // Dismissing parks the folder; the next break is an ordinary recovery again.
    config().dismiss_config_recovery();
    EXPECT_TRUE(fs::is_directory(data_ / "settings.yaml.backup.dismissed"));
    write_file(settings(), "editor: [\n");
    ASSERT_TRUE(config().load_user_config_with_recovery());
    EXPECT_EQ(read_file(backup()), "editor: [\n");
    EXPECT_EQ(config().config_recovery_state()->backup_path, paths::norm(backup()));
}

// ---------------------------------------------------------------------------------------
// Salvage

struct SalvageCase {
    const char* name;
    std::string text;
    std::function<void(UserConfig&)> expected_change;
    Keys dropped;
};
// Test names stay the case name in listings, not a dump of its bytes.
void PrintTo(const SalvageCase& c, std::ostream* os) { *os << c.name; }

class Salvage : public ::testing::TestWithParam<SalvageCase> {};

TEST_P(Salvage, KeepsWhatStillReads) {
    const auto& tc = GetParam();
    const SalvagedConfig s = salvage_user_config(tc.text);
    UserConfig expected;
    tc.expected_change(expected);
    EXPECT_EQ(s.config, expected);
    EXPECT_EQ(s.dropped_keys, tc.dropped);
}

INSTANTIATE_TEST_SUITE_P(
    ConfigRecovery, Salvage,
    ::testing::Values(
        SalvageCase{"BrokenEditorOthersKept",
                    "embeddings_enabled: false\nembedding_model: open_a_i\n"
                    "tavvels_ui:\n  command_palette:\n    recent_limit: 9\n"
                    "editor:\n  theme: dark\n   font_size: 14\n" +
                        std::string(kHealthyTail),
                    [](UserConfig& c) {
                        c.embeddings_enabled = false;
                        c.embedding_model = EmbeddingModelType::OpenAI;
                        c.tavvels_ui.command_palette.recent_limit = 9;
                        c.workspaces.roots = {{"/w/a", true}, {"/w/b", false}};
                    },
                    {"editor"}},
        SalvageCase{"WrongTypeIsDroppedLikeBadSyntax",
                    "background_indexing: maybe\neditor:\n  theme: dark\n",
                    [](UserConfig& c) {
                        c.editor.theme = "dark";
                        c.editor.defaults_version = 1;
                    },
                    {"background_indexing"}},
        SalvageCase{"RootWithoutPathKeepsTheOthersThroughYaml",
                    "workspaces:\n  roots:\n    - path: /w/a\n      indexing: true\n"
                    "    - indexing: true\n    - path: /w/c\n",
                    [](UserConfig& c) {
                        c.workspaces.roots = {{"/w/a", true}, {"/w/c", false}};
                    },
                    {"workspaces (partial)"}},
        SalvageCase{"BadlyIndentedRootsByLineScan",
                    "editor:\n  theme: light\n  defaults_version: 2\n"
                    "workspaces:\n roots:\n   - path: '/w/quoted one'\n      indexing: true\n"
                    "  - path: \"/w/double\"\n     indexing: false\n"
                    "    - path:   /w/plain  \n  indexing:    true  \n"
                    "    - path:\n    - path: \"/w/unbalanced'\n",
                    [](UserConfig& c) {
                        c.editor.theme = "light";
                        c.workspaces.roots = {{"/w/quoted one", true},
                                              {"/w/double", false},
                                              {"/w/plain", true},
                                              {"\"/w/unbalanced'", false}};
                    },
                    {"workspaces (partial)"}},
        SalvageCase{"BrokenWorkspacesWithoutRootsStaysDropped",
                    "workspaces:\n  roots: [\n",
                    [](UserConfig&) {},
                    {"workspaces"}},
        SalvageCase{"OnlyAListIsNoDocument", "- a\n- b\n", [](UserConfig&) {}, {"<document>"}},
        SalvageCase{"QuotedKeyJoinsThePreviousSection",
                    "embeddings_enabled: false\n\"editor\":\n  theme: dark\n",
                    [](UserConfig& c) { c.embeddings_enabled = false; },
                    {}},
        SalvageCase{"QuotedKeyBeforeAnySectionIsIgnored",
                    "'editor':\n  theme: dark\n# comment\n-list: x\n",
                    [](UserConfig&) {},
                    {"<document>"}},
        SalvageCase{"LaterSectionReplacesEarlier",
                    "editor:\n  theme: dark\n  defaults_version: 2\neditor:\n  theme: light\n"
                    "  defaults_version: 2\n",
                    [](UserConfig& c) { c.editor.theme = "light"; },
                    {}},
        // Keys the file does not have are not salvaged, broken or not, and not listed as
        // dropped: a healthy file loses them too. They still end the section before them.
        SalvageCase{"UnknownSectionsAreNotSalvaged",
                    "zoom: 3\nold: [1\nembeddings_enabled: false\n"
                    "editor:\n  theme: dark\n  defaults_version: 2\n"
                    "plugin:\n  theme: [broken\n  font_size: big\n" +
                        std::string(kHealthyTail) + "future:\n  - {\n",
                    [](UserConfig& c) {
                        c.embeddings_enabled = false;
                        c.editor.theme = "dark";
                        c.workspaces.roots = {{"/w/a", true}, {"/w/b", false}};
                    },
                    {}},
        SalvageCase{
            "OnlyUnknownSectionsGiveTheDefaults", "zoom: [\nlater: {\n", [](UserConfig&) {}, {}},
        SalvageCase{"CarriageReturnsAreTolerated",
                    "embeddings_enabled: false\r\nworkspaces:\r\n  roots:\r\n    - path: /w/a\r\n",
                    [](UserConfig& c) {
                        c.embeddings_enabled = false;
                        c.workspaces.roots = {{"/w/a", false}};
                    },
                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SalvageWholeFiles, AHealthyFileSalvagesToItself) {
    UserConfig c;
    c.editor.font_prose = "georgia";
    c.tavvels_ui.shortcuts = {{"a", "b"}};
    c.workspaces.roots = {{"/x", true}, {"/y", false}};
    const SalvagedConfig s = salvage_user_config(*serialize_user_config(c));
    EXPECT_EQ(s.config, c);
    EXPECT_TRUE(s.dropped_keys.empty());
}

TEST(SalvageWholeFiles, FirstLineOfAMessage) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"one", "one"}, {"one\ntwo", "one"}, {"one\r\ntwo", "one"}, {"", ""}, {"\nx", ""}};
    for (const auto& [in, out] : cases) EXPECT_EQ(first_line(in), out);
}

// ---------------------------------------------------------------------------------------
// Start-up detection, restore, dismissal, parking

TEST_F(Recovery, LeftoverBackupIsReArmedAtTheNextStart) {
    write_file(settings(), std::string("editor: [\n") + kHealthyTail);
    ASSERT_TRUE(config().load_user_config_with_recovery());
    ASSERT_TRUE(config().config_recovery_state());

    // The process ends while the recovery is pending; a new one starts on the same folder.
    TavvelConfig next(data_);
    EXPECT_FALSE(next.config_recovery_state());
    log::Capture logs;
    next.detect_pending_recovery();
    auto pending = next.config_recovery_state();
    ASSERT_TRUE(pending);
    EXPECT_EQ(*pending,
              (ConfigRecoveryInfo{paths::norm(backup()),
                                  "settings.yaml could not be read in a previous session", 2}));
    EXPECT_TRUE(logs.contains("WARN Found an undecided config backup at \"" + backup().string() +
                              "\" \u2014 re-arming recovery"));
}

TEST_F(Recovery, DetectionLeavesAnExistingRecoveryAndIgnoresNoBackup) {
    config().detect_pending_recovery();
    EXPECT_FALSE(config().config_recovery_state());

    const ConfigRecoveryInfo mine{"elsewhere", "first", 7};
    config().set_recovery(mine);
    write_file(backup(), kHealthyTail);
    config().detect_pending_recovery();
    EXPECT_EQ(config().config_recovery_state(), mine);
}

TEST_F(Recovery, UnreadableBackupIsStillReArmed) {
    // A pipe or device in place of the backup is never waited on or read without end.
    for (const auto& c : special_cases()) {
        SCOPED_TRACE(special_kind_name(c.kind));
        TavvelConfig fresh(data_);
        SpecialFile special(c.kind, backup());
        ASSERT_TRUE(special.made());
        fresh.detect_pending_recovery();
        ASSERT_TRUE(fresh.config_recovery_state());
        EXPECT_EQ(fresh.config_recovery_state()->salvageable_roots, 0u);
        auto r = fresh.restore_config_backup();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "Cannot read backup \"" + backup().string() + "\": " + c.reason);
        EXPECT_TRUE(fresh.config_recovery_state());
        EXPECT_TRUE(fs::exists(fs::symlink_status(backup()))) << "the backup stays";
        fs::remove_all(backup());
    }
}

TEST_F(Recovery, RestoreWithNothingPending) {
    auto r = config().restore_config_backup();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No settings recovery is pending, nothing to restore");
}

TEST_F(Recovery, RestoreAfterTheBackupWasDeletedStaysPending) {
    write_file(settings(), "editor: [\n");
    ASSERT_TRUE(config().load_user_config_with_recovery());
    fs::remove(backup());
    auto r = config().restore_config_backup();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Cannot read backup \"" + backup().string() + "\": No such file or directory");
    EXPECT_TRUE(config().config_recovery_state());
}

// The backup goes while a restore is between reading it and saving, and the live file breaks
// again meanwhile: that file becomes the new pending backup, which the restore must leave
// pending. The restore's warning about a root it drops goes to a named pipe read here, so the
// restore waits inside that warning until both changes are made.
TEST_F(Recovery, RestoreThatFindsTheLiveFileBrokenAgainLeavesTheNewBackupPending) {
    const fs::path a = folder("a");
    fs::path gone = root_ / "gone";
    while (gone.native().size() < 4 * 4096) gone /= std::string(200, 'g');
    write_file(settings(), "editor: [\nworkspaces:\n  roots:\n    - path: " + gone.string() +
                               "\n    - path: " + a.string() + "\n");
    ASSERT_TRUE(config().load_user_config_with_recovery());
    ASSERT_TRUE(config().config_recovery_state());

    const fs::path pipe = root_ / "log.pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int capacity = ::fcntl(reader, F_SETPIPE_SZ, 4096);
    // The warning names the root twice: it cannot pass through in the pipe and one read.
    ASSERT_GT(capacity, 0);
    ASSERT_GT(gone.native().size(), 2u * static_cast<std::size_t>(capacity));
    ASSERT_EQ(::fcntl(reader, F_SETFL, 0), 0);
    log::open_file(pipe);

    const std::string broken_again = "\tbroken again during the restore\n";
    std::string first_read;
    std::thread drain([&] {
        std::string buf(65536, '\0');
        const ssize_t n = ::read(reader, buf.data(), buf.size());
        if (n > 0) first_read.assign(buf.data(), static_cast<std::size_t>(n));
        std::error_code ec;
        fs::remove(backup(), ec);
        tavvel_test::write_file(settings(), broken_again);
        while (::read(reader, buf.data(), buf.size()) > 0) {
        }
    });
    auto restored = config().restore_config_backup();
    log::open_file(root_ / "after.log");  // closes the pipe, which ends the drain
    drain.join();
    ::close(reader);

    ASSERT_NE(first_read.find("Restore: dropping root"), std::string::npos) << first_read;
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(restored->config.workspaces.roots, (std::vector<WorkspaceRoot>{{a.string(), false}}));
    EXPECT_EQ(config().load_user_config()->workspaces.roots, restored->config.workspaces.roots);
    const auto pending = config().config_recovery_state();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->backup_path, paths::norm(backup()));
    EXPECT_EQ(read_file(backup()), broken_again);
    EXPECT_FALSE(fs::exists(data_ / "settings.yaml.backup.restored"));
}

TEST_F(Recovery, RestoreRevalidatesRootsSavesAndParks) {
    const fs::path a = folder("a");
    const fs::path b = folder("b");
    const fs::path inside = folder("a/inner");
    const std::string gone = (root_ / "gone").string();
    const std::string text =
        "embedding_model: open_a_i\n"
        "editor:\n  theme: dark\n   font_size: 14\n"
        "workspaces:\n  roots:\n"
        "    - path: " +
        a.string() +
        "\n      indexing: true\n"
        "    - path: " +
        gone +
        "\n"
        "    - path: " +
        a.string() +
        "/\n"
        "    - path: " +
        inside.string() +
        "\n"
        "    - path: " +
        (root_ / "folders" / "." / "b").string() + "\n";
    write_file(settings(), text);
    ASSERT_TRUE(config().load_user_config_with_recovery());
    EXPECT_EQ(config().config_recovery_state()->salvageable_roots, 5u);

    // Changes made while the recovery is pending are replaced by the restore.
    ASSERT_TRUE(config().update_user_config([](UserConfig& c) -> Status {
        c.background_indexing = false;
        return ok();
    }));

    log::Capture logs;
    auto r = config().restore_config_backup();
    ASSERT_TRUE(r) << r.error().message();
    UserConfig expected;
    expected.embedding_model = EmbeddingModelType::OpenAI;
    expected.workspaces.roots = {{a.string(), true}, {b.string(), false}};
    EXPECT_EQ(r->config, expected);
    EXPECT_EQ(r->dropped_keys, (Keys{"editor"}));
    EXPECT_EQ(r->dropped_roots, (Keys{gone, a.string() + "/", inside.string()}));
    EXPECT_EQ(*config().load_user_config(), expected);

    EXPECT_FALSE(config().config_recovery_state());
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_EQ(read_file(data_ / "settings.yaml.backup.restored"), text);
    EXPECT_TRUE(
        logs.contains("INFO Restored settings from backup: 2 roots (3 dropped), 1 keys dropped"));
    EXPECT_TRUE(logs.contains("WARN Restore: dropping root \"" + gone +
                              "\": Path does not exist: " + gone));
    EXPECT_TRUE(logs.contains("WARN Restore: dropping root \"" + inside.string() +
                              "\": Nested root: " + inside.string() + " is inside existing root " +
                              a.string()));

    auto again = config().restore_config_backup();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "No settings recovery is pending, nothing to restore");
}

TEST_F(Recovery, RestoreOfANonUtf8BackupSalvagesTheReadableRoots) {
    const fs::path a = folder("a");
    const std::string text =
        "workspaces:\n  roots:\n    - path: " + a.string() + "\n    - path: /w/caf\xe9\n";
    write_file(settings(), text);
    ASSERT_TRUE(config().load_user_config_with_recovery());
    auto r = config().restore_config_backup();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->config.workspaces.roots, (std::vector<WorkspaceRoot>{{a.string(), false}}));
    EXPECT_EQ(r->dropped_roots, (Keys{"/w/caf\xef\xbf\xbd"}));
}

TEST_F(Recovery, FailedRestoreSaveKeepsTheRecoveryPending) {
    write_file(settings(), "editor: [\n");
    ASSERT_TRUE(config().load_user_config_with_recovery());
    fs::create_directory(config().temp_path_for(TavvelConfig::next_save_sequence()));
    auto r = config().restore_config_backup();
    ASSERT_FALSE(r);
    EXPECT_TRUE(config().config_recovery_state());
    EXPECT_EQ(read_file(backup()), "editor: [\n");
}

TEST_F(Recovery, DismissKeepsTheSettingsAndParksTheBackup) {
    write_file(settings(), "editor: [\n");
    ASSERT_TRUE(config().load_user_config_with_recovery());
    ASSERT_TRUE(config().update_user_config([](UserConfig& c) -> Status {
        c.auto_suggest_categories = false;
        return ok();
    }));
    const std::string current = read_file(settings());
    config().dismiss_config_recovery();
    EXPECT_FALSE(config().config_recovery_state());
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_EQ(read_file(data_ / "settings.yaml.backup.dismissed"), "editor: [\n");
    EXPECT_EQ(read_file(settings()), current);
}

TEST_F(Recovery, DismissWithTheBackupGoneOnlyClearsTheSlot) {
    config().set_recovery(ConfigRecoveryInfo{"x", "y", 0});
    config().dismiss_config_recovery();
    EXPECT_FALSE(config().config_recovery_state());
    EXPECT_FALSE(fs::exists(data_ / "settings.yaml.backup.dismissed"));
}

TEST_F(Recovery, ParkingReplacesAnEarlierParkedFileAndLogsFailures) {
    write_file(data_ / "settings.yaml.backup.dismissed", "old");
    write_file(backup(), "new");
    TavvelConfig::park_backup(settings(), "dismissed");
    EXPECT_EQ(read_file(data_ / "settings.yaml.backup.dismissed"), "new");
    EXPECT_FALSE(fs::exists(backup()));

    write_file(backup(), "kept");
    write_file(data_ / "settings.yaml.backup.restored" / "occupied", "x");
    log::Capture logs;
    TavvelConfig::park_backup(settings(), "restored");
    EXPECT_EQ(read_file(backup()), "kept");
    EXPECT_TRUE(logs.contains("WARN Could not park config backup \"" + backup().string() + "\": "));
}

}  // namespace
