// The configuration files of the application data folder through the headless bridge on a
// real data folder and a real tavvel registry: the settings file listed, the tavvels folder
// scanned, tavvel files made from the starter (names that YAML would misread, concurrent
// creates, a link left at a name) and deleted into the desktop trash.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands/file_first.hpp"
#include "filesystem/config.hpp"
#include "lib/command_table.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "support/trash_home.hpp"
#include "tavvels/registry.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/yaml.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib;
using commands::file_first::config_file_slug;
using tavvel_test::read_file;
using tavvel_test::write_file;

// Drives the commands that list, scan, create and delete config files, checking both their answers
// and what is left on disk. The ConfigFiles fixture builds a temp folder, a config over the app
// data folder and a registry, and hands the last two to the headless app, so that commands and
// tests share the same objects. Tests send requests with call and create, then read the result
// back with listed, which goes through the list_tavvels command, or straight from the files. The
// slug and the starter text are tested without the fixture, by calling their functions directly.
bool present(const fs::path& p) {
    struct stat st {};
    // lstat looks at the link itself, so a symlink counts as present even when its target is
    // missing; fs::exists would follow it and answer false. Any lstat failure reads as absent.
    return ::lstat(p.c_str(), &st) == 0;
}

// The top-level keys of a YAML mapping, in order.
std::vector<std::string> keys_of(const std::string& text) {
    auto node = util::yaml::parse(text);
    EXPECT_TRUE(node) << text;
    std::vector<std::string> keys;
    // Text that fails to parse, or that isn't a mapping, gives an empty list, so a comparison with
    // the expected keys fails too instead of reading a bad node.
    if (node && node->is_mapping())
        for (const auto& [key, value] : node->entries()) keys.push_back(key);
    return keys;
}

// The top-level keys of a newly created file. Vectors compare by position, so a key added, dropped
// or moved fails, and so does a name that spills out of its quotes and becomes a key of its own.
const std::vector<std::string> kStarterKeys = {"id",        "name",   "description", "output",
                                               "variables", "params", "template",    "system",
                                               "meta",      "ui"};

class ConfigFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        log::set_quiet(true);
        ASSERT_FALSE(tavvel_test::trash_home().empty());
        // Once SetUp is done the tavvels folder already holds built-in files: the scan test finds
        // summarize.yaml there without creating it.
        ASSERT_TRUE(config_->ensure_app_data());
        auto registry =
            tavvels::registry::TavvelRegistry::with_playbook_availability(*config_, true);
        // A fatal failure leaves SetUp at once and gtest then skips the test body, so the result
        // is dereferenced below only when it holds a registry.
        ASSERT_TRUE(registry) << registry.error().message();
        registry_ = *registry;
        app_.app().manage<filesystem::TavvelConfig>(config_);
        app_.app().manage<tavvels::registry::TavvelRegistry>(registry_);
    }
    shell::Response call(const std::string& name, const Json& args) {
        return app_.invoke(name, args);
    }
    // The default is the one folder name the commands accept; CreateRefusals passes another to
    // reach the folder check.
    shell::Response create(const std::string& name, const std::string& folder = "tavvels") {
        return call("create_config_file", {{"folderName", folder}, {"name", name}});
    }
    // The listed tavvel with this id, or null.
    Json listed(const std::string& id) {
        // Goes by the command's answer, not by the files on disk, so a created tavvel counts only
        // once the command lists it.
        const auto r = call("list_tavvels", Json::object());
        EXPECT_TRUE(r.ok) << r.value;
        for (const auto& t : r.value)
            if (t["id"] == id) return t;
        return nullptr;
    }

    // Members are initialised in the order they are declared, and each builds on earlier ones:
    // base_ on tmp_, app_ on base_, config_ on the folders of app_, and folder_ on config_.
    // Reordering them would read a member before it is set.
    tavvel_test::TempDir tmp_{"tavvel-config-files"};
    // Resolved through any links in the temp path, so that the path strings built from it can be
    // compared with those the commands answer.
    fs::path base_ = fs::canonical(tmp_.path());
    shell::HeadlessApp app_{shell::Folders::under(base_ / "app"), tavvel_test::program_dispatch()};
    std::shared_ptr<filesystem::TavvelConfig> config_ =
        std::make_shared<filesystem::TavvelConfig>(app_.app().folders().app_data);
    fs::path folder_ = config_->app_data() / "tavvels";
    std::shared_ptr<tavvels::registry::TavvelRegistry> registry_;
};

TEST_F(ConfigFiles, AreAsynchronousWorkspaceCommands) {
    for (const char* name : {"list_app_data_config_files", "scan_config_folder",
                             "create_config_file", "delete_config_file"}) {
        const auto* entry = tavvel_test::program_table().find(name);
        // A name missing from the table gives null, so the test has to stop here before entry is
        // read.
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->subsystem, Subsystem::Workspace) << name;
        EXPECT_EQ(entry->mode, CommandMode::Async) << name;
    }
}

TEST(ConfigFileSlug, KeepsAsciiLettersAndDigitsWithSingleHyphens) {
    const struct {
        const char* text;
        const char* slug;
    } cases[] = {
        {"Contract Review!", "contract-review"},
        {"  Review -- NDA  ", "review-nda"},
        {"\u017b\u00f3\u0142\u0107", ""},
        {"\u017b\u00f3\u0142\u0107 Review", "review"},
        {"a\nengine: sql", "a-engine-sql"},
        {"ABC_def9", "abc-def9"},
        {"123", "123"},
        {"???", ""},
        {"caf\u00e9 bar", "caf-bar"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(config_file_slug(c.text), c.slug) << c.text;
}

TEST(StarterTavvel, EveryCharacterOfANameReadsBackAsWritten) {
    // Each ASCII character, and the Unicode breaks and marks a YAML reader may treat apart.
    std::vector<std::string> names;
    // The range leaves out NUL and ends with 0x7f, the last ASCII code. The letters on both sides
    // keep the character inside the name, so blanks at an edge are not what this loop tests.
    for (int c = 1; c < 0x80; ++c)
        names.push_back("a" + std::string(1, static_cast<char>(c)) + "b");
    for (const char* special : {"\u0085", "\u2028", "\u2029", "\ufeff", "\u00a0", "\U0001F600"})
        names.push_back(std::string("a") + special + "b");
    // With raw newlines the "..." would stand at the start of a line, where YAML takes it for the
    // end of the document even inside quotes.
    names.push_back("--- \n... \n%YAML 1.2");
    // The last backslash matters most: left unescaped in a double-quoted value, it would escape
    // the closing quote.
    names.push_back("'single' \"double\" \\ end\\");
    for (const auto& name : names) {
        const auto node = util::yaml::parse(commands::file_first::starter_tavvel_text("x-1", name));
        ASSERT_TRUE(node) << util::debug_quoted(name);
        const auto* id = node->find("id");
        const auto* read = node->find("name");
        ASSERT_TRUE(id && read) << util::debug_quoted(name);
        EXPECT_EQ(id->as_string(), "x-1");
        EXPECT_EQ(read->as_string(), name) << util::debug_quoted(name);
    }
}

TEST_F(ConfigFiles, ListsTheSettingsFileOnceItExists) {
    auto r = call("list_app_data_config_files", Json::object());
    ASSERT_TRUE(r.ok) << r.value;
    // SetUp has made the data folder and the tavvel files but no settings file, so the answer is
    // an empty list, not an error, and the tavvel files aren't in it.
    EXPECT_EQ(r.value, Json::array());
    write_file(config_->config_path(), "workspaces:\n  roots: []\n");
    r = call("list_app_data_config_files", Json::object());
    ASSERT_TRUE(r.ok) << r.value;
    ASSERT_EQ(r.value.size(), 1u) << r.value;
    EXPECT_EQ(r.value[0]["path"], config_->config_path().string());
    EXPECT_EQ(r.value[0]["name"], "settings.yaml");
    // Both lines written above are 12 bytes long with their newline, 24 in all.
    EXPECT_EQ(r.value[0]["size"], 24);
}

TEST_F(ConfigFiles, ScansOnlyTheTavvelsFolder) {
    // Two levels deep, to show that the scan goes down into subfolders. Folders are answered
    // relative to tavvels, as in "drafts/old", but files by their full path.
    fs::create_directories(folder_ / "drafts/old");
    write_file(folder_ / "drafts/x.yaml", "id: x\n");
    auto r = call("scan_config_folder", {{"folderName", "tavvels"}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["path"], folder_.string());
    EXPECT_EQ(r.value["dirs"], (Json{"drafts", "drafts/old"}));
    // A set, because only membership is checked: the built-in files are listed as well.
    std::set<std::string> files;
    for (const auto& f : r.value["files"]) files.insert(f["path"].get<std::string>());
    EXPECT_TRUE(files.count((folder_ / "drafts/x.yaml").string()));
    EXPECT_TRUE(files.count((folder_ / "summarize.yaml").string()));

    // The folder name has to match exactly. Another letter case, a trailing slash and a path
    // leading back to a folder of the same name are refused, and the message repeats the name as
    // given, even when it is empty.
    for (const char* name : {"Tavvels", "TAVVELS", "prompts", "tavvels/", "../tavvels", ""}) {
        r = call("scan_config_folder", {{"folderName", name}});
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(r.value, "Not a recognized config folder: " + std::string(name));
    }

    // A tavvels folder that doesn't exist scans as empty and isn't an error.
    fs::remove_all(folder_);
    r = call("scan_config_folder", {{"folderName", "tavvels"}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value.dump(),
              (Json{{"path", folder_.string()}, {"files", Json::array()}, {"dirs", Json::array()}})
                  .dump());
}

TEST_F(ConfigFiles, ANameTakenMovesOnToTheNextNumber) {
    // The first create takes the bare slug and later ones count from 2, so no file ends in -1.
    for (const char* id : {"contract-review", "contract-review-2", "contract-review-3"}) {
        SCOPED_TRACE(id);
        // The outer blanks are trimmed from the stored name, which stays the same for all three
        // files; only the id and the file name get the number.
        const auto r = create("  Contract Review ");
        ASSERT_TRUE(r.ok) << r.value;
        const fs::path path = folder_ / (std::string(id) + ".yaml");
        EXPECT_EQ(r.value["path"], path.string());
        EXPECT_EQ(r.value["name"], std::string(id) + ".yaml");
        const Json t = listed(id);
        ASSERT_FALSE(t.is_null()) << id;
        EXPECT_EQ(t["name"], "Contract Review");
        EXPECT_FALSE(t.contains("broken_reasons")) << t;
        // The starter's values.
        EXPECT_EQ(t["output"]["type"], "text");
        EXPECT_EQ(t["params"]["max_tokens"], 800);
        EXPECT_EQ(t["variables"]["length"]["options"], (Json{"brief", "standard", "detailed"}));
        EXPECT_EQ(t["variables"]["tone"]["default"], "neutral");
        EXPECT_EQ(t["meta"]["version"], "1.0.0");
        EXPECT_EQ(t["ui"]["icon"], "sparkles");
        EXPECT_EQ(keys_of(read_file(path)), kStarterKeys);
    }

    // A link left at the first name (pointing out of the folder) stays as it is.
    fs::remove(folder_ / "contract-review.yaml");
    // The target doesn't exist, so a check that follows links would take the name for free, and
    // writing through the link would make outside.yaml outside the tavvels folder.
    fs::create_symlink(base_ / "outside.yaml", folder_ / "contract-review.yaml");
    // Opens a gap while number 3 is still taken. The create below must pass over the link at the
    // bare name and settle on 2: the first free number, not one past the highest.
    ASSERT_TRUE(fs::remove(folder_ / "contract-review-2.yaml"));
    const auto r = create("Contract Review");
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["path"], (folder_ / "contract-review-2.yaml").string());
    EXPECT_TRUE(fs::is_symlink(folder_ / "contract-review.yaml"));
    EXPECT_FALSE(present(base_ / "outside.yaml"));
}

// Left unquoted, most of these would read as something else: a comment, a number, a boolean, null,
// an alias, a tag or a further key. Each must be listed as typed, apart from trimmed blanks, under
// the id its slug gives.
TEST_F(ConfigFiles, ANameYamlWouldMisreadLoadsAsTyped) {
    const struct {
        const char* name;
        const char* id;
    } cases[] = {
        {": x", "x"},
        {"#1", "1"},
        {"123", "123"},
        {"True", "true"},
        {"null", "null"},
        {"say \"hi\"", "say-hi"},
        {"a\nengine: sql", "a-engine-sql"},
        {"*a", "a"},
        {"!!str x", "str-x"},
        {"\u017b\u00f3\u0142\u0107 Review", "review"},
        {"back\\slash\ttab", "back-slash-tab"},
        {"\t Review: NDA \n", "review-nda"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = create(c.name);
        ASSERT_TRUE(r.ok) << r.value;
        const fs::path path = folder_ / (std::string(c.id) + ".yaml");
        EXPECT_EQ(r.value["path"], path.string());
        const Json t = listed(c.id);
        ASSERT_FALSE(t.is_null()) << c.id;
        const std::string name = c.name;
        // Works out the trimmed name. In "\t Review: NDA \n" the first character kept is at 2 and
        // the last at 12, so substr takes 11 characters. Blanks inside a name stay, and no case is
        // all blanks, so neither search comes back empty-handed.
        const std::size_t first = name.find_first_not_of(" \t\n");
        const std::size_t last = name.find_last_not_of(" \t\n");
        EXPECT_EQ(t["name"], name.substr(first, last - first + 1));
        // Compared with a string, so the ids 123, true and null have to be listed as text, not as
        // a number, a boolean or null.
        EXPECT_EQ(t["id"], c.id);
        EXPECT_FALSE(t.contains("broken_reasons")) << t;
        // The starter has no engine key, so llm is what a tavvel gets without one. If the newline
        // in "a\nengine: sql" ended the name's line, sql would show up here.
        EXPECT_EQ(t["engine"], "llm") << t;
        EXPECT_EQ(keys_of(read_file(path)), kStarterKeys);
    }
}

TEST_F(ConfigFiles, CreateRefusals) {
    // With the folder gone at the start, its presence after a case tells how far the command got
    // before it refused.
    fs::remove_all(folder_);
    const struct {
        const char* folder;
        const char* name;
        const char* message;
        // Whether the folder exists after the case. A blank name and an unknown folder are refused
        // before it is made, a name with an empty slug only afterwards. Once made it stays, so the
        // rows with false have to come first.
        bool folder_made;
    } cases[] = {
        {"tavvels", " \t\n", "Name cannot be empty", false},
        {"Tavvels", "Review", "Not a recognized config folder: Tavvels", false},
        {"tavvels", "???", "Name must contain at least one alphanumeric character", true},
        {"tavvels", "\u017b\u00f3\u0142\u0107",
         "Name must contain at least one alphanumeric character", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = create(c.name, c.folder);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, c.message);
        EXPECT_EQ(fs::is_directory(folder_), c.folder_made);
    }
    EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(ConfigFiles, ConcurrentCreatesOfOneNameMakeOneFileEach) {
    constexpr int kCreates = 16;
    // Each thread waits until all 16 have arrived, so the creates start close together and compete
    // for the same names.
    std::latch start(kCreates);
    // Sized before the threads start: each one writes its own element and the vector never grows,
    // so no lock is needed.
    std::vector<shell::Response> answers(kCreates);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCreates; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            answers[i] = create("Contract Review");
        });
    // The answers may be read only after every thread has finished writing its own.
    for (auto& t : threads) t.join();
    std::set<std::string> paths;
    for (const auto& r : answers) {
        ASSERT_TRUE(r.ok) << r.value;
        paths.insert(r.value["path"].get<std::string>());
    }
    // As many distinct paths as creates means that no two were given the same file.
    EXPECT_EQ(paths.size(), static_cast<std::size_t>(kCreates));
    for (int n = 1; n <= kCreates; ++n) {
        // Numbers run from the bare name through 2 up to 16 without a gap, whichever thread got
        // which.
        const std::string id = n == 1 ? "contract-review" : "contract-review-" + std::to_string(n);
        const fs::path path = folder_ / (id + ".yaml");
        EXPECT_TRUE(paths.count(path.string())) << id;
        // The id inside must agree with the file name, so a create that moves on to another number
        // also has to write its text with that number.
        EXPECT_NE(read_file(path).find("\nid: \"" + id + "\"\n"), std::string::npos) << id;
    }
}

TEST_F(ConfigFiles, DeleteMovesTheFileToTheTrashAndReloads) {
    const fs::path trash = tavvel_test::trash_home() / "Trash";
    ASSERT_TRUE(create("Old Review").ok);
    ASSERT_FALSE(listed("old-review").is_null());
    auto r = call("delete_config_file", {{"path", (folder_ / "old-review.yaml").string()}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_TRUE(r.value.is_null());
    EXPECT_FALSE(present(folder_ / "old-review.yaml"));
    EXPECT_NE(read_file(trash / "files/old-review.yaml").find("name: \"Old Review\""),
              std::string::npos);
    // The trash keeps two files for each deletion: the content under files, and under info a
    // record whose Path line says where it came from.
    const std::string info = read_file(trash / "info/old-review.yaml.trashinfo");
    EXPECT_NE(info.find("Path=" + (folder_ / "old-review.yaml").string()), std::string::npos)
        << info;
    // The test asks for no reload of its own, so the delete command has to bring the listing up to
    // date.
    EXPECT_TRUE(listed("old-review").is_null());

    // A built-in's file comes back with the reload.
    r = call("delete_config_file", {{"path", (folder_ / "summarize.yaml").string()}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_TRUE(present(trash / "files/summarize.yaml"));
    // A built-in writes its id without quotes, unlike the starter, whose id line is quoted.
    EXPECT_NE(read_file(folder_ / "summarize.yaml").find("\nid: summarize\n"), std::string::npos);
    EXPECT_FALSE(listed("summarize").is_null());

    // Through a link to the tavvels folder: both sides are compared in canonical form.
    ASSERT_TRUE(create("Linked").ok);
    fs::create_directory_symlink(folder_, base_ / "link-to-tavvels");
    r = call("delete_config_file", {{"path", (base_ / "link-to-tavvels/linked.yaml").string()}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_FALSE(present(folder_ / "linked.yaml"));
    EXPECT_TRUE(present(trash / "files/linked.yaml"));
}

TEST_F(ConfigFiles, DeleteRefusesWhatIsNotAFileDirectlyInTheTavvelsFolder) {
    fs::create_directories(folder_ / "drafts");
    write_file(folder_ / "drafts/x.yaml", "id: x\n");
    write_file(config_->config_path(), "workspaces:\n  roots: []\n");
    write_file(base_ / "ws/notes.md", "# Notes\n");
    write_file(config_->app_data() / "beside.yaml", "id: beside\n");
    // The message for a path outside the folder repeats the whole path, while the one for
    // something that isn't a file gives only its last part. drafts/x.yaml gets the first, since it
    // lies one level too deep; drafts and gone.yaml would be in the right place but aren't files.
    const std::string under = "Path is not under a deletable config folder: ";
    const struct {
        fs::path path;
        std::string message;
    } cases[] = {
        {folder_ / "drafts/x.yaml", under + (folder_ / "drafts/x.yaml").string()},
        {config_->config_path(), under + config_->config_path().string()},
        {base_ / "ws/notes.md", under + (base_ / "ws/notes.md").string()},
        {config_->app_data() / "beside.yaml",
         under + (config_->app_data() / "beside.yaml").string()},
        {folder_ / "drafts", "Not a file: drafts"},
        {folder_ / "gone.yaml", "Not a file: gone.yaml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const auto r = call("delete_config_file", {{"path", c.path.string()}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, c.message);
    }
    // A refusal must also leave things where they were. The drafts folder is covered by the file
    // inside it, and gone.yaml was never there.
    for (const fs::path& kept : {folder_ / "drafts/x.yaml", config_->config_path(),
                                 base_ / "ws/notes.md", config_->app_data() / "beside.yaml"})
        EXPECT_TRUE(present(kept)) << kept;
}

}  // namespace
