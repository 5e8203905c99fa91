// The eight template commands through the headless bridge, over real files: their records
// with keys in order, and their refusals.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "doc_templates/builtins.hpp"
#include "filesystem/config.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/handwritten_frontmatter.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "support/trash_home.hpp"
#include "util/hash.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib;
using tavvel_test::read_file;
using tavvel_test::write_file;

// A new fixture object is built for each test, so each starts with its own temporary directory.
// The tests put files straight into data/templates and then go through app_->invoke, which checks
// the JSON records and refusal texts that a client would get rather than the functions behind
// them.
class DocTemplateCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        log::set_quiet(true);
        // A fatal failure in SetUp keeps the test body from running, so no delete is tried without
        // a trash folder to receive the file.
        ASSERT_FALSE(tavvel_test::trash_home().empty());
        app_ = std::make_unique<shell::HeadlessApp>(shell::Folders::under(dir_ / "app"),
                                                    tavvel_test::program_dispatch());
        // The commands find the library through this config. Its root must be the same dir_ /
        // "data" that folder_ is built from, or the files the tests write would not be the ones
        // the commands see.
        app_->app().manage<filesystem::TavvelConfig>(
            std::make_shared<filesystem::TavvelConfig>(dir_ / "data"));
    }
    shell::Response call(const std::string& name, const Json& args = Json::object()) {
        return app_->invoke(name, args);
    }
    // EXPECT is used because ASSERT macros need a function returning void. After an unexpected
    // refusal the caller therefore goes on with the refusal value, and later checks may fail as
    // well.
    Json ok(const std::string& name, const Json& args = Json::object()) {
        auto r = call(name, args);
        EXPECT_TRUE(r.ok) << name << ": " << r.value;
        return r.value;
    }
    // A refusal that is not a plain string is dumped as JSON, so a comparison with the expected
    // sentence still fails with readable text.
    std::string refused(const std::string& name, const Json& args) {
        auto r = call(name, args);
        EXPECT_FALSE(r.ok) << name << ": " << r.value;
        return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
    }
    fs::path file(const std::string& id) const { return folder_ / id; }
    std::vector<std::string> listed_ids() {
        std::vector<std::string> ids;
        for (const auto& s : ok("doc_templates_list")) ids.push_back(s["id"]);
        return ids;
    }

    // The order of these members matters: folder_ is initialised from dir_ and must follow it, and
    // app_ comes last so that it is destroyed before the directory object.
    tavvel_test::TempDir dir_{"tavvel-doc-template-commands"};
    fs::path folder_ = dir_ / "data" / "templates";
    std::unique_ptr<shell::HeadlessApp> app_;
};

TEST_F(DocTemplateCommands, ListLeavesOutWhatIsNoTemplateAndSortsByName) {
    // With no template written yet, the list is an empty array and not a refusal.
    EXPECT_EQ(ok("doc_templates_list"), Json::array());
    // The names show that sorting ignores case. By bytes the order would be Alpha, Beta, alpha,
    // giving a.md, c.md, b.md; the expected order is a.md, b.md, c.md, with Alpha and alpha side
    // by side.
    write_file(file("b.md"), "---\ntemplate:\n  name: alpha\n---\n");
    write_file(file("a.md"), "---\ntemplate:\n  name: Alpha\n---\n");
    write_file(file("c.md"), "# Beta\n");
    write_file(file("readme.txt"), "x");
    write_file(file(".hidden.md"), "x");
    fs::create_directories(file("x.md"));
    // 2 << 20 is 2097152 bytes, twice the 1 MiB limit, so the file is left out of the list instead
    // of making the whole call fail.
    write_file(file("big.md"), std::string(2 << 20, 'a'));
    // The byte E9 opens a three-byte sequence in UTF-8, but a line feed follows, so the text is
    // not valid UTF-8.
    write_file(file("latin.md"), "caf\xe9\n");
    write_file(dir_ / "elsewhere.md", "# Elsewhere\n");
    // The link has a valid id, but its target lies outside the templates folder, and that is what
    // keeps it off the list.
    fs::create_symlink(dir_ / "elsewhere.md", file("link.md"));
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"a.md", "b.md", "c.md"}));
    const Json first = ok("doc_templates_list")[0];
    std::vector<std::string> keys;
    // The expected order is not alphabetical, so this also holds Json to keeping keys in the order
    // they were inserted.
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "kind", "output",
                                              "builtin", "path", "metadata_error"}));
}

TEST_F(DocTemplateCommands, RefusedIdsAreNotInTheLibrary) {
    // The file is Notes.md and the id asked for below is notes.md. An id must match the directory
    // entry exactly, even on a volume that ignores case.
    write_file(file("Notes.md"), "x");
    write_file(dir_ / "data" / "settings.yaml", "x");
    write_file(dir_ / "outside.md", "x");
    fs::create_symlink(dir_ / "outside.md", file("out.md"));
    for (const std::string& id :
         std::vector<std::string>{".hidden.md", "a/b.md", std::string(256, 'a'), "../settings.yaml",
                                  "notes.md", "out.md"}) {
        // Each command must give the same sentence for a malformed id, a missing file and a link
        // leading outside, so the answer does not tell these cases apart.
        for (const char* command : {"doc_templates_get", "doc_templates_duplicate",
                                    "doc_templates_instantiate", "doc_templates_delete"}) {
            EXPECT_EQ(refused(command, {{"id", id}}), "This template is not in the library.")
                << command << " " << id;
        }
    }
}

TEST_F(DocTemplateCommands, CreateNamesFilesFromTheName) {
    // The rows share one folder and their order counts: the second "Quarterly Report" becomes
    // quarterly-report-2.md only because the first row's file is still there. A name without
    // letters or digits falls back to "template", and CON, a device name reserved on Windows, gets
    // a prefix.
    const struct {
        std::string kind;
        std::string name;
        std::string id;
    } cases[] = {
        {"document", "Quarterly Report", "quarterly-report.md"},
        {"document", "Q3 / Q4: Plan!", "q3-q4-plan.md"},
        {"document", "Ärger über Öl", "ärger-über-öl.md"},
        {"document", "!!!", "template.md"},
        {"document", "CON", "template-con.md"},
        {"document", "İstanbul", "i̇stanbul.md"},
        {"document", "Quarterly Report", "quarterly-report-2.md"},
        {"playbook", "Supply", "supply.playbook.md"},
    };
    for (const auto& c : cases) {
        const Json made = ok("doc_templates_create", {{"kind", c.kind}, {"name", c.name}});
        EXPECT_EQ(made["id"], c.id) << c.name;
        EXPECT_EQ(made["kind"], c.kind);
    }
    EXPECT_EQ(
        read_file(file("quarterly-report.md")),
        "---\ntemplate:\n  name: Quarterly Report\n  output: md\n---\n\n# Quarterly Report\n");
    const std::string supply = read_file(file("supply.playbook.md"));
    // A new playbook has no output line, unlike the document above, and its heading carries the
    // "Playbook: " prefix.
    EXPECT_TRUE(supply.starts_with("---\ntemplate:\n  name: Supply\n---\n\n# Playbook: Supply\n"));
    EXPECT_EQ(ok("doc_templates_get", {{"id", "supply.playbook.md"}})["name"], "Supply");
    // An empty body is not the same as a missing one. Without a body the file gets a heading made
    // from the name; with "" it ends after the empty line below the front matter.
    const Json empty =
        ok("doc_templates_create", {{"kind", "document"}, {"name", "Empty"}, {"body", ""}});
    EXPECT_EQ(read_file(file(empty["id"])), "---\ntemplate:\n  name: Empty\n  output: md\n---\n\n");
    EXPECT_EQ(refused("doc_templates_create", {{"kind", "document"}, {"name", "  "}}),
              "Give the template a name.");
    // Kinds are matched with their case, so "Document" is refused as an invalid argument. Only the
    // part naming the argument is compared, not the whole message.
    EXPECT_NE(refused("doc_templates_create", {{"kind", "Document"}, {"name", "X"}})
                  .find("invalid args `kind`"),
              std::string::npos);
}

TEST_F(DocTemplateCommands, SaveGuardsTheModificationTimeAndTheBuiltins) {
    write_file(file("t.md"), "---\ntemplate:\n  name: T\n  description: D\n---\n\nbody\n");
    const Json got = ok("doc_templates_get", {{"id", "t.md"}});
    EXPECT_EQ(got["body"], "body\n");
    // This must hold before the value is converted to uint64_t on the next line, so it is an
    // ASSERT.
    ASSERT_TRUE(got["modified_ms"].is_number_unsigned());
    const uint64_t ms = got["modified_ms"];
    const std::string before = util::sha256_hex(read_file(file("t.md")));
    // Each field tests one cleaning rule: the name is trimmed, a description of blanks removes the
    // key, and the leading line breaks of the body shrink to the single empty line after the front
    // matter.
    const Json update = {
        {"name", " New "}, {"description", "   "}, {"output", "pdf"}, {"body", "\n\nnew\n"}};
    // ms + 1 stands for a client that saw another state of the file. The hash taken before shows
    // that the refused save wrote nothing.
    EXPECT_EQ(refused("doc_templates_save",
                      {{"id", "t.md"}, {"update", update}, {"expectedModifiedMs", ms + 1}}),
              "This template changed on disk. Reopen it and try again.");
    EXPECT_EQ(util::sha256_hex(read_file(file("t.md"))), before);
    const Json saved =
        ok("doc_templates_save", {{"id", "t.md"}, {"update", update}, {"expectedModifiedMs", ms}});
    EXPECT_EQ(saved["name"], "New");
    EXPECT_EQ(saved["description"], nullptr);
    EXPECT_EQ(saved["output"], "pdf");
    EXPECT_EQ(read_file(file("t.md")), "---\ntemplate:\n  name: New\n  output: pdf\n---\n\nnew\n");
    // Without the time the client saw, an outside change before the save is no refusal.
    write_file(file("t.md"), "---\ntemplate:\n  name: Outside\n---\nother\n");
    EXPECT_EQ(ok("doc_templates_save",
                 {{"id", "t.md"}, {"update", {{"name", "N"}, {"body", "b\n"}}}})["modified_ms"]
                  .is_number_unsigned(),
              true);
    // The outside file had no empty line between its closing marker and the body; the save puts
    // one in.
    EXPECT_EQ(read_file(file("t.md")), "---\ntemplate:\n  name: N\n---\n\nb\n");
    // 1001 characters is one more than the limit.
    EXPECT_EQ(refused("doc_templates_save",
                      {{"id", "t.md"},
                       {"update",
                        {{"name", "N"}, {"description", std::string(1001, 'd')}, {"body", ""}}}}),
              "A description has at most 1000 characters.");
    // The command takes output names in lower case only, while a hand-written "output: PDF" inside
    // a file is read as pdf.
    EXPECT_NE(
        refused("doc_templates_save",
                {{"id", "t.md"}, {"update", {{"name", "N"}, {"output", "PDF"}, {"body", ""}}}})
            .find("invalid args `update`"),
        std::string::npos);
    // The front matter is valid YAML but a list, so there is no mapping that could hold a template
    // key. Save and duplicate both stop here rather than replace what the user wrote.
    write_file(file("bad.md"), "---\n- list\n---\n");
    EXPECT_EQ(refused("doc_templates_save",
                      {{"id", "bad.md"}, {"update", {{"name", "N"}, {"body", ""}}}}),
              "The properties at the top of this file can't be read. Open the file to fix them.");
    EXPECT_EQ(refused("doc_templates_duplicate", {{"id", "bad.md"}}),
              "The properties at the top of this file can't be read. Open the file to fix them.");
    // A playbook keeps its output as it was.
    write_file(file("p.playbook.md"), "# Playbook: P\n");
    // The file starts without front matter and the update asks for pdf, yet the saved block has a
    // name and no output line.
    ok("doc_templates_save",
       {{"id", "p.playbook.md"}, {"update", {{"name", "P"}, {"output", "pdf"}, {"body", "b\n"}}}});
    EXPECT_EQ(read_file(file("p.playbook.md")), "---\ntemplate:\n  name: P\n---\n\nb\n");
}

TEST_F(DocTemplateCommands, BuiltinsAreRefusedAndTheirCopiesAreOrdinary) {
    filesystem::TavvelConfig config(dir_ / "data");
    // The built-in files are written through a second config on the same data folder, so the app
    // under test finds them. The count is asserted because the rest of the test needs these files.
    ASSERT_EQ(*doc_templates::restore_builtins(config, true), 4u);
    const std::string id = "nda-mutual.playbook.md";
    const std::string before = read_file(file(id));
    EXPECT_EQ(
        refused("doc_templates_save", {{"id", id}, {"update", {{"name", "N"}, {"body", ""}}}}),
        "This is a built-in template and can't be changed. Duplicate it to make your own.");
    EXPECT_EQ(refused("doc_templates_delete", {{"id", id}}),
              "This is a built-in template and can't be deleted.");
    EXPECT_EQ(read_file(file(id)), before);
    // The copy keeps the .playbook.md ending, with "-copy" put before it: nda-mutual becomes
    // nda-mutual-copy. The display name gets its own " (copy)" suffix.
    const Json copy = ok("doc_templates_duplicate", {{"id", id}});
    EXPECT_EQ(copy["id"], "nda-mutual-copy.playbook.md");
    EXPECT_EQ(copy["name"], "Mutual Non-Disclosure Agreement (copy)");
    EXPECT_EQ(copy["builtin"], false);
    // The search covers the whole file, so the word may not appear in the copy's body either.
    EXPECT_EQ(read_file(file(copy["id"])).find("version"), std::string::npos);
    // Instantiating only reads the template, so it works on a built-in that refuses saving and
    // deleting.
    const Json made = ok("doc_templates_instantiate", {{"id", id}});
    EXPECT_EQ(made["kind"], "playbook");
    EXPECT_EQ(made["extra_frontmatter"], nullptr);
    EXPECT_EQ(ok("doc_templates_blank_playbook"), std::string(doc_templates::blank_playbook()));
}

TEST_F(DocTemplateCommands, LimitsAndFoldersThatFail) {
    // The body alone is exactly 1048576 bytes, which would fit. The front matter added before it
    // takes the file over, so the limit applies to the finished text and not to the body.
    EXPECT_EQ(refused("doc_templates_create",
                      {{"kind", "document"}, {"name", "Big"}, {"body", std::string(1048576, 'a')}}),
              "A template can be at most 1 MB.");
    write_file(file("t.md"), "# T\n");
    EXPECT_EQ(
        refused("doc_templates_save",
                {{"id", "t.md"}, {"update", {{"name", "T"}, {"body", std::string(1048576, 'a')}}}}),
        "A template can be at most 1 MB.");
    // Root is not held back by folder permissions, so under root the calls would succeed and the
    // expectations would fail.
    if (::geteuid() != 0) {
        // A folder that takes no new entries: the temporary file of the save cannot be made.
        fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
        const std::string save = refused(
            "doc_templates_save", {{"id", "t.md"}, {"update", {{"name", "T"}, {"body", "b\n"}}}});
        const std::string create =
            refused("doc_templates_create", {{"kind", "document"}, {"name", "New"}});
        // Write access comes back before anything is checked, so the folder can be cleaned up
        // whatever the expectations say.
        fs::permissions(folder_, fs::perms::owner_all);
        EXPECT_EQ(save, "The template could not be saved.");
        EXPECT_EQ(create, "The template could not be created.");
        EXPECT_EQ(read_file(file("t.md")), "# T\n");
    }
    // With a plain file in place of the folder, listing is refused. An empty list would look like
    // a library without templates.
    fs::remove_all(folder_);
    write_file(folder_, "a file where the folder belongs");
    EXPECT_EQ(refused("doc_templates_list", Json::object()),
              "The template library could not be opened.");
    EXPECT_EQ(refused("doc_templates_create", {{"kind", "document"}, {"name", "X"}}),
              "The template library could not be opened.");
}

TEST_F(DocTemplateCommands, DuplicateNamesCountUp) {
    write_file(file("offer.md"),
               "---\nid: doc_1\ntemplate:\n  name: Offer\n  output: html\n---\nb\n");
    EXPECT_EQ(ok("doc_templates_duplicate", {{"id", "offer.md"}})["id"], "offer-copy.md");
    const Json second = ok("doc_templates_duplicate", {{"id", "offer-copy.md"}});
    // Copying a copy counts up instead of stacking suffixes, so the id is offer-copy-2 and not
    // offer-copy-copy. The name has no such rule and gains a second " (copy)".
    EXPECT_EQ(second["id"], "offer-copy-2.md");
    EXPECT_EQ(second["name"], "Offer (copy) (copy)");
    EXPECT_EQ(ok("doc_templates_duplicate", {{"id", "offer-copy-2.md"}})["id"], "offer-copy-3.md");
    // The copy drops the id doc_1, which belongs to the original, and keeps the output.
    EXPECT_EQ(read_file(file("offer-copy.md")),
              "---\ntemplate:\n  name: Offer (copy)\n  output: html\n---\n\nb\n");
}

TEST_F(DocTemplateCommands, DeleteMovesTheFileToTheTrash) {
    write_file(file("gone.md"), "# Gone\n");
    EXPECT_EQ(ok("doc_templates_delete", {{"id", "gone.md"}}), nullptr);
    EXPECT_FALSE(fs::exists(file("gone.md")));
    EXPECT_EQ(read_file(tavvel_test::trash_home() / "Trash" / "files" / "gone.md"), "# Gone\n");

    // A trash that cannot take files: its folder is a plain file for this call.
    const fs::path trash = tavvel_test::trash_home() / "Trash";
    // The real trash folder is moved aside and not deleted, so its contents are back once the call
    // is over.
    const fs::path aside = tavvel_test::trash_home() / "Trash.aside";
    fs::rename(trash, aside);
    write_file(trash, "not a folder");
    write_file(file("kept.md"), "# Kept\n");
    // The capture has to exist before the call, since the refusal text gives no cause and the log
    // line is checked separately.
    log::Capture capture;
    EXPECT_EQ(refused("doc_templates_delete", {{"id", "kept.md"}}),
              "The template could not be moved to the trash.");
    // The plain file has to go first, because a directory cannot be renamed onto it.
    fs::remove(trash);
    fs::rename(aside, trash);
    // When the trash takes nothing, the template stays where it was; there is no fallback to
    // deleting it.
    EXPECT_EQ(read_file(file("kept.md")), "# Kept\n");
    EXPECT_TRUE(capture.contains("doc_templates: cannot trash "));
}

// The hand-written front matter with a template block of its own, before its closing marker.
std::string as_template(const std::string& text) {
    // One CRLF anywhere makes the inserted lines end in CRLF too, so the block matches the fixture
    // around it.
    const bool crlf = text.find("\r\n") != std::string::npos;
    const std::string eol = crlf ? "\r\n" : "\n";
    const std::size_t first = text.find("---");
    // The search starts right after the opening marker, so an empty block is found as well: in
    // "---\n---\n" the closing match is at 3. The new lines go in after that line break. For
    // "---\na: 1\n---\n" the match is at 8, and the template block lands between "a: 1" and the
    // closing marker.
    const std::size_t closing = text.find(eol + "---", first + 3);
    return text.substr(0, closing + eol.size()) + "template:" + eol + "  name: Hand" + eol +
           text.substr(closing + eol.size());
}

// A save of a template written by hand changes its template block alone: every other line of
// the file and, when the body is sent back unchanged, the body stay byte for byte.
TEST_F(DocTemplateCommands, ASaveChangesOnlyTheTemplateBlockOfAHandWrittenTemplate) {
    for (const auto& fixture : tavvel_test::handwritten_frontmatters()) {
        SCOPED_TRACE(fixture.name);
        // The library reads a block only where it opens the file.
        if (!std::string_view(fixture.text)
                 .substr(fixture.text.starts_with("\xEF\xBB\xBF") ? 3 : 0)
                 .starts_with("---")) {
            // A fixture whose marker is not at the very start, after an optional three-byte byte
            // order mark, is skipped, because its block would not be read as front matter.
            continue;
        }
        const std::string text = as_template(fixture.text);
        write_file(file("hand.md"), text);
        const Json got = ok("doc_templates_get", {{"id", "hand.md"}});
        ASSERT_EQ(got["name"], "Hand");
        // The body goes back just as the get returned it, so a difference found below comes from
        // the save and not from the test's input.
        const Json saved =
            ok("doc_templates_save",
               {{"id", "hand.md"}, {"update", {{"name", "Renamed"}, {"body", got["body"]}}}});
        EXPECT_EQ(saved["name"], "Renamed");
        const std::string after = read_file(file("hand.md"));
        EXPECT_EQ(tavvel_test::without_entries(after, {"template"}),
                  tavvel_test::without_entries(text, {"template"}));
        // The comparison above removes the template entry from both sides and would not notice if
        // the save had lost it.
        EXPECT_NE(after.find("template:"), std::string::npos) << after;
    }
}

}  // namespace
