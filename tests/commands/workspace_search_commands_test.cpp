// `search_workspace_files` end to end through the headless bridge: the configured roots it
// searches, its default and given limits, the shape of its answer and its error texts.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "filesystem/config.hpp"
#include "filesystem/lossy_text.hpp"
#include "filesystem/user_config.hpp"
#include "lib/command_table.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib;
using filesystem::TavvelConfig;
using tavvel_test::write_file;

std::string lines(const std::string& word, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += word + " " + std::to_string(i) + "\n";
    return text;
}

class WorkspaceSearchCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        log::set_quiet(true);
        base_ = fs::canonical(tmp_.path());
        indexed_ = base_ / "indexed";
        plain_ = base_ / "plain";
        gone_ = base_ / "gone";
        for (const auto& d : {indexed_, plain_, gone_}) fs::create_directories(d);
        folders_ = shell::Folders::under(base_ / "app");
        config_ = std::make_shared<TavvelConfig>(folders_.app_data);
        ASSERT_TRUE(config_->ensure_app_data());
        app_ = std::make_unique<shell::HeadlessApp>(folders_, tavvel_test::program_dispatch());
        app_->app().manage<TavvelConfig>(config_);
    }
    void configure(const std::vector<filesystem::WorkspaceRoot>& roots) {
        filesystem::UserConfig user;
        user.workspaces.roots = roots;
        ASSERT_TRUE(config_->save_user_config(user));
    }
    shell::Response call(const Json& args) { return app_->invoke("search_workspace_files", args); }
    static std::string error_of(const shell::Response& r) {
        return r.ok ? "(no error)" : r.value.get<std::string>();
    }

    tavvel_test::TempDir tmp_{"tavvel-textsearch-cmd"};
    fs::path base_, indexed_, plain_, gone_;
    shell::Folders folders_;
    std::shared_ptr<TavvelConfig> config_;
    std::unique_ptr<shell::HeadlessApp> app_;
};

TEST_F(WorkspaceSearchCommand, IsInTheCommandTableAsASyncIndexCommand) {
    const auto* entry = tavvel_test::program_table().find("search_workspace_files");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->subsystem, Subsystem::Index);
    EXPECT_EQ(entry->mode, CommandMode::Sync);
}

TEST_F(WorkspaceSearchCommand, SearchesEveryRootThatResolvesWithinItsLimit) {
    write_file(indexed_ / "a.md", lines("Needle", 15));
    write_file(plain_ / "b.txt", lines("NEEDLE", 15));
    write_file(gone_ / "c.md", lines("needle", 15));
    // A root that no longer exists is left out; the indexing switch plays no part.
    configure({{indexed_.string(), true}, {gone_.string(), true}, {plain_.string(), false}});
    fs::remove_all(gone_);

    struct Case {
        Json args;
        std::size_t from_indexed;
        std::size_t from_plain;
    };
    const Case cases[] = {
        {{{"query", "needle"}}, 10, 10},
        {{{"query", "needle"}, {"limit", nullptr}}, 10, 10},
        {{{"query", "needle"}, {"limit", 3}}, 2, 1},
        {{{"query", "needle"}, {"limit", 100}}, 15, 15},
        {{{"query", "needle"}, {"limit", 0}}, 0, 0},
        {{{"query", "absent"}}, 0, 0},
    };
    for (const Case& c : cases) {
        const auto r = call(c.args);
        ASSERT_TRUE(r.ok) << r.value;
        ASSERT_TRUE(r.value.is_array()) << r.value;
        std::size_t indexed = 0, plain = 0;
        for (const auto& hit : r.value) {
            const fs::path path = hit.at("filePath").get<std::string>();
            if (path.parent_path() == indexed_) {
                EXPECT_EQ(plain, 0u) << "roots out of order: " << r.value;
                ++indexed;
            } else if (path.parent_path() == plain_) {
                ++plain;
            } else {
                ADD_FAILURE() << "hit outside the roots: " << path;
            }
        }
        EXPECT_EQ(indexed, c.from_indexed) << c.args;
        EXPECT_EQ(plain, c.from_plain) << c.args;
    }
}

TEST_F(WorkspaceSearchCommand, AnswersHitsInTheirWireShape) {
    write_file(indexed_ / "notes.md",
               "---\nid: doc_0123456789ab\n---\n\nfirst\nThe Needle\nlast\n");
    configure({{indexed_.string(), false}});
    const auto r = call({{"query", "needle"}});
    ASSERT_TRUE(r.ok) << r.value;
    const Json expected = Json::array({Json{{"filePath", (indexed_ / "notes.md").string()},
                                            {"fileName", "notes.md"},
                                            {"lineNumber", 2},
                                            {"lineContent", "The Needle"},
                                            {"contextBefore", "first"},
                                            {"contextAfter", "last"},
                                            {"score", 1.0}}});
    EXPECT_EQ(r.value.dump(), expected.dump());
}

// Grouped by file, one large file leaves room for the others; the rest of a file is asked
// by its path, which must lie in a configured root.
TEST_F(WorkspaceSearchCommand, GroupsByFileAndAnswersTheRestOfOneFile) {
    write_file(indexed_ / "handbook.md", lines("needle", 40));
    write_file(plain_ / "contract.md", "the needle once\n");
    write_file(gone_ / "elsewhere.md", "needle\n");
    configure({{indexed_.string(), true}, {plain_.string(), false}});

    const auto grouped = call({{"query", "needle"}, {"perFile", 3}, {"files", 10}});
    ASSERT_TRUE(grouped.ok) << grouped.value;
    ASSERT_EQ(grouped.value.size(), 4u) << grouped.value;
    EXPECT_EQ(grouped.value[0]["fileHits"], 40);
    EXPECT_EQ(grouped.value[3]["filePath"], (plain_ / "contract.md").string());
    EXPECT_EQ(grouped.value[3]["fileHits"], 1);
    // The fields of an ungrouped hit are all there.
    for (const char* key : {"filePath", "fileName", "lineNumber", "lineContent", "contextBefore",
                            "contextAfter", "score"}) {
        EXPECT_TRUE(grouped.value[0].contains(key)) << key;
    }

    const auto rest = call(
        {{"query", "needle"}, {"filePath", (indexed_ / "handbook.md").string()}, {"limit", 25}});
    ASSERT_TRUE(rest.ok) << rest.value;
    EXPECT_EQ(rest.value.size(), 25u);
    EXPECT_EQ(rest.value[24]["lineNumber"], 25);

    const auto outside =
        call({{"query", "needle"}, {"filePath", (gone_ / "elsewhere.md").string()}});
    ASSERT_FALSE(outside.ok);
    EXPECT_EQ(outside.value, Json("The file " + filesystem::quote_path(gone_ / "elsewhere.md") +
                                  " is not in a workspace folder."));
}

TEST_F(WorkspaceSearchCommand, NoRootsGiveAnEmptyList) {
    configure({});
    const auto r = call({{"query", "anything"}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, Json::array());
}

TEST_F(WorkspaceSearchCommand, ErrorsAreTheArgumentAndConfigurationTexts) {
    configure({{indexed_.string(), true}});
    struct Case {
        Json args;
        std::string error;
    };
    const Case cases[] = {
        {Json::object(),
         "invalid args `query` for command `search_workspace_files`: command "
         "search_workspace_files missing required key query"},
        {{{"query", 5}},
         "invalid args `query` for command `search_workspace_files`: invalid type: integer "
         "`5`, expected a string"},
        {{{"query", "x"}, {"limit", -1}},
         "invalid args `limit` for command `search_workspace_files`: invalid value: integer "
         "`-1`, expected u64"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(call(c.args)), c.error) << c.args;
}

TEST_F(WorkspaceSearchCommand, AConfigurationThatCannotBeLoadedIsTheError) {
    // A data folder under a plain file: settings can be neither read nor written.
    write_file(base_ / "blocker", "x");
    const fs::path data = base_ / "blocker" / "app";
    auto broken = std::make_shared<TavvelConfig>(data);
    const auto expected = TavvelConfig(data).load_user_config_with_recovery();
    ASSERT_FALSE(expected);
    app_ = std::make_unique<shell::HeadlessApp>(folders_, tavvel_test::program_dispatch());
    app_->app().manage<TavvelConfig>(broken);
    EXPECT_EQ(error_of(call({{"query", "x"}})), expected.error().message());
}

}  // namespace

namespace {

// A document that is another name of one of the program's own files (a hard link to the
// settings or the secret store) is never read by the search, so no line of it is answered.
TEST_F(WorkspaceSearchCommand, HardLinksToTheProgramsOwnFilesAreNeverSearched) {
    configure({{indexed_.string(), false}});
    // The settings hold the word "roots" already; the secret store is given it.
    write_file(indexed_ / "plain.md", "roots in a document\n");
    const fs::path secrets = folders_.user_config / "tavvel" / "secrets.db";
    write_file(secrets, "roots secret\n");
    fs::create_hard_link(config_->app_data() / "settings.yaml", indexed_ / "settings.md");
    fs::create_hard_link(secrets, indexed_ / "secrets.md");
    auto r = call({{"query", "roots"}, {"limit", 50}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    std::set<std::string> files;
    for (const auto& hit : r.value) files.insert(hit.at("fileName").get<std::string>());
    EXPECT_EQ(files, (std::set<std::string>{"plain.md"}));
}

}  // namespace
