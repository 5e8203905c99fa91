// The playbook commands through the one-command runner, each run a fresh start of the
// program on one data folder, over the English and Polish fixture playbooks in a workspace
// root: the reply's exact key order, the files an approval writes, an edit, a move and a
// copy, a damaged registry moved aside under the local time, and a registry that cannot be
// read.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/yaml.hpp"

namespace {

namespace fs = std::filesystem;
using tavvel_lib::Json;
using tavvel_test::read_file;
using tavvel_test::write_file;

// The fixtures are read from the source tree, so the tests do not depend on the working directory.
const fs::path kFixtures = fs::path(TAVVEL_SOURCE_DIR) / "tests" / "playbook" / "fixtures";

// Each test gets its own temp folder with two siblings: `workspace` holds the playbooks and `home`
// is the data folder handed to the program. As each run() is a new process, anything a later call
// knows about an earlier one has to come from files under `home`.
class PlaybookInvoke : public ::testing::Test {
  protected:
    void SetUp() override {
        // The tests compare path strings built from root_ with those in the reply and in the
        // registry, so root_ starts free of symlinks. canonical() needs a path that exists, hence
        // `workspace` is appended afterwards and created on the next line.
        root_ = fs::canonical(tmp_.path()) / "workspace";
        fs::create_directories(root_);
        for (const char* name : {"nda-en.playbook.md", "nda-pl.playbook.md"})
            fs::copy_file(kFixtures / name, root_ / name);
    }
    // Must start from the same `home` folder that run() passes as --data-dir, or the tests would
    // look for the registry where the program does not write it.
    fs::path app_data() const {
        return tavvel_lib::shell::Folders::under(tmp_.path() / "home").app_data;
    }
    // The arguments travel as one JSON text. `env` stays empty except in the test that sets the
    // time zone.
    tavvel_test::ProcessResult run(const std::string& command, const Json& args,
                                   std::map<std::string, std::optional<std::string>> env = {}) {
        auto p = tavvel_test::BackgroundProcess::start(
            tavvel_test::bin_path("tavvel-invoke"),
            {"--data-dir", (tmp_.path() / "home").string(), command, args.dump()}, {env, -1});
        return p.finish(std::chrono::seconds(120));
    }
    // The reply's JSON text (the runner may log before it).
    static std::string reply_text(const tavvel_test::ProcessResult& r) {
        // Cuts at the first brace, so a log line with a brace ahead of the reply would break the
        // parse. A reply of plain `null` has no brace; the whole output then comes back, log
        // included.
        const auto start = r.out.find('{');
        return start == std::string::npos ? r.out : r.out.substr(start);
    }
    // Uses EXPECT because ASSERT can return only from a void function. An inspection may also
    // write: in the move and copy test the registry changes come from calls to this helper alone.
    Json inspect(const fs::path& path) {
        const auto r = run("playbook_inspect", {{"path", path.string()}});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        return Json::parse(reply_text(r));
    }
    // Hands back the raw result instead of checking it, since one test expects the approval to
    // fail. `hash` is the one an earlier inspection reported.
    tavvel_test::ProcessResult approve(const fs::path& path, const std::string& hash) {
        return run("playbook_approve", {{"path", path.string()}, {"expectedHash", hash}});
    }
    // Reads the file anew on each call, so it shows what the last run left on disk. Text that does
    // not parse marks the test as failed and gives an empty node.
    tavvel_lib::util::yaml::Node registry() const {
        auto node = tavvel_lib::util::yaml::parse(read_file(app_data() / "trust.yaml"));
        EXPECT_TRUE(node) << node.error().message();
        return node ? *node : tavvel_lib::util::yaml::Node();
    }

    tavvel_test::TempDir tmp_{"tavvel-pbinv"};
    fs::path root_;
};

TEST_F(PlaybookInvoke, InspectionAnswersWithTheExactKeyOrderInBothLanguages) {
    for (const char* name : {"nda-en.playbook.md", "nda-pl.playbook.md"}) {
        const auto r = run("playbook_inspect", {{"path", (root_ / name).string()}});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const std::string text = reply_text(r);
        // Keys as the text has them, in order, at every level that the reply fixes.
        std::vector<std::string> order;
        const Json reply = Json::parse(text);
        // This works because Json keeps keys in the order of the text; a type that sorts them
        // would list `diff` first and fail the comparison.
        for (auto it = reply.begin(); it != reply.end(); ++it) order.push_back(it.key());
        EXPECT_EQ(order, (std::vector<std::string>{"path", "file_name", "hash", "trust", "playbook",
                                                   "diff", "head_tokens"}))
            << name;
        order.clear();
        for (auto it = reply["playbook"].begin(); it != reply["playbook"].end(); ++it)
            order.push_back(it.key());
        EXPECT_EQ(order, (std::vector<std::string>{"name", "description", "header", "positions",
                                                   "warnings", "errors"}))
            << name;
        order.clear();
        // Position 0 stands for the rest here: the key order of the second position is not
        // compared.
        const Json& first = reply["playbook"]["positions"][0];
        for (auto it = first.begin(); it != first.end(); ++it) order.push_back(it.key());
        EXPECT_EQ(order, (std::vector<std::string>{"id", "title", "required", "priority",
                                                   "preferred", "acceptable", "unacceptable",
                                                   "model_wording", "note", "source"}))
            << name;
        EXPECT_EQ(reply["path"], (root_ / name).string());
        // Compares the whole object, so an unapproved playbook that also carried a `previous_hash`
        // would fail.
        EXPECT_EQ(reply["trust"], Json({{"state", "unapproved"}}));
        EXPECT_TRUE(reply["playbook"]["errors"].empty()) << name;
        EXPECT_EQ(reply["playbook"]["positions"].size(), 2u) << name;
    }
    const Json pl = inspect(root_ / "nda-pl.playbook.md");
    EXPECT_EQ(pl["playbook"]["positions"][0]["id"], "okres-poufno\u015bci");
    EXPECT_EQ(pl["playbook"]["positions"][0]["source"], "Polityka 7.2");
    EXPECT_EQ(pl["playbook"]["header"]["governing_law"], "polskie");
}

// One story in stages: approve, edit, undo, move, copy. Each stage relies on the files and the
// registry as the one before left them, so the order cannot be changed.
TEST_F(PlaybookInvoke, ApprovalEditMoveAndCopy) {
    const fs::path en = root_ / "nda-en.playbook.md";
    const std::string hash = inspect(en)["hash"];
    const auto r = approve(en, hash);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The reply is `null`, which has no brace, so reply_text() returns all the output and the word
    // is searched for in it.
    EXPECT_NE(reply_text(r).find("null"), std::string::npos);

    const std::string text = read_file(app_data() / "trust.yaml");
    // A position of 0 means that the file begins with this text; what follows the version line is
    // left open.
    EXPECT_EQ(text.find("# Tavvel trust registry (ADR-0029). Managed by the app; editing it by "
                        "hand is not supported.\nversion: 1\n"),
              0u)
        << text;
    // The snapshot is named after the hash without its first seven characters.
    const fs::path snapshot = app_data() / "trust" / "playbooks" / (hash.substr(7) + ".json");
    ASSERT_TRUE(fs::is_regular_file(snapshot));
    EXPECT_EQ(Json::parse(read_file(snapshot))["name"], "Mutual NDA");
    EXPECT_EQ(inspect(en)["trust"]["state"], "approved");

    // An edit: changed, with its diff.
    const std::string original = read_file(en);
    // The new heading gives the id `term-of-the-agreement`. The fixture already has two positions,
    // so the added one has index 3, counted from 1.
    write_file(en, original + "\n## Term of the agreement\n\n- Preferred: One year.\n");
    const Json changed = inspect(en);
    // `previous_hash` is the approved hash, which lets the reply say what the file changed from.
    EXPECT_EQ(changed["trust"], Json({{"state", "changed"}, {"previous_hash", hash}}));
    EXPECT_EQ(changed["diff"]["added"],
              Json::parse(
                  R"([{"id":"term-of-the-agreement","title":"Term of the agreement","index":3}])"));
    // Puts the approved bytes back, so the hash matches again. Without this the moved file would
    // be an edited one and would not show as approved.
    write_file(en, original);

    // Moved: the entry's path is rewritten, no second entry.
    const fs::path moved = root_ / "moved.playbook.md";
    fs::rename(en, moved);
    EXPECT_EQ(inspect(moved)["trust"]["state"], "approved");
    // `auto` makes a copy, which outlives the temporary node that registry() returns; a reference
    // into that node could dangle after this line.
    auto entries = registry().find("playbooks")->items();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].find("path")->as_string(), moved.string());

    // Copied: a second entry.
    const fs::path copy = root_ / "copy.playbook.md";
    // Here the first file stays in place, so the same content at a second path adds an entry
    // instead of rewriting the first.
    fs::copy_file(moved, copy);
    EXPECT_EQ(inspect(copy)["trust"]["state"], "approved");
    entries = registry().find("playbooks")->items();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].find("path")->as_string(), copy.string());
    // The copy takes over the time of the original approval; inspecting it does not count as a new
    // one.
    EXPECT_EQ(entries[1].find("approved_at")->as_string(),
              entries[0].find("approved_at")->as_string());
}

TEST_F(PlaybookInvoke, AVersion2RegistryIsMovedAsideUnderTheLocalTime) {
    write_file(app_data() / "trust.yaml", "version: 2\nplaybooks: []\n");
    const fs::path pl = root_ / "nda-pl.playbook.md";
    // Three hours ahead of UTC, so a name in UTC would not match.
    const std::map<std::string, std::optional<std::string>> env = {{"TZ", "UTC-3"}};
    // The program picks the time for the name somewhere between these two readings, so the name
    // may hold any second from `before` to `after`.
    const std::time_t before = std::time(nullptr);
    const auto r = run("playbook_inspect", {{"path", pl.string()}}, env);
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const Json shown = Json::parse(reply_text(r));

    std::vector<std::string> names;
    // rfind with position 0 tests for a prefix, so other files in the data folder are passed over.
    for (const auto& e : fs::directory_iterator(app_data()))
        if (e.path().filename().string().rfind("trust.yaml.corrupt-", 0) == 0)
            names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), 1u);
    bool matches = false;
    for (std::time_t t = before; t <= after; ++t) {
        // In a POSIX TZ value a minus sign means east of UTC, so the three hours are added: 22:30
        // UTC gives 01:30 on the next day. gmtime_r then formats the shifted time without bringing
        // in this process's own zone.
        const std::time_t local = t + 3 * 3600;
        std::tm tm{};
        ::gmtime_r(&local, &tm);
        char buf[64];
        std::strftime(buf, sizeof buf, "trust.yaml.corrupt-%Y%m%d-%H%M%S", &tm);
        if (names[0] == buf) matches = true;
    }
    EXPECT_TRUE(matches) << names[0];
    // The old registry keeps its bytes under the new name, and the inspection alone does not start
    // a new one. That is left to the approval below.
    EXPECT_EQ(read_file(app_data() / names[0]), "version: 2\nplaybooks: []\n");
    EXPECT_FALSE(fs::exists(app_data() / "trust.yaml"));

    ASSERT_EQ(approve(pl, shown["hash"]).exit_code, 0);
    EXPECT_EQ(registry().find("version")->as_int(), 1);
    EXPECT_EQ(registry().find("playbooks")->items().size(), 1u);
}

// With a folder in the registry's place, inspection still answers but approval is refused. The
// `kept` subfolder gives the program something to lose, so clearing the way by deleting or
// renaming would show.
TEST_F(PlaybookInvoke, ARegistryThatIsAFolderGivesAReadOnlyStart) {
    fs::create_directories(app_data() / "trust.yaml" / "kept");
    const fs::path en = root_ / "nda-en.playbook.md";
    const Json shown = inspect(en);
    EXPECT_EQ(shown["trust"]["state"], "unapproved");
    const auto r = approve(en, shown["hash"]);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("The approval could not be saved."), std::string::npos) << r.out;
    EXPECT_TRUE(fs::is_directory(app_data() / "trust.yaml" / "kept"));
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(app_data() / "trust.yaml")) {
        (void)e;
        ++entries;
    }
    // Still one entry: the failed approval left no file of its own inside the folder.
    EXPECT_EQ(entries, 1u);
    // Unlike the version 2 file in the test above, the folder is not moved aside.
    for (const auto& e : fs::directory_iterator(app_data()))
        EXPECT_EQ(e.path().filename().string().rfind("trust.yaml.corrupt-", 0), std::string::npos);
}

}  // namespace
