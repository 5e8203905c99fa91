// The series commands through the headless bridge on real folders: planning's worked
// examples and every row message, the single-file name helpers, generating a Markdown series
// (what is written, what is refused before anything is written), and write_filled_output's
// checks, sent both as a JSON array of numbers and as a raw-bytes payload with headers.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/placeholders.hpp"
#include "filesystem/config.hpp"
#include "filesystem/user_config.hpp"
#include "filesystem/write_guard.hpp"
#include "lib/command_table.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/percent.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "util/hash.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib;
using filesystem::write_guard::WriteGuard;
using tavvel_test::read_file;
using tavvel_test::write_file;

constexpr const char* kSaveAs =
    "Refusing to write to a path outside the workspace or a file you opened. To keep your "
    "changes, use Save As.";
// Planning words its refusals for a row of the table. Saving and generating say "The file name has
// a character..." for the same fault, so the two sets of messages cannot be swapped in the checks.
constexpr const char* kEmptyValue = "The file name for this row has an empty value.";
constexpr const char* kEmptyName = "The file name is empty for this row.";
constexpr const char* kBadChar =
    "The file name for this row has a character a file name can't have.";
constexpr const char* kTooLong = "The file name for this row is too long.";
constexpr const char* kKind = "Only a PDF or HTML file can be saved here.";

// A directory is listed in no fixed order, so the names are sorted before they are compared.
// Dangling links are listed as well, since the entries are not followed.
std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The vector parameter makes the outer braces a list of rows. Passed straight to Json, a braced
// list whose items each look like a key and a value would become one object instead of an array.
Json rows_of(const std::vector<Json>& rows) { return Json(rows); }

// One planned row as the wire has it.
Json planned(const std::string& name, bool renamed) {
    return {{"filename", name}, {"renamed", renamed}, {"error", nullptr}};
}
Json refused(const std::string& message) {
    // A refused row still takes its place in the answer, with an empty name, so that results and
    // rows keep the same index.
    return {{"filename", ""}, {"renamed", false}, {"error", message}};
}

// Runs the commands through a headless app with three separate folders: root_ is the one workspace
// root, home_ holds the settings and the app's own folders, and outside_ is granted to nobody.
// SetUp saves the settings before the app takes over the config, and the fixture keeps its own
// pointer to the write guard so that tests can add grants or check that none were made.
class PlaceholderSeries : public ::testing::Test {
  protected:
    PlaceholderSeries()
        : root_("tavvel-series"), home_("tavvel-series-home"), outside_("tavvel-series-out") {}
    void SetUp() override {
        log::set_quiet(true);
        config_ = std::make_shared<filesystem::TavvelConfig>(home_.path() / "data");
        ASSERT_TRUE(config_->ensure_app_data());
        filesystem::UserConfig c;
        // Only this root may be written to unless a test adds a grant to the guard, which starts
        // out with none.
        c.workspaces.roots = {{root().string(), true}};
        ASSERT_TRUE(config_->save_user_config(c));
        app_ = std::make_unique<shell::HeadlessApp>(shell::Folders::under(home_.path() / "app"),
                                                    tavvel_test::program_dispatch());
        guard_ = std::make_shared<WriteGuard>();
        app_->app().manage<WriteGuard>(guard_);
        app_->app().manage<filesystem::TavvelConfig>(config_);
        fs::create_directories(home_.path() / "app" / "tmp");
    }
    // Canonical, so that paths built from it match the createdPath text in the answers even if the
    // temporary folder is reached through a link.
    fs::path root() const { return fs::canonical(root_.path()); }
    // A fresh folder in the workspace root.
    fs::path folder(const std::string& name) const {
        const fs::path dir = root() / name;
        fs::create_directories(dir);
        return dir;
    }
    // The payload is either JSON arguments or raw bytes; with raw bytes the remaining arguments
    // travel in the headers.
    shell::Response call(const std::string& name, const shell::Payload& args,
                         const shell::Headers& headers = {}) {
        return app_->invoke(name, args, headers, std::chrono::seconds(300));
    }
    shell::Response plan(const fs::path& dir, const std::string& pattern, const Json& rows) {
        return call("plan_filled_documents",
                    Json{{"directory", dir.string()}, {"filename", pattern}, {"rows", rows}});
    }
    shell::Response series(const std::string& source, const Json& rows, const std::string& dir,
                           const std::vector<std::string>& names) {
        return call(
            "generate_filled_documents",
            Json{{"sourceText", source}, {"rows", rows}, {"directory", dir}, {"filenames", names}});
    }
    // From here on work handed to the pool throws before it starts, and the command must answer
    // "<command> join failed: injected failure". The hooks stay in place for the rest of the test,
    // so this is called after the calls that are meant to succeed.
    void break_the_pool() {
        auto hooks = std::make_shared<commands::placeholders::PlaceholderPoolHooks>();
        hooks->before_work = [] { throw std::runtime_error("injected failure"); };
        app_->app().manage<commands::placeholders::PlaceholderPoolHooks>(hooks);
    }

    // Members are destroyed in reverse order, so the app, the guard and the config are gone before
    // the folders they use are removed.
    tavvel_test::TempDir root_, home_, outside_;
    std::shared_ptr<filesystem::TavvelConfig> config_;
    std::shared_ptr<WriteGuard> guard_;
    std::unique_ptr<shell::HeadlessApp> app_;
};

TEST_F(PlaceholderSeries, AreInTheCommandTableAsAsynchronousExportCommands) {
    for (const char* name :
         {"plan_filled_documents", "placeholder_suggest_unique_filename",
          "placeholder_target_exists", "generate_filled_documents", "write_filled_output"}) {
        const auto* entry = tavvel_test::program_table().find(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->subsystem, Subsystem::Export) << name;
        EXPECT_EQ(entry->mode, CommandMode::Async) << name;
    }
}

TEST_F(PlaceholderSeries, PlansTheWorkedExamplesOnRealFolders) {
    // 244 letters and ".md" make 247 bytes, the longest name planning accepts from a pattern; 245
    // letters make 248 and are refused.
    const std::string n247 = std::string(244, 'n') + ".md";
    const std::string n248 = std::string(245, 'n') + ".md";
    struct Case {
        const char* label;
        std::string pattern;
        std::vector<Json> rows;
        std::vector<std::string> existing;  // files made in the folder first
        std::vector<std::string> dangling;  // links to nothing made there
        std::vector<Json> want;
    };
    const Json acme = {{"CLIENT", "Acme"}};
    // Within a series names that differ only in case collide: "acme" after Acme.md and Acme-2.md
    // becomes acme-3.md. Against the folder the volume decides, so on a case-sensitive one acme.md
    // leaves Acme.md free. A value that itself reads as a placeholder, "[OTHER].md", leaves the
    // name unfilled and is refused like a missing value. The last row becomes 249 bytes with its
    // "-2" and is still accepted, because the length is judged before numbering.
    const std::vector<Case> cases = {
        {"letter case within the series",
         "{{CLIENT}}.md",
         {acme, acme, {{"CLIENT", "acme"}}},
         {},
         {},
         {planned("Acme.md", false), planned("Acme-2.md", true), planned("acme-3.md", true)}},
        {"the volume decides letter case against the folder",
         "{{CLIENT}}.md",
         {acme},
         {"acme.md"},
         {},
         {planned("Acme.md", false)}},
        {"a pattern without placeholders",
         "report.md",
         {Json::object(), Json::object(), Json::object()},
         {},
         {},
         {planned("report.md", false), planned("report-2.md", true), planned("report-3.md", true)}},
        {"a folder that already holds the names",
         "report.md",
         {Json::object(), Json::object()},
         {"report.md", "report-2.md", "report-3.md"},
         {},
         {planned("report-4.md", true), planned("report-5.md", true)}},
        {"numbering keeps the playbook ending, dot files and bare names",
         "{{N}}",
         {{{"N", "Q1.playbook.md"}}, {{"N", ".env"}}, {{"N", "notes"}}},
         {"Q1.playbook.md", ".env", "notes"},
         {},
         {planned("Q1-2.playbook.md", true), planned(".env-2", true), planned("notes-2", true)}},
        {"a dangling link takes its name",
         "{{CLIENT}}.md",
         {acme},
         {},
         {"Acme.md"},
         {planned("Acme-2.md", true)}},
        {"missing, empty and odd values",
         "{{CLIENT}}",
         {Json::object(),
          {{"CLIENT", ""}},
          {{"CLIENT", ".."}},
          {{"CLIENT", "a/b"}},
          {{"CLIENT", "a:b"}},
          {{"CLIENT", "CON.md"}},
          {{"CLIENT", "x."}},
          {{"CLIENT", " Acme .md "}},
          {{"CLIENT", "[OTHER].md"}}},
         {},
         {},
         {refused(kEmptyValue), refused(kEmptyName), refused(kEmptyName), refused(kBadChar),
          refused(kBadChar), refused(kBadChar), refused(kBadChar), planned("Acme .md", false),
          refused(kEmptyValue)}},
        {"a failed row holds nothing back",
         "{{CLIENT}}.md",
         {acme, Json::object(), acme},
         {},
         {},
         {planned("Acme.md", false), refused(kEmptyValue), planned("Acme-2.md", true)}},
        {"247 bytes planned, 248 too long, a numbered name not measured again",
         "{{N}}",
         {{{"N", n247}}, {{"N", n248}}, {{"N", n247}}},
         {},
         {},
         {planned(n247, false), refused(kTooLong), planned(std::string(244, 'n') + "-2.md", true)}},
    };
    int index = 0;
    for (const Case& c : cases) {
        // Each case gets a folder of its own, since a file left by one would change the numbering
        // in the next.
        const fs::path dir = folder("plan-" + std::to_string(index++));
        for (const auto& name : c.existing) write_file(dir / name, "taken");
        // The target does not exist, so a check that follows links would call the name free
        // although creating a file there would fail.
        for (const auto& name : c.dangling) fs::create_symlink(dir / "nowhere", dir / name);
        // Taken after the case's own files are in place, so the comparison after the call shows
        // whether planning added or removed an entry.
        const auto before = entries_of(dir);
        auto r = plan(dir, c.pattern, rows_of(c.rows));
        ASSERT_TRUE(r.ok) << c.label << ": " << r.value.dump();
        EXPECT_EQ(r.value.dump(), Json(c.want).dump()) << c.label;
        EXPECT_EQ(entries_of(dir), before) << c.label << ": planning writes nothing";
    }
}

TEST_F(PlaceholderSeries, PlanningGivesUpAfterTheLastNumber) {
    const fs::path dir = folder("full");
    write_file(dir / "x.md", "");
    // Together with x.md this takes 1,500 names, up to x-1500.md, the last number planning tries.
    for (int k = 2; k <= 1500; ++k) write_file(dir / ("x-" + std::to_string(k) + ".md"), "");
    auto r = plan(dir, "x.md", rows_of({Json::object(), {{"A", "b"}}}));
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value, Json({refused("No free file name was found for this row."),
                             refused("No free file name was found for this row.")}));
    // With the last name free again the row must get it, so the limit of 1500 is inclusive. A
    // search that stopped one earlier would pass the first half of the test and fail here.
    fs::remove(dir / "x-1500.md");
    auto last = plan(dir, "x.md", rows_of({Json::object()}));
    ASSERT_TRUE(last.ok);
    EXPECT_EQ(last.value, Json({planned("x-1500.md", true)}));
}

TEST_F(PlaceholderSeries, PlanningRefusesTheWholeTable) {
    const fs::path dir = folder("limits");
    std::vector<Json> rows(500, Json::object());
    // Exactly 500 rows are accepted. The first keeps r.md and numbering starts at 2, so the row at
    // index 499 gets r-500.md.
    auto five_hundred = plan(dir, "r.md", rows_of(rows));
    ASSERT_TRUE(five_hundred.ok) << five_hundred.value.dump().substr(0, 300);
    ASSERT_EQ(five_hundred.value.size(), 500u);
    EXPECT_EQ(five_hundred.value[0], planned("r.md", false));
    EXPECT_EQ(five_hundred.value[499], planned("r-500.md", true));
    // Added only after the call with 500 rows, which turns the same table into the 501-row case
    // below.
    rows.push_back(Json::object());
    struct Case {
        const char* label;
        std::string dir;
        Json rows;
        std::string want;
    };
    write_file(root() / "plain.txt", "x");
    // The first two cases also name a relative folder, and the message about the rows must win:
    // the table is judged before the folder.
    const std::vector<Case> cases = {
        {"501 rows", "relative", rows_of(rows),
         "The table has 501 rows. A series can make at most 500 files; split the file."},
        {"no rows", "relative", Json::array(), "The table has no rows to fill."},
        {"relative folder", "relative", rows_of({Json::object()}),
         "Output folder is not a full path"},
        {"blank folder", "  ", rows_of({Json::object()}), "Output folder is empty"},
        {"missing folder", (root() / "missing").string(), rows_of({Json::object()}),
         "Output folder does not exist"},
        {"file as folder", (root() / "plain.txt").string(), rows_of({Json::object()}),
         "Output path is not a folder"},
    };
    for (const Case& c : cases) {
        auto r = call("plan_filled_documents",
                      Json{{"directory", c.dir}, {"filename", "r.md"}, {"rows", c.rows}});
        ASSERT_FALSE(r.ok) << c.label;
        EXPECT_EQ(r.value, Json(c.want)) << c.label;
    }
    // A cell has to be text. The number 1 is refused as an argument and is not turned into "1".
    auto not_text = plan(dir, "r.md", Json::array({{{"A", 1}}}));
    EXPECT_FALSE(not_text.ok);

    break_the_pool();
    auto joined = plan(dir, "r.md", rows_of({Json::object()}));
    ASSERT_FALSE(joined.ok);
    EXPECT_EQ(joined.value, Json("plan_filled_documents join failed: injected failure"));
}

TEST_F(PlaceholderSeries, SuggestsAFreeNameAndTellsWhetherANameIsTaken) {
    const fs::path dir = folder("single");
    const fs::path sub = folder("single/sub");
    write_file(dir / "report.md", "");
    write_file(dir / "report-2.md", "");
    fs::create_symlink(dir / "nowhere", dir / "gone.md");
    const std::string d = dir.string();
    struct Case {
        const char* label;
        std::string dir;
        std::string name;
        std::string suggested;
        bool exists;
    };
    // Both commands get the same arguments, so each case fixes what they say about one name. A
    // missing folder still gives the name back trimmed, while a blank folder or a blank name comes
    // back untouched. A name with a separator is reported as not existing and gets no number,
    // although the file it points at is there.
    const std::vector<Case> cases = {
        {"numbered past the taken names", d, " report.md ", "report-3.md", true},
        {"a free name, trimmed", d, " fresh.md\t", "fresh.md", false},
        {"a dangling link is taken", d, "gone.md", "gone-2.md", true},
        {"a folder as the name", d, "sub", "sub-2", true},
        {"a missing folder", d + "/missing", " report.md ", "report.md", false},
        {"a blank folder gives the name back as it came", "  ", " report.md ", " report.md ",
         false},
        {"a blank name", d, "  ", "  ", false},
        // Names that are no plain file name are never joined to the folder: the file these
        // would reach exists.
        {"a name climbing out", sub.string(), " ../report.md ", "../report.md", false},
        {"an absolute name", d, (dir / "report.md").string(), (dir / "report.md").string(), false},
    };
    for (const Case& c : cases) {
        const Json args = {{"directory", c.dir}, {"filename", c.name}};
        auto s = call("placeholder_suggest_unique_filename", args);
        ASSERT_TRUE(s.ok) << c.label << ": " << s.value.dump();
        EXPECT_EQ(s.value, Json(c.suggested)) << c.label;
        auto e = call("placeholder_target_exists", args);
        ASSERT_TRUE(e.ok) << c.label;
        EXPECT_EQ(e.value, Json(c.exists)) << c.label;
    }

    // With report.md and report-2.md from above, names up to report-999.md are now taken and the
    // search gives up. This limit is lower than the 1500 of planning, so the two commands can
    // disagree about a very full folder.
    for (int i = 3; i <= 999; ++i) write_file(dir / ("report-" + std::to_string(i) + ".md"), "");
    auto full = call("placeholder_suggest_unique_filename",
                     Json{{"directory", d}, {"filename", "report.md"}});
    ASSERT_FALSE(full.ok);
    EXPECT_EQ(full.value, Json("Could not find a free filename after 1000 attempts"));
}

TEST_F(PlaceholderSeries, WritesEachRowAndReportsTheOnesThatCannotBeWritten) {
    const fs::path dir = folder("series");
    write_file(dir / "b.md", "mine, not the series'");
    // The hash of the user's own file is taken first, so the check after the run proves that the
    // failed row did not touch its contents.
    const std::string hash_before = util::sha256_hex(read_file(dir / "b.md"));
    // The source has both identity keys, a placeholder in the front matter, one in the body and
    // one in inline code, so a written file shows removal, filling and leaving alone at once.
    const std::string source =
        "---\nid: doc_aaaaaaaaaaaa\ntitle: Letter to [NAME]\ntavvel:\n  kind: letter\n---\n"
        "Dear [NAME], `[NAME]` stays.\n";
    // The name " b.md " is trimmed before use and collides with the file already there. The line
    // feed in the third value becomes a space in the title but stays in the body.
    auto r = series(source, rows_of({{{"NAME", "Ann"}}, {{"NAME", "Bob"}}, {{"NAME", "Cy\nD"}}}),
                    dir.string(), {"a.md", " b.md ", "c.md"});
    ASSERT_TRUE(r.ok) << r.value.dump();
    // `row` counts from 0, so the second row is reported as 1. A failed row does not stop the
    // series: c.md is still written after it.
    const Json want = {{"created",
                        {{{"createdPath", (dir / "a.md").string()}, {"filename", "a.md"}},
                         {{"createdPath", (dir / "c.md").string()}, {"filename", "c.md"}}}},
                       {"failed",
                        {{{"row", 1},
                          {"filename", "b.md"},
                          {"error", "A file with that name already exists: b.md"}}}}};
    EXPECT_EQ(r.value.dump(), want.dump());
    EXPECT_EQ(util::sha256_hex(read_file(dir / "b.md")), hash_before);
    EXPECT_EQ(read_file(dir / "a.md"),
              "---\ntitle: Letter to Ann\n---\nDear Ann, `[NAME]` stays.\n");
    EXPECT_EQ(read_file(dir / "c.md"),
              "---\ntitle: Letter to Cy D\n---\nDear Cy\nD, `[NAME]` stays.\n");
    // The exact list also shows that no temporary file is left behind by the rows that were
    // written or by the one that failed.
    EXPECT_EQ(entries_of(dir), (std::vector<std::string>{"a.md", "b.md", "c.md"}));
    // The written files get no grant of their own.
    EXPECT_TRUE(guard_->gesture_entries().empty());

    // Two rows of one name: the first is written, the second fails.
    auto twice = series("[X]", rows_of({{{"X", "one"}}, {{"X", "two"}}}), dir.string(),
                        {"same.md", "same.md"});
    ASSERT_TRUE(twice.ok) << twice.value.dump();
    EXPECT_EQ(twice.value["created"].size(), 1u);
    EXPECT_EQ(twice.value["failed"].dump(),
              Json({{{"row", 1},
                     {"filename", "same.md"},
                     {"error", "A file with that name already exists: same.md"}}})
                  .dump());
    EXPECT_EQ(read_file(dir / "same.md"), "one");

    // A filled text over 64 MiB fails its row; the next row is still written.
    const std::string value(16'777'216, 'v');
    auto big = series("[A][A][A][A]x", rows_of({{{"A", value}}, {{"A", "small"}}}), dir.string(),
                      {"big.md", "small.md"});
    ASSERT_TRUE(big.ok) << big.value.dump().substr(0, 300);
    EXPECT_EQ(big.value["failed"].dump(),
              Json({{{"row", 0},
                     {"filename", "big.md"},
                     {"error", "The filled document is too large to save."}}})
                  .dump());
    EXPECT_EQ(read_file(dir / "small.md"), "smallsmallsmallsmallx");
    EXPECT_FALSE(fs::exists(dir / "big.md"));
}

TEST_F(PlaceholderSeries, ARowWhoseCellDoesNotFitItsTypeMakesNoFile) {
    const fs::path dir = folder("typed");
    const std::string source = "[WHO] owes [SUM:money] by [DUE:date], size [S:choice(S|M)].\n";
    // Each of the last three rows has one cell that does not fit its type. Cells that are absent
    // are not judged: the first row has no S and the third no SUM, and neither is an error for
    // that.
    auto r = series(source,
                    rows_of({{{"WHO", "Ann"}, {"SUM", "1 234,50 €"}, {"DUE", "2026-12-18"}},
                             {{"WHO", "Bob"}, {"SUM", "Leeds"}},
                             {{"WHO", "Cy"}, {"DUE", "2026-02-31"}},
                             {{"WHO", "Di"}, {"S", "XL"}}}),
                    dir.string(), {"a.md", "b.md", "c.md", "d.md"});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value["created"].size(), 1u) << r.value.dump();
    const Json failed = r.value["failed"];
    // Asserted before indexing, so a shorter list stops the test here and prints the whole answer.
    ASSERT_EQ(failed.size(), 3u) << r.value.dump();
    EXPECT_EQ(failed[0]["row"], 1);
    EXPECT_EQ(failed[0]["error"],
              "The value for SUM does not fit: “Leeds” is not an amount of money. Write digits "
              "with an optional currency, such as 1,234.50, 1 234,50 € or EUR 99.");
    EXPECT_EQ(failed[1]["error"],
              "The value for DUE does not fit: 2026-02-31 is not a day of the calendar: "
              "February 2026 has 28 days.");
    EXPECT_EQ(failed[2]["error"],
              "The value for S does not fit: “XL” is not one of the options: S or M.");
    // The type check comes before the write, so the three refused rows leave not even an empty
    // file. The accepted amount is written as it was typed, with its space, comma and euro sign.
    EXPECT_EQ(entries_of(dir), std::vector<std::string>{"a.md"});
    EXPECT_EQ(read_file(dir / "a.md"),
              "Ann owes 1 234,50 € by 2026-12-18, size [S:choice(S|M)].\n");
}

TEST_F(PlaceholderSeries, RefusesBeforeWritingAnything) {
    const fs::path dir = folder("refused");
    const std::string d = dir.string();
    fs::create_directories(home_.path() / "data");
    // The grant makes the folder writable as far as the workspace rule goes. The refusal of
    // settings.yaml below therefore comes from the rule for the app's private files, not from the
    // folder being outside the workspace.
    guard_->allow_dir(home_.path() / "data");
    std::vector<std::string> ten;
    for (int i = 0; i < 10; ++i) ten.push_back("row" + std::to_string(i) + ".md");
    std::vector<std::string> one_bad = ten;
    // One bad name in the middle of ten. The first six are fine, so a series that judged each name
    // just before writing would leave six files behind.
    one_bad[6] = "why?.md";
    std::vector<Json> ten_rows(10, Json::object());
    // 10,485,760 bytes is 10 MiB, the largest source accepted; the refused case adds one byte.
    const std::string at_limit(10'485'760, 's');
    struct Case {
        const char* label;
        std::string source;
        Json rows;
        std::string dir;
        std::vector<std::string> names;
        std::string want;
    };
    // Several cases are wrong in more than one way, and the message shows which check comes first:
    // the rows, then the size of the source, then the number of names, and only then the folder.
    // In the last case fine.md would be allowed, but one refused target must stop the whole
    // series.
    const std::vector<Case> cases = {
        {"no rows, whatever the names",
         "x",
         Json::array(),
         d,
         {"a.md"},
         "The table has no rows to fill."},
        {"501 rows",
         "x",
         rows_of(std::vector<Json>(501, Json::object())),
         "relative",
         {},
         "The table has 501 rows. A series can make at most 500 files; split the file."},
        {"source too large",
         at_limit + "x",
         rows_of(ten_rows),
         "relative",
         {},
         "The document is too large to fill."},
        {"one name fewer than rows", "x", rows_of(ten_rows), "relative",
         std::vector<std::string>(ten.begin(), ten.end() - 1),
         "The file names do not match the rows."},
        {"folder refused", "x", rows_of(ten_rows), "relative", ten,
         "Output folder is not a full path"},
        {"one refused name among ten", "x", rows_of(ten_rows), d, one_bad,
         "The file name has a character a file name can't have."},
        {"a folder no root holds", "x", rows_of(ten_rows), outside_.path().string(), ten, kSaveAs},
        {"the guard refuses one target",
         "x",
         rows_of({Json::object(), Json::object()}),
         (home_.path() / "data").string(),
         {"fine.md", "settings.yaml"},
         std::string(filesystem::private_files::kAppPrivateMessage)},
    };
    const auto data_before = entries_of(home_.path() / "data");
    for (const Case& c : cases) {
        auto r = series(c.source, c.rows, c.dir, c.names);
        ASSERT_FALSE(r.ok) << c.label;
        EXPECT_EQ(r.value, Json(c.want)) << c.label;
    }
    // None of the refused calls may leave a file, not even for rows whose own name and target were
    // fine.
    EXPECT_TRUE(entries_of(dir).empty());
    EXPECT_TRUE(entries_of(outside_.path()).empty());
    EXPECT_EQ(entries_of(home_.path() / "data"), data_before);

    // The same text without the extra byte must go through and be written in full, which fixes the
    // limit from both sides.
    auto exact = series(at_limit, rows_of({Json::object()}), d, {"limit.md"});
    ASSERT_TRUE(exact.ok) << exact.value.dump();
    EXPECT_EQ(fs::file_size(dir / "limit.md"), 10'485'760u);

    break_the_pool();
    auto joined = series("x", rows_of({Json::object()}), d, {"pool.md"});
    ASSERT_FALSE(joined.ok);
    EXPECT_EQ(joined.value, Json("generate_filled_documents join failed: injected failure"));
    EXPECT_FALSE(fs::exists(dir / "pool.md"));
}

// write_filled_output, each case sent both ways: the JSON array of numbers, and the raw
// bytes with the folder and the name in percent-encoded headers.
class WriteFilledOutput : public PlaceholderSeries {
  public:
    static std::string percent(const std::string& text) { return tavvel_test::percent(text); }
    // Same signature as as_raw, so a test can hold either one as a member pointer and run the same
    // cases through both.
    shell::Response as_numbers(const std::string& dir, const std::string& name,
                               const shell::Bytes& bytes) {
        Json contents = Json::array();
        // Space for the whole array is reserved once, because the limit test sends 67,108,864
        // numbers and growing the array step by step would copy them again and again.
        contents.get_ref<Json::array_t&>().reserve(bytes.size());
        for (uint8_t b : bytes) contents.push_back(b);
        return call(
            "write_filled_output",
            Json{{"directory", dir}, {"filename", name}, {"contents", std::move(contents)}});
    }
    shell::Response as_raw(const std::string& dir, const std::string& name,
                           const shell::Bytes& bytes) {
        return call("write_filled_output", bytes,
                    {{"directory", percent(dir)}, {"filename", percent(name)}});
    }
};

TEST_F(WriteFilledOutput, AcceptsPdfAndHtmlNamesTheSameWayBothWays) {
    const fs::path numbers = folder("numbers");
    const fs::path raw = folder("raw");
    // A zero byte, 255, a line feed and a lone C3, which is not valid UTF-8: any treatment of the
    // contents as text on the way would change or cut them.
    const shell::Bytes bytes = {'%', 'P', 'D', 'F', 0, 255, '\n', 0xC3};
    struct Case {
        const char* label;
        std::string name;
        std::string want;  // the written name, or the message
        bool ok;
    };
    // The last extension decides, in any letter case, so "report.pdf.md" is refused and "pdf" has
    // no extension at all. The general name checks come before the kind: "a/b.txt" gets the
    // message about the separator, not the one about PDF and HTML.
    const std::vector<Case> cases = {
        {"upper-case extension", " Report.PDF ", "Report.PDF", true},
        {"htm", "page.htm", "page.htm", true},
        {"html", "Caf\xc3\xa9 r\xc3\xa9sum\xc3\xa9.Html", "Caf\xc3\xa9 r\xc3\xa9sum\xc3\xa9.Html",
         true},
        {"markdown", "report.md", kKind, false},
        {"pdf before md", "report.pdf.md", kKind, false},
        {"no extension", "pdf", kKind, false},
        {"separator before kind", "a/b.txt", "File name contains a path separator", false},
        {"device name", "CON.pdf", "The file name has a character a file name can't have.", false},
    };
    // Each way of sending writes to its own folder. In a shared one the second round would find
    // the names from the first already taken.
    for (const auto& [dir, send] : {std::pair{numbers, &WriteFilledOutput::as_numbers},
                                    std::pair{raw, &WriteFilledOutput::as_raw}}) {
        for (const Case& c : cases) {
            auto r = (this->*send)(dir.string(), c.name, bytes);
            ASSERT_EQ(r.ok, c.ok) << c.label << ": " << r.value.dump();
            if (c.ok) {
                EXPECT_EQ(
                    r.value.dump(),
                    Json({{"createdPath", (dir / c.want).string()}, {"filename", c.want}}).dump())
                    << c.label;
                EXPECT_EQ(read_file(dir / c.want), std::string(bytes.begin(), bytes.end()))
                    << c.label;
            } else {
                EXPECT_EQ(r.value, Json(c.want)) << c.label;
            }
        }
        // A name taken already: refused, the file untouched.
        auto again = (this->*send)(dir.string(), "page.htm", {'x'});
        ASSERT_FALSE(again.ok);
        EXPECT_EQ(again.value, Json("A file with that name already exists: page.htm"));
        EXPECT_EQ(read_file(dir / "page.htm"), std::string(bytes.begin(), bytes.end()));
        // A folder outside the roots, not granted.
        auto outside = (this->*send)(outside_.path().string(), "a.pdf", bytes);
        ASSERT_FALSE(outside.ok);
        EXPECT_EQ(outside.value, Json(kSaveAs));
        // The folder before the name.
        auto relative = (this->*send)("relative", "a.md", bytes);
        ASSERT_FALSE(relative.ok);
        EXPECT_EQ(relative.value, Json("Output folder is not a full path"));
        // Zero bytes make an empty file.
        auto empty = (this->*send)(dir.string(), "empty.pdf", {});
        ASSERT_TRUE(empty.ok) << empty.value.dump();
        EXPECT_EQ(fs::file_size(dir / "empty.pdf"), 0u);
    }
    // Equal listings show that both ways accepted and refused the same names.
    EXPECT_EQ(entries_of(numbers), entries_of(raw));
    EXPECT_TRUE(entries_of(outside_.path()).empty());
    // Neither way of saving gives the written files a grant of their own in the guard.
    EXPECT_TRUE(guard_->gesture_entries().empty());
}

TEST_F(WriteFilledOutput, SixtyFourMebibytesAreTheLimitChecksBeforeTheFolder) {
    const fs::path dir = folder("limit");
    // 67,108,864 bytes is 64 MiB. The first and last bytes differ from the filler, so a copy that
    // is cut or shifted at either end changes the hash.
    shell::Bytes bytes(67'108'864, 'b');
    bytes.front() = 0;
    bytes.back() = 255;
    auto raw = as_raw(dir.string(), "max.pdf", bytes);
    ASSERT_TRUE(raw.ok) << raw.value.dump();
    EXPECT_EQ(util::sha256_hex(read_file(dir / "max.pdf")),
              util::sha256_hex(
                  std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    // The app takes this many numbers when it gets them as parsed values. The limit of 8,388,608
    // values belongs to the runner that reads JSON text.
    auto numbers = as_numbers(dir.string(), "max.html", bytes);
    ASSERT_TRUE(numbers.ok) << numbers.value.dump();
    EXPECT_EQ(fs::file_size(dir / "max.html"), 67'108'864u);

    // One byte over the limit, and the same vector is then sent both ways.
    bytes.push_back('x');
    // A folder that would be refused: the size is judged first.
    for (auto send : {&WriteFilledOutput::as_raw, &WriteFilledOutput::as_numbers}) {
        auto r = (this->*send)("relative", "over.pdf", bytes);
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.value, Json("The file is too large to save."));
    }
    EXPECT_EQ(entries_of(dir), (std::vector<std::string>{"max.html", "max.pdf"}));
}

TEST_F(WriteFilledOutput, ArgumentsAreReadBeforeTheCommandRuns) {
    const fs::path dir = folder("args");
    const std::string d = dir.string();
    struct Case {
        const char* label;
        shell::Payload payload;
        shell::Headers headers;
        std::string want;
    };
    // A value outside 0 to 255 must be refused and not wrapped: 256 cut to a byte would silently
    // become 0. In the headers "%FF" decodes to a byte that cannot occur in UTF-8, and "%00" to a
    // NUL, at which a C path would end early and name another folder.
    const std::vector<Case> cases = {
        {"a value of 256",
         Json{{"directory", d}, {"filename", "a.pdf"}, {"contents", {1, 256}}},
         {},
         "invalid args `contents` for command `write_filled_output`: invalid value: integer `256`, "
         "expected u8"},
        {"a negative value",
         Json{{"directory", d}, {"filename", "a.pdf"}, {"contents", {-1}}},
         {},
         "invalid args `contents` for command `write_filled_output`: invalid value: integer `-1`, "
         "expected u8"},
        {"no filename header",
         shell::Bytes{1},
         {{"directory", d}},
         "invalid args `filename` for command `write_filled_output`: command write_filled_output "
         "missing required header filename"},
        {"a header that is not UTF-8",
         shell::Bytes{1},
         {{"directory", d}, {"filename", "a%FF.pdf"}},
         "invalid args `filename` for command `write_filled_output`: the header is not "
         "percent-encoded UTF-8"},
        {"a NUL in the folder",
         shell::Bytes{1},
         {{"directory", d + "%00x"}, {"filename", "a.pdf"}},
         "invalid args `directory` for command `write_filled_output`: a path cannot contain a NUL "
         "character"},
    };
    for (const Case& c : cases) {
        auto r = call("write_filled_output", c.payload, c.headers);
        ASSERT_FALSE(r.ok) << c.label;
        EXPECT_EQ(r.value, Json(c.want)) << c.label;
    }
    // These errors arise while the arguments are read, so the folder must still be empty, even
    // where the folder and the name were both good.
    EXPECT_TRUE(entries_of(dir).empty());

    break_the_pool();
    auto joined = as_raw(d, "pool.pdf", {1});
    ASSERT_FALSE(joined.ok);
    EXPECT_EQ(joined.value, Json("write_filled_output join failed: injected failure"));
    EXPECT_FALSE(fs::exists(dir / "pool.pdf"));
}

// The series as the page makes it in PDF and in HTML: plan the names, then for every row fill
// the source, export it and save the bytes. The PDF bytes travel raw both ways; the page is
// sent back as JSON numbers.
class SeriesExport : public WriteFilledOutput {
  public:
    // Runs a tool from /usr/bin on a saved file and gives back what it printed. A failing tool is
    // recorded but does not stop the test, so the caller goes on with whatever text there is.
    static std::string judge(const std::string& tool, const std::vector<std::string>& args) {
        const auto r = tavvel_test::run_process("/usr/bin/" + tool, args);
        EXPECT_EQ(r.exit_code, 0) << tool << ": " << r.err;
        return r.out;
    }
    struct Client {
        std::string name;
        std::string amount;
    };
    // The list is the same on each call, so names, rows and clients built from separate calls can
    // be matched by index. Entry i - 1 is "Client i" with the amount 100 * i and ".50 EUR", so the
    // third is Client 3 with 300.50 EUR.
    static std::vector<Client> clients() {
        std::vector<Client> out;
        for (int i = 1; i <= 18; ++i)
            out.push_back({"Client " + std::to_string(i), std::to_string(100 * i) + ".50 EUR"});
        // A repeated name is numbered; a name beyond ASCII travels percent-encoded.
        out.push_back({"Client 3", "7.25 EUR"});
        out.push_back({"M\xc3\xbcller Caf\xc3\xa9", "9.99 EUR"});
        return out;
    }
    static Json rows() {
        Json out = Json::array();
        for (const Client& c : clients()) out.push_back({{"CLIENT", c.name}, {"AMOUNT", c.amount}});
        return out;
    }
    // The id line is the whole front matter, so it must be gone from the filled text, and the PDF
    // test looks for it in the result.
    static constexpr const char* kSource =
        "---\nid: doc_aaaaaaaaaaaa\n---\n# Invoice for {{CLIENT}}\n\nTo pay: [AMOUNT:money].\n";

    // The planned names: all of them free, the repeated one numbered.
    std::vector<std::string> planned_names(const fs::path& dir, const std::string& pattern) {
        // Keep the order of the answer: the name at index i belongs to row i, and the export loops
        // rely on that. An error in a row is recorded here, where its text can still be shown.
        auto plan_r = plan(dir, pattern, rows());
        EXPECT_TRUE(plan_r.ok) << plan_r.value.dump();
        std::vector<std::string> names;
        for (const Json& p : plan_r.value) {
            EXPECT_TRUE(p["error"].is_null()) << p.dump();
            names.push_back(p["filename"].get<std::string>());
        }
        return names;
    }
    // Fills through the command and not by calling fill directly, so the text goes the same way as
    // a caller's request would.
    std::string filled(const Json& row) {
        auto r = call("apply_placeholders", Json{{"text", kSource}, {"values", row}});
        EXPECT_TRUE(r.ok) << r.value.dump();
        return r.value.get<std::string>();
    }
};

TEST_F(SeriesExport, TwentyRowsBecomeTwentyPdfFiles) {
    const fs::path dir = folder("pdf series");
    const auto names = planned_names(dir, "{{CLIENT}}.pdf");
    ASSERT_EQ(names.size(), 20u);
    EXPECT_EQ(names[18], "Client 3-2.pdf");
    const auto all = clients();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Json row = rows()[i];
        auto pdf = call(
            "export_to_pdf",
            Json{{"content", filled(row)}, {"title", all[i].name}, {"includeMetadata", false}});
        // A PDF answer arrives as raw bytes and not as a JSON value, so both the success and the
        // bytes are checked before the pointer is followed.
        ASSERT_TRUE(pdf.ok && pdf.raw) << pdf.value.dump();
        auto saved = as_raw(dir.string(), names[i], *pdf.raw);
        ASSERT_TRUE(saved.ok) << saved.value.dump();
        EXPECT_EQ(saved.value["filename"], names[i]);
    }
    // 20 files for 20 rows: had two rows shared a name, the count would be lower, so this covers
    // the repeated client too.
    ASSERT_EQ(entries_of(dir).size(), 20u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const std::string file = (dir / names[i]).string();
        const std::string info = judge("pdfinfo", {file});
        // The spaces are the padding pdfinfo puts after its label. The line feed behind the name
        // matters because "Client 1" is also the start of "Client 10" to "Client 18".
        EXPECT_NE(info.find("Title:           " + all[i].name + "\n"), std::string::npos) << info;
        const std::string text = judge("pdftotext", {"-enc", "UTF-8", file, "-"});
        EXPECT_NE(text.find("Invoice for " + all[i].name + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("To pay: " + all[i].amount + "."), std::string::npos) << text;
        // The identity of the source must not show up in the text of a copy.
        EXPECT_EQ(text.find("doc_aaaaaaaaaaaa"), std::string::npos) << text;
    }
}

TEST_F(SeriesExport, TwentyRowsBecomeTwentyHtmlPages) {
    const fs::path dir = folder("html series");
    const auto names = planned_names(dir, "{{CLIENT}}.html");
    ASSERT_EQ(names.size(), 20u);
    EXPECT_EQ(names[18], "Client 3-2.html");
    const auto all = clients();
    std::vector<std::string> pages;
    for (std::size_t i = 0; i < all.size(); ++i) {
        auto page = call("export_to_html", Json{{"content", filled(rows()[i])},
                                                {"title", all[i].name},
                                                {"includeMetadata", false}});
        ASSERT_TRUE(page.ok) << page.value.dump();
        pages.push_back(page.value.get<std::string>());
        // The page comes back as text, so its UTF-8 bytes are copied out one by one to be sent as
        // numbers.
        const shell::Bytes bytes(pages.back().begin(), pages.back().end());
        auto saved = as_numbers(dir.string(), names[i], bytes);
        ASSERT_TRUE(saved.ok) << saved.value.dump();
    }
    ASSERT_EQ(entries_of(dir).size(), 20u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const std::string page = read_file(dir / names[i]);
        // The saved page must equal the exported one byte for byte, which covers the name beyond
        // ASCII sent through JSON numbers.
        EXPECT_EQ(page, pages[i]);
        // The closing tag ends the match, so the page for Client 1 cannot pass with the title of
        // Client 10.
        EXPECT_NE(page.find("<title>" + all[i].name + "</title>"), std::string::npos);
        EXPECT_NE(page.find("Invoice for " + all[i].name + "</h1>"), std::string::npos);
        EXPECT_NE(page.find("To pay: " + all[i].amount + "."), std::string::npos);
    }
}

}  // namespace
