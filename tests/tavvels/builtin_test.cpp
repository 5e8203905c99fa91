// The built-in tavvels: their embedded texts, the restore into the tavvels folder with its
// summary line, what it repairs, what it never touches and the backups it keeps.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "tavvels/builtin.hpp"
#include "tavvels/storage.hpp"
#include "tavvels/types.hpp"
#include "util/log.hpp"

namespace {
using namespace tavvel_lib;
using namespace tavvel_lib::tavvels;
namespace fs = std::filesystem;
using tavvel_test::read_file;
using tavvel_test::write_file;

// Each test gets its own temporary configuration folder, with the tavvels in its "tavvels"
// subfolder. That subfolder does not exist until a restore or the test itself creates it.
class Builtins : public ::testing::Test {
  protected:
    void SetUp() override { log::set_quiet(true); }
    filesystem::TavvelConfig config() const { return filesystem::TavvelConfig(tmp_.path()); }
    fs::path dir() const { return tmp_.path() / "tavvels"; }
    fs::path file(const std::string& id) const { return dir() / (id + ".yaml"); }
    // Lists every directory entry, not only .yaml files, so a stray backup or temporary file would
    // change the count.
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir()))
            out.insert(e.path().filename().string());
        return out;
    }
    // Returns how many files were written. A failed restore also gives 0, but it is recorded as a
    // test failure first, so it cannot pass for "nothing to do".
    std::size_t restore(bool playbook = true) const {
        auto n = builtin::restore_builtins_with(config(), playbook);
        EXPECT_TRUE(n) << n.error().message();
        return n.value_or(0);
    }
    // summarize.yaml as it would stand after a hand edit.
    void edit_summarize(const std::string& from, const std::string& to) const {
        // Only the first match is replaced. The assertion catches a search text that no longer
        // occurs in the embedded file, which would otherwise leave it unedited and make the case
        // meaningless. A failed assertion leaves this helper only; the calling test goes on.
        std::string text = read_file(file("summarize"));
        const auto at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        write_file(file("summarize"), text);
    }
    tavvel_test::TempDir tmp_{"tavvel-builtins"};
};

// The expected reading of one embedded text. An empty optional means the text must leave the
// setting out, which differs from zero: playbook-check has to state a temperature of 0, while
// analyze-and-translate must state none.
struct Row {
    const char* id;
    const char* name;
    types::OutputType output;
    std::vector<std::string> variables;
    types::ExecutionMode mode;
    std::optional<float> temperature;
    std::optional<uint32_t> max_tokens;
    const char* version;
    const char* category;
    const char* icon;
};

// Pins the whole bundled table, its order included, since rows are matched by index. Adding,
// moving or editing a built-in tavvel means changing the matching row here.
TEST(BuiltinTexts, EveryRowReadsAsItsTavvel) {
    using types::ExecutionMode;
    using types::OutputType;
    const std::vector<Row> rows = {
        {"summarize",
         "Summarize",
         OutputType::Text,
         {"length", "style"},
         ExecutionMode::Fast,
         0.3f,
         500,
         "1.0.0",
         "writing",
         "summarize"},
        {"expand",
         "Expand",
         OutputType::Text,
         {"expansion-level"},
         ExecutionMode::Fast,
         0.5f,
         1500,
         "1.0.0",
         "writing",
         "expand-text"},
        {"simplify",
         "Simplify",
         OutputType::Text,
         {"target-audience"},
         ExecutionMode::Fast,
         0.3f,
         1000,
         "1.0.0",
         "writing",
         "minimize-2"},
        {"refine",
         "Refine",
         OutputType::Text,
         {"focus"},
         ExecutionMode::Fast,
         0.3f,
         2000,
         "1.0.0",
         "writing",
         "feather"},
        {"change-tone",
         "Change Tone",
         OutputType::Text,
         {"tone"},
         ExecutionMode::Fast,
         0.4f,
         2000,
         "1.0.0",
         "writing",
         "sliders-horizontal"},
        {"continue-writing",
         "Continue Writing",
         OutputType::Text,
         {"length"},
         ExecutionMode::Fast,
         0.6f,
         1000,
         "1.0.0",
         "writing",
         "pen-line"},
        {"generate-title",
         "Generate Title",
         OutputType::Text,
         {"max-words", "style"},
         ExecutionMode::Fast,
         0.4f,
         60,
         "1.0.0",
         "metadata",
         "heading"},
        {"action-items",
         "Action Items",
         OutputType::Text,
         {"include"},
         ExecutionMode::Fast,
         0.2f,
         800,
         "1.0.0",
         "analysis",
         "list-checks"},
        {"extract-key-points",
         "Extract Key Points",
         OutputType::Text,
         {"max-points"},
         ExecutionMode::Fast,
         0.2f,
         500,
         "1.0.0",
         "analysis",
         "list"},
        {"generate-tags",
         "Generate Tags",
         OutputType::List,
         {"max_tags"},
         ExecutionMode::Fast,
         0.2f,
         200,
         "1.0.0",
         "metadata",
         "tag"},
        {"fix-grammar",
         "Fix Grammar",
         OutputType::Text,
         {},
         ExecutionMode::Fast,
         0.1f,
         2000,
         "1.0.0",
         "writing",
         "spell-check"},
        {"analyze-and-translate",
         "Extract & Translate",
         OutputType::Text,
         {},
         ExecutionMode::Fast,
         std::nullopt,
         std::nullopt,
         "3.0.0",
         "advanced",
         "workflow"},
        {"risk-assessment",
         "Risk Assessment",
         OutputType::TrafficLight,
         {"jurisdiction", "perspective"},
         ExecutionMode::Quality,
         0.2f,
         6000,
         "2.3.1",
         "analysis",
         "scale"},
        {"plain-language-notes",
         "Plain-Language Notes",
         OutputType::Annotations,
         {},
         ExecutionMode::Quality,
         0.2f,
         6000,
         "1.0.0",
         "analysis",
         "highlight"},
        {"translate",
         "Translate",
         OutputType::Text,
         {"formality", "target-language"},
         ExecutionMode::Fast,
         0.2f,
         2000,
         "1.0.0",
         "translation",
         "globe"},
        {"playbook-check",
         "Playbook Check",
         OutputType::PlaybookVerdicts,
         {},
         ExecutionMode::Quality,
         0.0f,
         std::nullopt,
         "1.0.1",
         "analysis",
         "clipboard-check"},
        {"draft-playbook",
         "Draft Playbook",
         OutputType::Text,
         {"our_side"},
         ExecutionMode::Quality,
         0.2f,
         6000,
         "1.0.1",
         "analysis",
         "clipboard-list"},
    };
    const auto& table = builtin::builtin_tavvels();
    // This has to stop the test on a mismatch, because the loop below indexes table by the
    // positions in rows.
    ASSERT_EQ(table.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        EXPECT_EQ(table[i].id, r.id) << i;
        auto t = types::tavvel_from_yaml(table[i].text);
        ASSERT_TRUE(t) << r.id << ": " << t.error().message();
        EXPECT_EQ(t->id, r.id);
        EXPECT_EQ(t->name, r.name);
        EXPECT_EQ(t->output.type, r.output) << r.id;
        // The vectors are compared in order, so a row must name its variables in the order in
        // which the parsed map yields them.
        std::vector<std::string> vars;
        for (const auto& [k, v] : t->variables) {
            vars.push_back(k);
            EXPECT_TRUE(v.label) << r.id << "." << k;
        }
        EXPECT_EQ(vars, r.variables) << r.id;
        EXPECT_EQ(t->params.mode, r.mode) << r.id;
        EXPECT_EQ(t->params.temperature, r.temperature) << r.id;
        EXPECT_EQ(t->params.max_tokens, r.max_tokens) << r.id;
        EXPECT_EQ(t->meta.version, r.version) << r.id;
        EXPECT_TRUE(t->meta.builtin) << r.id;
        EXPECT_EQ(t->meta.author, "Tavvel Team") << r.id;
        EXPECT_EQ(t->ui.category, r.category) << r.id;
        EXPECT_EQ(t->ui.icon, r.icon) << r.id;
        // The texts carry no engine line, as checked next, so this value is what the parser fills
        // in by itself.
        EXPECT_EQ(t->engine, types::EngineType::Llm);
        // None sets the engine or the times.
        EXPECT_EQ(std::string(table[i].text).find("\nengine:"), std::string::npos) << r.id;
        EXPECT_EQ(std::string(table[i].text).find("created:"), std::string::npos) << r.id;
        // Exactly two tavvels carry a batch section; on every other one its mere presence fails
        // the test.
        const bool batched =
            std::string(r.id) == "risk-assessment" || std::string(r.id) == "playbook-check";
        EXPECT_EQ(t->batch.has_value(), batched) << r.id;
        if (batched) EXPECT_EQ(t->batch->shared_context, types::SharedContext::Definitions);
        EXPECT_EQ(t->output.missing_clauses, std::string(r.id) == "risk-assessment") << r.id;
        // Every variable the template reads is declared.
        for (const auto& v : r.variables) {
            // A variable counts as read when its name occurs in the template or in the optional
            // system prompt.
            const bool read = t->template_.find(v) != std::string::npos ||
                              (t->system && t->system->find(v) != std::string::npos);
            EXPECT_TRUE(read) << r.id << " never reads " << v;
        }
    }
    // Index 11 is analyze-and-translate, whose template only chains two other built-ins. Both ids
    // have to stay in the table for the chain to refer to something bundled.
    auto chain = types::tavvel_from_yaml(table[11].text);
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->template_, "{{chain \"extract-key-points\" \"translate\"}}");
    EXPECT_FALSE(chain->meta.tags.empty());
}

// A first restore writes all the files and logs one line for each plus a summary; a second one
// over the same folder finds nothing to do. The inner block ends the first capture before the
// second begins.
TEST_F(Builtins, AnEmptyFolderGetsAllSeventeenWithTheSummaryLine) {
    {
        log::Capture capture;
        EXPECT_EQ(restore(), 17u);
        EXPECT_EQ(names().size(), 17u);
        for (const auto& row : builtin::builtin_tavvels()) {
            auto t = storage::load_tavvel(file(std::string(row.id)));
            ASSERT_TRUE(t) << row.id;
            EXPECT_TRUE(t->meta.builtin);
            EXPECT_TRUE(capture.contains("INFO Restored builtin tavvel: " + std::string(row.id) +
                                         " -> \"" + file(std::string(row.id)).string() + "\""));
        }
        EXPECT_TRUE(capture.contains("INFO Restored 17 builtin tavvels (out of 17 bundled)"));
        // rfind with start position 0 can match only at the beginning, so a result of 0 means the
        // file opens with this text. The comment header survives because the embedded text is
        // written out, not a re-serialized tavvel.
        EXPECT_EQ(
            read_file(file("summarize"))
                .rfind(
                    "# Summarize\n# Create a concise summary in 2-3 sentences\n\nid: summarize\n",
                    0),
            0u);
    }

    // A second reload writes nothing and logs no summary.
    log::Capture second;
    // The files just written must count as current. If they did not, every launch would rewrite
    // them.
    EXPECT_EQ(restore(), 0u);
    EXPECT_FALSE(second.contains("builtin tavvels (out of"));
}

// The switch takes two tavvels out of the work but not out of the total: 17 bundled less 2 gives
// 15 restored, and the summary still says "out of 17".
TEST_F(Builtins, WithThePlaybookSwitchOffTheTwoPlaybookTavvelsAreLeftAlone) {
    log::Capture capture;
    EXPECT_EQ(restore(false), 15u);
    EXPECT_FALSE(fs::exists(file("playbook-check")));
    EXPECT_FALSE(fs::exists(file("draft-playbook")));
    EXPECT_TRUE(capture.contains("INFO Restored 15 builtin tavvels (out of 17 bundled)"));
    // An existing broken playbook file is not looked at either.
    write_file(file("playbook-check"), "not: [yaml");
    EXPECT_EQ(restore(false), 0u);
    EXPECT_EQ(read_file(file("playbook-check")), "not: [yaml");
    // Turning the switch on again accounts for two writes: the broken playbook-check is replaced
    // and the missing draft-playbook is created.
    EXPECT_EQ(restore(true), 2u);
    EXPECT_TRUE(storage::load_tavvel(file("playbook-check")));
}

// One edit to a freshly restored summarize.yaml and what the next restore must do about it. An
// empty log means that no message is checked, not that none may appear.
struct DiskCase {
    const char* what;
    std::string from;  // edit made to summarize.yaml
    std::string to;
    bool rewritten;
    bool backed_up;
    std::string log;
};

// Together the cases give the rule: a readable file is rewritten when it is still flagged builtin
// and its version differs from the embedded one, and it is backed up first if more than the
// version was changed. A file that cannot be read or parsed is backed up and rewritten.
TEST_F(Builtins, WhatTheRestoreRepairsAndWhatItLeavesAlone) {
    // Versions are compared for equality as text, not by order: 9.9.9 is replaced just as 0.9.0
    // is, and "1.0" does not equal 1.0.0. An edit under the current version stays, and clearing
    // the builtin flag protects even a stale file.
    const std::vector<DiskCase> cases = {
        {"template edited, same version", "Summarize the following", "Condense the following",
         false, false, ""},
        {"older version, untouched content", "version: 1.0.0", "version: 0.9.0", true, false,
         "INFO Bundled tavvel summarize on disk is stale (v0.9.0 → v1.0.0) — restoring from "
         "embedded"},
        {"newer version", "version: 1.0.0", "version: 9.9.9", true, false,
         "is stale (v9.9.9 → v1.0.0)"},
        {"versions differ only in form", "version: 1.0.0", "version: \"1.0\"", true, false,
         "is stale (v1.0 → v1.0.0)"},
        {"stale and edited", "author: Tavvel Team\n  version: 1.0.0",
         "author: Me\n  version: 0.9.0", true, true, "is stale"},
        {"flag cleared", "builtin: true", "builtin: false", false, false, ""},
        {"flag cleared and stale", "builtin: true\n  author: Tavvel Team\n  version: 1.0.0",
         "builtin: false\n  author: Tavvel Team\n  version: 0.1.0", false, false, ""},
        {"not YAML any more", "id: summarize", "id: [summarize", true, true,
         "WARN Bundled tavvel summarize on disk does not parse: "},
        {"not UTF-8", "name: Summarize", "name: \xff", true, true,
         "WARN Cannot read bundled tavvel summarize from disk: "},
    };
    for (const auto& c : cases) {
        // Starting from an empty folder also removes the backup of the previous case, which would
        // otherwise satisfy or break the backup check below.
        fs::remove_all(dir());
        restore();
        edit_summarize(c.from, c.to);
        // Taken after the edit, so it holds the user's version: the text that must either stay in
        // place or turn up in the backup.
        const std::string before = read_file(file("summarize"));
        // Opened after the preparing restore, so that the messages checked below come from the
        // second one.
        log::Capture capture;
        const std::size_t n = restore();
        EXPECT_EQ(n, c.rewritten ? 1u : 0u) << c.what;
        const std::string after = read_file(file("summarize"));
        EXPECT_EQ(after != before, c.rewritten) << c.what;
        if (c.rewritten) {
            auto t = storage::load_tavvel(file("summarize"));
            ASSERT_TRUE(t) << c.what;
            EXPECT_EQ(t->meta.version, "1.0.0");
            EXPECT_TRUE(capture.contains("INFO Restored 1 builtin tavvels (out of 17 bundled)"));
        }
        if (!c.log.empty()) {
            EXPECT_TRUE(capture.contains(c.log)) << c.what;
        }
        EXPECT_EQ(fs::exists(dir() / "summarize.yaml.bak"), c.backed_up) << c.what;
        if (c.backed_up) {
            // The backup must be byte for byte what was on disk, including content that is not
            // valid UTF-8 or YAML.
            EXPECT_EQ(read_file(dir() / "summarize.yaml.bak"), before) << c.what;
            EXPECT_TRUE(capture.contains("summarize.yaml.bak")) << c.what;
        }
    }
}

// When the plain .bak name is already taken, the earlier backup is kept and the new one gets a
// name with something between "summarize.yaml." and ".bak".
TEST_F(Builtins, ABrokenFileAtABuiltinPathSurvivesAsItsBackupEveryTime) {
    restore();
    write_file(file("summarize"), "my notes: [unfinished\n");
    write_file(dir() / "summarize.yaml.bak", "an older backup");
    EXPECT_EQ(restore(), 1u);
    EXPECT_EQ(read_file(dir() / "summarize.yaml.bak"), "an older backup");
    std::vector<fs::path> stamped;
    for (const auto& e : fs::directory_iterator(dir())) {
        const std::string n = e.path().filename().string();
        // The plain name has to be excluded by hand: in "summarize.yaml.bak" the same dot serves
        // both the prefix and the suffix, so it passes the first two tests.
        if (n.starts_with("summarize.yaml.") && n.ends_with(".bak") && n != "summarize.yaml.bak") {
            stamped.push_back(e.path());
        }
    }
    ASSERT_EQ(stamped.size(), 1u);
    EXPECT_EQ(read_file(stamped[0]), "my notes: [unfinished\n");
    // Backups are never loaded as tavvels.
    auto all = storage::load_all_tavvels(config());
    ASSERT_TRUE(all);
    // The folder now holds 19 entries, 17 tavvels and two backups, one of which would not even
    // parse.
    EXPECT_EQ(all->size(), 17u);
}

// A folder sits where expand.yaml belongs. It must be renamed whole, with its contents, and a
// regular file written in its place; all 17 are counted because none of the others exists yet.
TEST_F(Builtins, AFolderUnderABuiltinsNameIsMovedAsideNotFollowed) {
    fs::create_directories(file("expand") / "inside");
    write_file(file("expand") / "inside" / "keep.txt", "kept");
    EXPECT_EQ(restore(), 17u);
    EXPECT_TRUE(storage::load_tavvel(file("expand")));
    EXPECT_EQ(read_file(dir() / "expand.yaml.bak" / "inside" / "keep.txt"), "kept");
}

TEST_F(Builtins, DeletedBuiltinComesBackWithFreshTimesAndOtherFilesAreNotTouched) {
    restore();
    // This file shares a built-in's id, has the flag set and an old version, so it would look
    // stale if files were matched by id. Only the file name decides, and mine.yaml belongs to no
    // built-in.
    write_file(
        dir() / "mine.yaml",
        "id: summarize\nname: Mine\ntemplate: T\nmeta:\n  builtin: true\n  version: 0.0.1\n");
    const std::string mine = read_file(dir() / "mine.yaml");
    fs::remove(file("risk-assessment"));
    // The second of slack allows for a time stored in whole seconds: a restore at 10.7 saved as 10
    // still lies after 9.7.
    const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
    EXPECT_EQ(restore(), 1u);
    auto t = storage::load_tavvel(file("risk-assessment"));
    ASSERT_TRUE(t);
    EXPECT_GE(t->meta.created, before);
    // The embedded text has no times, so both are set at the restore and must be the same instant,
    // not two separate clock readings.
    EXPECT_EQ(t->meta.created, t->meta.updated);
    EXPECT_EQ(read_file(dir() / "mine.yaml"), mine);
}

TEST_F(Builtins, AFolderThatCannotBeCreatedStopsTheRestoreFirst) {
    // A regular file at the folder's path makes creating the directory fail, whatever rights the
    // test runs with.
    write_file(dir(), "a file, not a folder");
    // Called directly because the fixture's restore would record the expected error as a failure.
    // The caller must get that error and not a count of 0.
    auto n = builtin::restore_builtins_with(config(), true);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "Failed to create tavvels directory");
}

}  // namespace
