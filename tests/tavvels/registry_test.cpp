// The tavvel registry on a real tavvels folder: reload with the built-ins, create and its
// refusals, update with its ids from names, delete, duplicate at the text level, render with
// the output-language directive, and edits of one tavvel at the same time. Files are checked
// byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "tavvels/builtin.hpp"
#include "tavvels/registry.hpp"
#include "tavvels/storage.hpp"
#include "util/log.hpp"

namespace {

using namespace tavvel_lib;
using namespace tavvel_lib::tavvels;
namespace fs = std::filesystem;
using registry::TavvelRegistry;
using tavvel_test::read_file;
using tavvel_test::write_file;
using types::Tavvel;

// The branch taken depends on whether language_name has a value when the directive is rendered.
// The text ends with a line break, yet the systems expected in RenderAppendsTheLanguageDirective
// have none, so the registry must trim the rendered directive.
constexpr const char* kDirective =
    "{{#if language_name}}Write the answer in {{language_name}}.{{else}}Write the answer in "
    "the document's own language.{{/if}}\n";

// Written in the layout the registry itself uses: two header lines repeating name and description,
// then the keys. The rename test relies on the description, which has to come back as the second
// header line after an edit.
const char* kUserFile =
    "# Mine\n# My own tavvel\n\n"
    "id: mine\n"
    "name: Mine\n"
    "description: My own tavvel\n"
    "template: |\n"
    "  Do it to {{content}}\n"
    "meta:\n"
    "  builtin: false\n"
    "  created: 2024-01-01T00:00:00Z\n"
    "  updated: 2024-01-01T00:00:00Z\n";

// gtest builds a new fixture object for each test, so every test starts from its own folder, one
// user tavvel with the id "mine" and the built-ins. Tests may therefore damage files freely, and
// their counts start at 18.
class Registry : public ::testing::Test {
  protected:
    // A fatal failure here makes gtest skip the test body, so the tests can use reg_ without
    // checking it for null.
    void SetUp() override {
        log::set_quiet(true);
        // The file has to exist before the registry is made, because the tests expect "mine" to be
        // known without a reload of their own.
        write_file(dir() / "mine.yaml", kUserFile);
        auto r = TavvelRegistry::with_playbook_availability(config(), true);
        ASSERT_TRUE(r) << r.error().message();
        reg_ = *r;
    }
    // The config takes the root, not the tavvels folder: dir() adds that last step itself. A new
    // config is made on each call, and all of them point at the same temporary root.
    filesystem::TavvelConfig config() const { return filesystem::TavvelConfig(tmp_.path()); }
    fs::path dir() const { return tmp_.path() / "tavvels"; }
    // Asks storage for the path instead of joining strings, so the tests look where the registry
    // writes. For "brief" the file name is brief.yaml, as the user_files() checks confirm.
    fs::path file(const std::string& id) const { return storage::get_tavvel_path(config(), id); }
    // Parses a minimal YAML text and overwrites a few fields, so everything not set here holds the
    // value the reader gives to an absent key. CreateWritesANewFileAndNeverReplacesOne sees those
    // values in the written file.
    static Tavvel record(const std::string& id, const std::string& name,
                         const std::string& tmpl = "Work on {{content}}") {
        auto t = types::tavvel_from_yaml("id: x\nname: x\ntemplate: T\n");
        // An ASSERT macro returns without a value and would not compile in a function that returns
        // a Tavvel, hence the non-fatal check.
        EXPECT_TRUE(t);
        t->id = id;
        t->name = name;
        t->template_ = tmpl;
        // Fixed times instead of the clock make the created file predictable down to the byte.
        t->meta.created = *util::parse_rfc3339("2024-05-01T10:00:00Z");
        t->meta.updated = t->meta.created;
        return *t;
    }
    // Lists everything in the folder that does not bear a built-in's file name, whatever its
    // extension. A leftover old file or a stray partial file would show up here, which is why
    // tests compare the whole list and not just the files they expect.
    std::vector<std::string> user_files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir())) {
            const std::string name = e.path().filename().string();
            bool builtin = false;
            // The comparison is by file name, not content, so a built-in's file still counts as
            // built-in if a test has changed its text.
            for (const auto& b : builtin::builtin_tavvels()) {
                builtin = builtin || name == storage::file_name_for_id(b.id);
            }
            if (!builtin) out.push_back(name);
        }
        // Directory iteration has no defined order; sorting lets tests compare against a literal
        // list.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Turns success into a text of its own, so a call that should have failed gives a readable
    // mismatch instead of a read of an error that is not there.
    static std::string error_of(const Status& s) { return s ? "(no error)" : s.error().message(); }
    // The same for calls that return a value; overload resolution picks between the two, so tests
    // write error_of for either kind.
    template <class T>
    static std::string error_of(const Result<T>& r) {
        return r ? "(no error)" : r.error().message();
    }

    // Members are destroyed in reverse order, so the registry pointer is released before the
    // folder object it works on. Keep this order.
    tavvel_test::TempDir tmp_{"tavvel-registry"};
    std::shared_ptr<TavvelRegistry> reg_;
};

// Polish letters fold to their plain Latin ones, while other characters outside ASCII act as
// separators. "Résumé" becomes "r-sum": the first é turns into a hyphen and the one at the end is
// trimmed away. A run of separators gives one hyphen, so " / " adds just one. When nothing is
// left, as with Cyrillic text or an empty name, the slug is "tavvel", so an id is never empty.
TEST(TavvelSlug, NamesFoldToIds) {
    // The row with the byte \xff is a name that is not valid UTF-8; the byte must act as a
    // separator and not fail the call. Its literal is split in two because a hex escape takes in
    // every hex digit after it, and b is one.
    const struct {
        const char* name;
        const char* slug;
    } cases[] = {
        {"Zażółć gęślą jaźń", "zazolc-gesla-jazn"},
        {"  Review: NDA / Version 2  ", "review-nda-version-2"},
        {"Résumé", "r-sum"},
        {"ŁÓDŹ 2024", "lodz-2024"},
        {"!!! ???", "tavvel"},
        {"Привет", "tavvel"},
        {"", "tavvel"},
        {"a\xff"
         "b",
         "a-b"},
        {"Already-a-slug", "already-a-slug"},
    };
    for (const auto& c : cases) EXPECT_EQ(registry::slug_for_name(c.name), c.slug) << c.name;
}

// The copy is made by editing lines of text, not by parsing and writing again, so comments, blank
// lines, key order and unknown keys survive. An indented id line is not the tavvel's id and is
// passed over. A broken_reasons line with its list inline is dropped, while the block form stays
// as it is.
TEST(TavvelDuplicateText, OnlyTheIdBuiltinAndInlineReasonsChange) {
    const struct {
        const char* source;
        const char* copy;
    } cases[] = {
        {"# c\nid: a\nname: A\nmeta:\n  builtin: true\n  author: x\n",
         "# c\nid: a-copy\nname: A\nmeta:\n  builtin: false\n  author: x\n"},
        // Carriage returns go, a missing final line end stays missing.
        {"id: a\r\nmeta:\r\n    builtin: true", "id: a-copy\nmeta:\n    builtin: false"},
        // Only the first id line, only builtin inside meta.
        {"id: a\nui:\n  builtin: true\nid: b\n", "id: a-copy\nui:\n  builtin: true\nid: b\n"},
        {"id: a\nmeta: {builtin: true, author: x}\n",
         "id: a-copy\nmeta: {builtin: false, author: x}\n"},
        {"id: a\nbroken_reasons: [x]\nbroken_reasons:\n  - y\n",
         "id: a-copy\nbroken_reasons:\n  - y\n"},
        {"  id: nested\nid: a\n\n\n# end\n", "  id: nested\nid: a-copy\n\n\n# end\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(registry::duplicate_text(c.source, "a-copy"), c.copy) << c.source;
    }
}

TEST_F(Registry, ReloadRestoresTheBuiltinsAndReadsEveryFile) {
    // Seventeen built-ins plus "mine". Adding or removing a built-in changes this figure and the
    // other counts in the tests below.
    EXPECT_EQ(reg_->count(), 18u);
    // The folder held just mine.yaml before SetUp made the registry, so these files were written
    // while it loaded.
    for (const auto& b : builtin::builtin_tavvels())
        EXPECT_TRUE(fs::exists(file(std::string(b.id))));
    auto mine = reg_->get("mine");
    ASSERT_TRUE(mine) << mine.error().message();
    // loaded_from ties the record to the file it came from. An edit needs this to remove a file
    // whose name does not match the id; see AHandMadeFileIsReplacedByTheFileOfItsId.
    EXPECT_EQ(mine->loaded_from, file("mine").string());
    EXPECT_FALSE(mine->broken_reasons);
    EXPECT_EQ(error_of(reg_->get("nope")), "Tavvel not found: nope");

    // A tavvel naming a variable it does not declare loads, marked broken.
    write_file(dir() / "odd.yaml", "id: odd\nname: Odd\ntemplate: \"{{variables.ghost}}\"\n");
    // The file was written behind the registry's back, so it takes a reload to make it known.
    ASSERT_TRUE(reg_->reload());
    auto odd = reg_->get("odd");
    ASSERT_TRUE(odd);
    ASSERT_TRUE(odd->broken_reasons);
    EXPECT_FALSE(odd->broken_reasons->empty());
    // Broken is a mark, not a lock: the tavvel still renders, even though its variable has no
    // value in the empty context.
    EXPECT_TRUE(reg_->render("odd", {}));

    auto listed = reg_->list();
    ASSERT_TRUE(listed);
    // The 18 from before plus "odd". A tavvel marked as broken is listed with the others.
    ASSERT_EQ(listed->size(), 19u);
    // Order is by name and not by id, compared as plain strings. Tavvels that share a name, such
    // as a duplicate and its source, may stand next to each other and still pass.
    EXPECT_TRUE(std::is_sorted(listed->begin(), listed->end(),
                               [](const Tavvel& a, const Tavvel& b) { return a.name < b.name; }));
}

TEST_F(Registry, CreateWritesANewFileAndNeverReplacesOne) {
    Tavvel fresh = record("brief", "Brief");
    fresh.meta.builtin = true;  // a new tavvel is never a built-in
    // The caller's flag must be cleared, not obeyed: a user tavvel stored as built-in could be
    // neither edited nor deleted afterwards.
    auto made = reg_->create(fresh);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_FALSE(made->meta.builtin);
    EXPECT_EQ(made->loaded_from, file("brief").string());
    // The whole file is compared, including the keys record() left out, which come out with their
    // defaults. The empty description leaves a header line of "# " with its trailing space, and
    // the times are the ones in the record, not the time of the call.
    EXPECT_EQ(read_file(file("brief")),
              "# Brief\n# \n\n"
              "id: brief\n"
              "name: Brief\n"
              "description: \"\"\n"
              "output:\n"
              "  type: text\n"
              "variables: {}\n"
              "params:\n"
              "  mode: fast\n"
              "engine: llm\n"
              "template: Work on {{content}}\n"
              "meta:\n"
              "  builtin: false\n"
              "  author: user\n"
              "  version: 1.0.0\n"
              "  tags: []\n"
              "  created: 2024-05-01T10:00:00Z\n"
              "  updated: 2024-05-01T10:00:00Z\n"
              "ui: {}\n");
    EXPECT_EQ(reg_->get("brief")->name, "Brief");

    // An id held by a tavvel (a built-in too) or only by a file is refused; nothing changes.
    write_file(file("stray"), "not: [a tavvel\n");
    // Taken before the refused calls, so the later comparison shows that the built-in's file kept
    // its exact bytes.
    const std::string summarize = read_file(file("summarize"));
    const std::string exists = "Tavvel already exists: ";
    // Each message is the start of the expected error. The rows for a taken id give the sentence
    // up to its end, while those for a bad id and a bad template stop before the details.
    const struct {
        Tavvel tavvel;
        std::string message;
    } cases[] = {
        {record("brief", "Other"),
         exists + "brief. Choose another id, or edit the existing tavvel."},
        {record("summarize", "Mine"),
         exists + "summarize. Choose another id, or edit the existing tavvel."},
        {record("stray", "Stray"),
         exists + "stray. Choose another id, or edit the existing tavvel."},
        {record("Bad Id", "Bad"), "Validation errors: "},
        {record("broken", "Broken", "{{#if content}}open"), "Template validation failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tavvel.id);
        const std::string error = error_of(reg_->create(c.tavvel));
        // Cutting the error to the length of the expected text makes this a prefix check, and a
        // mismatch still prints the differing part.
        EXPECT_EQ(error.substr(0, c.message.size()), c.message);
    }
    // The unreadable file has an open bracket and yields no tavvel, so memory alone could not have
    // told that its id was taken. Its text must outlive the refusal.
    EXPECT_EQ(read_file(file("stray")), "not: [a tavvel\n");
    EXPECT_EQ(read_file(file("summarize")), summarize);
    EXPECT_EQ(reg_->get("brief")->name, "Brief");
    // The template is checked before anything is written, so a refused tavvel leaves no file
    // behind.
    EXPECT_FALSE(fs::exists(file("broken")));
    EXPECT_EQ(user_files(), (std::vector<std::string>{"brief.yaml", "mine.yaml", "stray.yaml"}));
}

// The id of an edited tavvel is decided by its name. An unchanged name keeps the id; a new name
// gives a new slug, a new file and the removal of the old one. The steps build on each other, so
// their order matters.
TEST_F(Registry, UpdateTakesItsIdFromANewNameAndRemovesTheOldFile) {
    ASSERT_TRUE(reg_->create(record("zazolc-gesla-jazn", "Taken")));
    // No reload follows, so the registry does not know this id. The rename below has to look at
    // the folder as well as at its own records to step over it.
    write_file(file("zazolc-gesla-jazn-2"), "id: hand-made\n");  // a file only

    // Same name: the id stays, whatever id the edit carries.
    Tavvel edit = *reg_->get("mine");
    // The first argument of update selects the tavvel. An id changed inside the record is ignored,
    // so an edit cannot move a tavvel onto another id.
    edit.id = "elsewhere";
    edit.template_ = "New {{content}}";
    auto same = reg_->update("mine", edit);
    ASSERT_TRUE(same) << same.error().message();
    EXPECT_EQ(same->id, "mine");
    EXPECT_NE(read_file(file("mine")).find("template: New {{content}}\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(file("elsewhere")));

    // A new name: its slug, past the taken ones.
    edit = *reg_->get("mine");
    edit.name = "Zażółć gęślą jaźń";
    auto renamed = reg_->update("mine", edit);
    ASSERT_TRUE(renamed) << renamed.error().message();
    // The slug is zazolc-gesla-jazn, held by the tavvel "Taken"; the suffix -2 is held by the
    // hand-made file; -3 is the first that is free in both places.
    EXPECT_EQ(renamed->id, "zazolc-gesla-jazn-3");
    EXPECT_EQ(renamed->loaded_from, file("zazolc-gesla-jazn-3").string());
    EXPECT_FALSE(fs::exists(file("mine")));
    EXPECT_EQ(error_of(reg_->get("mine")), "Tavvel not found: mine");
    // rfind with position 0 can match at the start alone, so this checks how the text begins. The
    // header is written anew from the new name and the old description, with the new id under it.
    const std::string text = read_file(file("zazolc-gesla-jazn-3"));
    EXPECT_EQ(text.rfind("# Zażółć gęślą jaźń\n# My own tavvel\n\nid: zazolc-gesla-jazn-3\n", 0),
              0u)
        << text;
    EXPECT_EQ(read_file(file("zazolc-gesla-jazn-2")), "id: hand-made\n");

    // A name whose slug is the tavvel's own id keeps it.
    edit = *reg_->get("zazolc-gesla-jazn-3");
    // This name slugs to zazolc-gesla-jazn-3, the id the tavvel already has. Its own id and file
    // must not count as taken, or a change of spelling would push it on to another suffix.
    edit.name = "Zazolc gesla jazn 3";
    auto own = reg_->update("zazolc-gesla-jazn-3", edit);
    ASSERT_TRUE(own) << own.error().message();
    EXPECT_EQ(own->id, "zazolc-gesla-jazn-3");
    // Three files: "Taken", the hand-made one and the renamed one. Nothing is left of "mine" or
    // "elsewhere".
    EXPECT_EQ(user_files(),
              (std::vector<std::string>{"zazolc-gesla-jazn-2.yaml", "zazolc-gesla-jazn-3.yaml",
                                        "zazolc-gesla-jazn.yaml"}));

    // Built-ins and missing ids are refused, and nothing is written.
    const std::string before = read_file(file("summarize"));
    // Refused even though the record is passed back unchanged: the check is about which tavvel it
    // is, not about what differs.
    EXPECT_EQ(error_of(reg_->update("summarize", *reg_->get("summarize"))),
              "Cannot modify builtin tavvel: summarize. Create a copy instead.");
    EXPECT_EQ(read_file(file("summarize")), before);
    EXPECT_EQ(error_of(reg_->update("gone", record("gone", "Gone"))), "Tavvel not found: gone");
}

TEST_F(Registry, AHandMadeFileIsReplacedByTheFileOfItsId) {
    // Made by hand under another name: after an edit only the id's own file remains, so
    // a reload cannot bring the old text back.
    write_file(dir() / "notes.yml", "id: notes\nname: Notes\ntemplate: old\n");
    // Loads the hand-made file, so the record's loaded_from names notes.yml while its id maps to
    // notes.yaml.
    ASSERT_TRUE(reg_->reload());
    Tavvel edit = *reg_->get("notes");
    // The name stays, so the id stays too; the file still has to move from the .yml name to the
    // one that belongs to the id.
    edit.template_ = "new";
    ASSERT_TRUE(reg_->update("notes", edit));
    EXPECT_FALSE(fs::exists(dir() / "notes.yml"));
    // Reading the folder again is the real proof: with both files present, two texts would claim
    // the id "notes".
    ASSERT_TRUE(reg_->reload());
    EXPECT_EQ(reg_->get("notes")->template_, "new");
}

TEST_F(Registry, DeleteRemovesTheFileAndRefusesBuiltins) {
    ASSERT_TRUE(reg_->delete_tavvel("mine"));
    EXPECT_FALSE(fs::exists(file("mine")));
    EXPECT_EQ(error_of(reg_->get("mine")), "Tavvel not found: mine");
    // A second delete is an error, not a silent success, so a caller learns that the id was
    // already gone.
    EXPECT_EQ(error_of(reg_->delete_tavvel("mine")), "Tavvel not found: mine");
    EXPECT_EQ(error_of(reg_->delete_tavvel("summarize")),
              "Cannot delete builtin tavvel: summarize. It will be restored on next startup.");
    EXPECT_TRUE(fs::exists(file("summarize")));
    // Just the built-ins remain; the refused delete took none away.
    EXPECT_EQ(reg_->count(), 17u);
}

// The copy's id is the source's id with "-copy", then "-copy-2" once that is taken. The name is
// not changed, so source and copy share it until the user edits one.
TEST_F(Registry, DuplicateCopiesTheFileTextUnderAFreeId) {
    const std::string source = read_file(file("summarize"));
    auto first = reg_->duplicate("summarize");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->id, "summarize-copy");
    EXPECT_FALSE(first->meta.builtin);
    EXPECT_EQ(first->name, reg_->get("summarize")->name);
    // The expected text comes from the source file by two replacements, so any other difference in
    // the copy fails. The lengths 15 and 16 are those of the searched strings, line breaks
    // included, and must change with them.
    std::string expected = source;
    expected.replace(expected.find("\nid: summarize\n"), 15, "\nid: summarize-copy\n");
    expected.replace(expected.find("  builtin: true\n"), 16, "  builtin: false\n");
    EXPECT_EQ(read_file(file("summarize-copy")), expected);

    auto second = reg_->duplicate("summarize");
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->id, "summarize-copy-2");
    // The copy is a user tavvel: it may be edited and deleted.
    EXPECT_TRUE(reg_->delete_tavvel("summarize-copy"));
    EXPECT_EQ(error_of(reg_->duplicate("nope")), "Tavvel not found: nope");
}

// Covers rendering with no directive, with one set, and after it is taken away, using one tavvel
// without system text and one whose system text ends in spaces and line breaks.
TEST_F(Registry, RenderAppendsTheLanguageDirective) {
    ASSERT_TRUE(reg_->create(record("plain", "Plain", "Fix: {{content}}")));
    Tavvel with_system = record("sys", "Sys");
    with_system.system = "Be brief.  \n\n";
    ASSERT_TRUE(reg_->create(with_system));

    // Passing no language leaves out the whole document, so the last row of the table tests a
    // missing document and not a document without a language.
    const auto context = [](std::optional<std::string> language) {
        types::ExecutionContext c;
        c.content = "<b>Tom & Jerry</b> \"quoted\"";
        if (language) {
            c.document = types::DocumentContext{};
            c.document->language = language;
        }
        return c;
    };
    // No directive yet: the system text is the tavvel's own.
    auto bare = reg_->render("plain", context("pl"));
    ASSERT_TRUE(bare) << bare.error().message();
    // Without a directive the system part stays absent, which is not the same as an empty string.
    EXPECT_FALSE(bare->system);
    // Document text reaches the prompt as written, never as entities.
    EXPECT_EQ(bare->prompt, "Fix: <b>Tom & Jerry</b> \"quoted\"");

    reg_->set_language_directive(std::string(kDirective));
    const std::string other = "Write the answer in the document's own language.";
    // The code is trimmed and compared without regard to case, so "PL " gives Polish. It must then
    // match as a whole: "pl-PL" is not reduced to "pl". A code without a known name leaves
    // language_name unset, and the directive takes its else branch.
    const struct {
        std::optional<std::string> language;
        std::string directive;
    } cases[] = {
        {"PL ", "Write the answer in Polish."},
        {"de", "Write the answer in German."},
        {"It", "Write the answer in Italian."},
        {"pt", other},
        {"pl-PL", other},
        {std::nullopt, other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language.value_or("(no document)"));
        auto plain = reg_->render("plain", context(c.language));
        ASSERT_TRUE(plain) << plain.error().message();
        // With no system text of its own, the tavvel gets the directive as its entire system part,
        // with no blank line in front.
        EXPECT_EQ(plain->system, c.directive);
        auto sys = reg_->render("sys", context(c.language));
        ASSERT_TRUE(sys) << sys.error().message();
        // The end of the tavvel's text, "Be brief.  \n\n", is trimmed first, then one blank line
        // and the directive follow. Without the trim the gap would depend on how the author ended
        // the text.
        EXPECT_EQ(sys->system, "Be brief.\n\n" + c.directive);
    }
    reg_->set_language_directive(std::nullopt);
    // Once the directive is gone the text comes back with its trailing spaces and line breaks:
    // trimming belongs to the joining and does not touch the stored tavvel.
    EXPECT_EQ(reg_->render("sys", context("pl"))->system, "Be brief.  \n\n");

    // Preview renders a bare template string that belongs to no stored tavvel, and must leave
    // markup unescaped just as render does.
    auto shown = reg_->preview("[{{content}}]", context("pl"));
    ASSERT_TRUE(shown) << shown.error().message();
    EXPECT_EQ(*shown, "[<b>Tom & Jerry</b> \"quoted\"]");
    EXPECT_EQ(error_of(reg_->preview("{{#each}}", context("pl"))),
              "Failed to render template string");
}

// Faults come back as a list instead of stopping at the first one, and each has a path that points
// at its field.
TEST_F(Registry, ValidationListsTheFaultsInOrder) {
    Tavvel bad = record("Bad Id", "Bad", "{{#if x}}");
    bad.system = "{{/each}}";
    const auto faults = reg_->validate_tavvel_value(bad);
    // Three is the least that lets the first fault and the last two be different entries; more may
    // lie between them, so the template and system faults are counted from the end.
    ASSERT_GE(faults.size(), 3u);
    EXPECT_EQ(faults[0].path, "/id");
    EXPECT_EQ(faults[faults.size() - 2].path, "/template");
    EXPECT_EQ(faults.back().path, "/system");
    EXPECT_EQ(faults.back().message, "Template validation failed");
    EXPECT_TRUE(reg_->validate_tavvel_value(*reg_->get("mine")).empty());
}

// Eight threads rename the same tavvel to eight different names. Their slugs differ, so without
// one update excluding the others several could succeed, each leaving its own file.
TEST_F(Registry, EditsOfOneTavvelAtTheSameTimeLeaveOneRecordAndOneFile) {
    constexpr int kThreads = 8;
    // Counts all threads in before letting any go on, which makes the updates overlap as closely
    // as possible.
    std::latch start(kThreads);
    std::atomic<int> renamed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop changes it while threads run. The rest
        // is shared by reference, which holds because all threads are joined before those
        // variables end.
        threads.emplace_back([&, i] {
            // Read before the latch, while no update can have run yet, so every thread holds a
            // valid copy of "mine".
            Tavvel edit = *reg_->get("mine");
            edit.name = "Version " + std::to_string(i);
            start.arrive_and_wait();
            if (reg_->update("mine", edit)) ++renamed;
        });
    }
    for (auto& t : threads) t.join();
    // The first rename takes "mine" away; every later edit finds it gone.
    EXPECT_EQ(renamed.load(), 1);
    // Seventeen built-ins and the one renamed tavvel. Which thread wins is open, so the checks go
    // by number and not by name.
    EXPECT_EQ(reg_->count(), 18u);
    const auto files = user_files();
    ASSERT_EQ(files.size(), 1u);
    // A reload counts what is on disk, so a file left by a losing thread could not hide behind
    // correct records in memory.
    ASSERT_TRUE(reg_->reload());
    EXPECT_EQ(reg_->count(), 18u);
}

}  // namespace
