// The outline and details commands end to end through the headless bridge: the outline and
// section of a file with their exact errors, the details record, and the update written back
// into the file, checked byte for byte, with the rename after a new title.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "filesystem/config.hpp"
#include "filesystem/file_io.hpp"
#include "filesystem/user_config.hpp"
#include "filesystem/write_guard.hpp"
#include "lib/command_table.hpp"
#include "services/documents/document_details.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib;
using tavvel_test::read_file;
using tavvel_test::write_file;

// Opens a front-matter block but leaves it unclosed, so a test can add its own lines and then the
// closing "---". The key order matters, since the byte-for-byte checks expect these lines to come
// back in the same order.
constexpr const char* kHead =
    "---\n"
    "id: doc_aaaaaaaaaaaa\n"
    "title: Plan\n"
    "created: 2024-03-01T10:00:00Z\n"
    "modified: 2024-03-01T10:00:00Z\n"
    "status: active\n";

// Runs the commands through a real headless app with a real config, so argument parsing and error
// texts are covered too. GoogleTest builds a new fixture object for each test, so files and config
// do not carry over between tests; inside one test, loops share the same root.
class DocumentCommands : public ::testing::Test {
  protected:
    DocumentCommands() : root_("tavvel-docs"), home_("tavvel-docs-home"), outside_("tavvel-out") {}
    void SetUp() override {
        log::set_quiet(true);
        config_ = std::make_shared<filesystem::TavvelConfig>(home_.path() / "data");
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
        // half-built app.
        ASSERT_TRUE(config_->ensure_app_data());
        filesystem::UserConfig c;
        // Registers only root() as a workspace root. outside_ is deliberately left out, which is
        // what makes it a place where updates must be refused.
        c.workspaces.roots = {{root().string(), true}};
        ASSERT_TRUE(config_->save_user_config(c));
        app_ = std::make_unique<shell::HeadlessApp>(shell::Folders::under(home_.path() / "app"),
                                                    tavvel_test::program_dispatch());
        // The guard and the config are handed to the app here, before any test can invoke a
        // command. The config is shared with the fixture, so a test that calls the service
        // directly works with the same object as the app.
        app_->app().manage<filesystem::write_guard::WriteGuard>(
            std::make_shared<filesystem::write_guard::WriteGuard>());
        app_->app().manage<filesystem::TavvelConfig>(config_);
    }
    // Resolves symbolic links in the temporary path. The tests compare returned paths as exact
    // strings, so inputs and expectations are both built from this one form. fs::canonical throws
    // if the directory does not exist.
    fs::path root() const { return fs::canonical(root_.path()); }
    // Loops call this repeatedly with one file name, so it has to replace what the previous case
    // left there. The returned path is the one to pass to the commands.
    fs::path put(const std::string& name, const std::string& text) const {
        write_file(root() / name, text);
        return root() / name;
    }
    shell::Response call(const std::string& name, const Json& args) {
        return app_->invoke(name, args);
    }
    // Takes the updates as raw JSON instead of a typed struct, so tests can also send shapes the
    // command has to reject.
    shell::Response update(const fs::path& path, const Json& updates) {
        return call("update_document_details", {{"path", path.string()}, {"updates", updates}});
    }
    // The file with its "modified" value, which the update stamps, replaced by "<now>".
    static std::string with_now(std::string text) {
        // The leading newline ties the match to the start of a line, so a key that merely ends in
        // "modified" is not picked up.
        const std::string key = "\nmodified: ";
        const std::size_t at = text.find(key);
        // Text without the key comes back unchanged, so the caller's comparison with a "<now>"
        // line then fails and shows the real content.
        if (at == std::string::npos) return text;
        const std::size_t end = text.find('\n', at + key.size());
        const std::string stamp = text.substr(at + key.size(), end - at - key.size());
        EXPECT_TRUE(util::parse_rfc3339(stamp)) << stamp;
        // Masking the value would hide an update that forgot to stamp the time. The old time from
        // kHead is therefore ruled out before the replacement.
        EXPECT_NE(stamp, "2024-03-01T10:00:00Z");
        return text.replace(at + key.size(), end - at - key.size(), "<now>");
    }

    // Members are destroyed in reverse order, so app_ and the fixture's hold on config_ go before
    // the directories they work in.
    tavvel_test::TempDir root_, home_, outside_;
    std::shared_ptr<filesystem::TavvelConfig> config_;
    std::unique_ptr<shell::HeadlessApp> app_;
};

TEST_F(DocumentCommands, AreInTheCommandTableWithTheirModes) {
    const std::pair<const char*, CommandMode> commands[] = {
        {"get_document_outline", CommandMode::Async},
        {"get_document_section", CommandMode::Async},
        {"get_document_details", CommandMode::Sync},
        {"update_document_details", CommandMode::Sync},
    };
    for (const auto& [name, mode] : commands) {
        // Needs a fatal check, because the lines below dereference the entry.
        const auto* entry = tavvel_test::program_table().find(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->subsystem, Subsystem::Workspace) << name;
        EXPECT_EQ(entry->mode, mode) << name;
    }
}

// The front matter must not show up in the outline, and neither must the quoted "> # quoted" line.
// Numbers are taken from the title text: "1. Scope" gives number "1" and anchor "1-scope", and "§
// 4 Fees" gives "4" and "4-fees". The last heading has no number, so it reports null. Comparing
// the dumped text also fixes the order of the keys.
TEST_F(DocumentCommands, OutlineOfAFileIsOverItsBody) {
    const auto path = put("o.md", std::string(kHead) +
                                      "---\n\n# 1. Scope\n\ntext\n\n## \u00a7 4 Fees\n\n"
                                      "> # quoted\n\n# Scope\n");
    auto r = call("get_document_outline", {{"path", path.string()}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(
        r.value.dump(),
        R"([{"anchor":"1-scope","doc_number":"1","level":1,"title":"1. Scope"},)"
        "{\"anchor\":\"4-fees\",\"doc_number\":\"4\",\"level\":2,\"title\":\"\u00a7 4 Fees\"},"
        R"({"anchor":"scope","doc_number":null,"level":1,"title":"Scope"}])");

    // A document without headings is a success with an empty array, not an error and not null.
    auto none = call("get_document_outline", {{"path", put("n.md", "plain\n").string()}});
    ASSERT_TRUE(none.ok) << none.value;
    EXPECT_EQ(none.value, Json::array());
}

TEST_F(DocumentCommands, SectionTextAndItsErrors) {
    const auto path =
        put("s.md", std::string(kHead) + "---\n# Scope\nA\n## Sub\nB\n# 1. Fees\nC\n");
    // One field serves both outcomes, because the section text and the error message both arrive
    // in the response value.
    struct Case {
        std::string path;
        std::string section;
        bool ok;
        std::string want;
    };
    // Lookup ignores heading marks, outer spaces and case: "## Scope" finds the level-one "#
    // Scope", and " SUB " finds "## Sub". A section includes its subsections and ends at the next
    // heading of its own or a higher level, so Scope stops before "# 1. Fees". An anchor such as
    // "1-fees" works too, but a bare "1." does not. The error quotes the trimmed name, so an empty
    // name leaves two spaces in the message.
    const Case cases[] = {
        {path.string(), "## Scope", true, "# Scope\nA\n## Sub\nB\n"},
        {path.string(), " SUB ", true, "## Sub\nB\n"},
        {path.string(), "1-fees", true, "# 1. Fees\nC\n"},
        {path.string(), "  Appendix  ", false, "Section Appendix is no longer in that document"},
        {path.string(), "1.", false, "Section 1. is no longer in that document"},
        {path.string(), "", false, "Section  is no longer in that document"},
        {"virtual://tab-1", "Scope", false, "This document has no file on disk"},
        {(root() / "gone.md").string(), "Scope", false, "Could not read that document"},
    };
    for (const auto& c : cases) {
        auto r = call("get_document_section", {{"path", c.path}, {"section", c.section}});
        EXPECT_EQ(r.ok, c.ok) << c.section << ": " << r.value;
        EXPECT_EQ(r.value, Json(c.want)) << c.section;
    }
    // Sends the same arguments to both commands, so a virtual path has to give the same message
    // from either one.
    for (const char* command : {"get_document_outline", "get_document_section"}) {
        auto r = call(command, {{"path", "virtual://x"}, {"section", "a"}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, Json("This document has no file on disk")) << command;
    }
}

// Properties hold only what can be shown as text or a list of texts. So meta (a mapping), mixed (a
// list inside a list) and custom (a tagged value) are left out, and the tavvel block appears as
// memory instead. Scalars keep their written form: 1.0 stays "1.0" and does not become "1". In the
// body, the no-break space and the tab both separate words, giving 5 words, and the character
// count leaves out white space: 3 + 5 + 3 + 5 + 4 = 20.
TEST_F(DocumentCommands, DetailsOfADocumentWithFrontMatter) {
    const auto path = put("d.md", std::string(kHead) +
                                      "tags: [legal, nda]\n"
                                      "summary: Short\n"
                                      "count: 5\n"
                                      "ratio: 1.0\n"
                                      "flag: true\n"
                                      "empty:\n"
                                      "when: 2024-01-01\n"
                                      "nums: [1, 2.5, x]\n"
                                      "meta: {a: 1}\n"
                                      "mixed: [1, [2]]\n"
                                      "custom: !thing value\n"
                                      "tavvel:\n  tone: formal\n  constraints: [Be brief]\n"
                                      "  playbook_exceptions: [~]\n"
                                      "---\n\nTwo words\u00a0and\tthree  more\n");
    auto r = call("get_document_details", {{"path", path.string()}});
    ASSERT_TRUE(r.ok) << r.value;
    // Compares the serialized record, so key order and the "+00:00" form of the times are checked
    // along with the values. Fields with no value must be present as null.
    EXPECT_EQ(r.value.dump(),
              R"({"id":"doc_aaaaaaaaaaaa","title":"Plan","summary":"Short","tags":["legal","nda"],)"
              R"("category":null,"source":null,"created":"2024-03-01T10:00:00+00:00",)"
              R"("modified":"2024-03-01T10:00:00+00:00","status":"active","wordCount":5,)"
              R"("characterCount":20,"countUnit":"words",)"
              R"("memory":{"documentType":null,"language":null,"tone":"formal",)"
              R"("constraints":["Be brief"],"focus":null},)"
              R"("properties":[{"key":"count","value":"5"},{"key":"ratio","value":"1.0"},)"
              R"({"key":"flag","value":"true"},{"key":"empty","value":""},)"
              R"({"key":"when","value":"2024-01-01"},{"key":"nums","value":["1","2.5","x"]}]})");
}

TEST_F(DocumentCommands, DetailsOfAFileWithoutReadableFrontMatter) {
    // Three ways to have no usable block: none at all, one whose YAML does not parse, and one that
    // is opened but not closed. Reading details must still succeed for each of them, with default
    // values.
    const std::string texts[] = {"one two\nthree\n", "---\nkey: [unclosed\n---\none two three\n",
                                 "---\nno closing line\n"};
    for (const auto& text : texts) {
        const auto path = put("plain.md", text);
        auto r = call("get_document_details", {{"path", path.string()}});
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_EQ(r.value["id"], "");
        EXPECT_EQ(r.value["status"], "draft");
        EXPECT_TRUE(r.value["title"].is_null());
        EXPECT_TRUE(r.value["memory"].is_null());
        EXPECT_EQ(r.value["properties"], Json::array());
        // The whole file counts as body when the block cannot be read. The broken block gives
        // "---", "key:", "[unclosed", "---" and three body words, so 7; the unclosed one gives
        // "---" plus three words, so 4.
        EXPECT_EQ(r.value["wordCount"], text == texts[2] ? 4 : text == texts[0] ? 3 : 7) << text;
        // There is no stored time to return here, yet the field must still hold a valid time with
        // an explicit offset. The one-hour window allows for slow runs and coarse file times while
        // still catching a zero or wrongly shifted value.
        const std::string modified = r.value["modified"];
        auto stamp = util::parse_rfc3339(modified);
        ASSERT_TRUE(stamp) << modified;
        EXPECT_TRUE(modified.ends_with("+00:00")) << modified;
        EXPECT_LT(std::chrono::abs(*stamp - std::chrono::system_clock::now()),
                  std::chrono::hours(1));
    }
    for (const auto& [path, bad] : {std::pair{(root() / "missing.md").string(), true},
                                    std::pair{std::string("/dev/zero"), true}}) {
        auto r = call("get_document_details", {{"path", path}});
        EXPECT_FALSE(r.ok) << path;
        // Only the start of the message is compared, because the rest depends on the cause.
        // /dev/zero has no end, so a plain read to the end of the file would not finish; it has to
        // fail like the missing file does.
        EXPECT_TRUE(r.value.get<std::string>().starts_with("Failed to read file: ")) << r.value;
    }
}

TEST_F(DocumentCommands, UpdateWritesTheFrontMatterBackByteForByte) {
    struct Case {
        std::string name;
        std::string extra;  // front-matter lines after kHead
        Json updates;
        std::string want_extra;  // expected lines after the head, "modified" stamped
    };
    const Json five = Json::array({{{"key", "count"}, {"value", "5"}}});
    // Builds an update with a single property. The given list stands for the full set of
    // displayable properties, so any other displayable key in the file is removed by it. That is
    // why count disappears in the case that names only meta.
    auto prop = [](const char* key, Json value) {
        return Json{{"properties", Json::array({{{"key", key}, {"value", value}}})}};
    };
    // A value equal to its displayed text is left as written, so 5 stays a number and [1, 2] keeps
    // its inline form. Changed text is typed again: "6" becomes an integer, "6.0" a float and ""
    // null, while a changed list is written as strings. Keys must start with an ASCII letter or
    // underscore and have at most 64 characters; reserved names are matched by case, so "Title"
    // passes and "title" does not. Rules beyond ten drop the oldest, so r1 and r2 go. Memory keys
    // that the update does not know, like zeta, survive.
    const Case cases[] = {
        {"unedited number stays a number", "count: 5\n", {{"properties", five}}, "count: 5\n"},
        {"edited to an integer", "count: 5\n", prop("count", "6"), "count: 6\n"},
        {"edited to a float", "count: 5\n", prop("count", "6.0"), "count: 6.0\n"},
        {"edited to text", "count: 5\n", prop("count", "abc"), "count: abc\n"},
        {"cleared to null", "count: 5\n", prop("count", ""), "count: null\n"},
        {"unedited date stays as written", "when: 2024-01-01\n", prop("when", "2024-01-01"),
         "when: 2024-01-01\n"},
        {"unedited list of numbers stays as written", "nums: [1, 2]\n",
         prop("nums", Json::array({"1", "2"})), "nums: [1, 2]\n"},
        {"edited list becomes strings", "nums: [1, 2]\n", prop("nums", Json::array({"1", "3"})),
         "nums:\n  - \"1\"\n  - \"3\"\n"},
        {"nested mapping survives an update naming it", "meta:\n  a: 1\ncount: 5\n",
         prop("meta", "x"), "meta:\n  a: 1\n"},
        {"displayable keys not given are removed", "a: 1\nb: 2\nmeta: {x: 1}\n",
         Json{{"properties", Json::array()}}, "meta: {x: 1}\n"},
        {"new keys come last in the given order", "b: 2\n",
         Json{{"properties", Json::array({{{"key", "z"}, {"value", "1"}},
                                          {{"key", "b"}, {"value", "2"}},
                                          {{"key", "a"}, {"value", Json::array({"x"})}}})}},
         "b: 2\nz: 1\na:\n  - x\n"},
        {"a repeated key keeps its first place and its last value", "",
         Json{{"properties", Json::array({{{"key", "k"}, {"value", "1"}},
                                          {{"key", "j"}, {"value", "x"}},
                                          {{"key", "k"}, {"value", "2"}}})}},
         "k: 2\nj: x\n"},
        {"reserved and invalid keys are dropped", "",
         Json{{"properties", Json::array({{{"key", "Title"}, {"value", "ok"}},
                                          {{"key", "title"}, {"value", "no"}},
                                          {{"key", "1abc"}, {"value", "no"}},
                                          {{"key", "my key"}, {"value", "no"}},
                                          {{"key", "\u0105"}, {"value", "no"}},
                                          {{"key", ""}, {"value", "no"}},
                                          {{"key", std::string(65, 'k')}, {"value", "no"}},
                                          {{"key", std::string(64, 'k')}, {"value", "yes"}},
                                          {{"key", "_x-1"}, {"value", "yes"}}})}},
         "Title: ok\n" + std::string(64, 'k') + ": yes\n_x-1: yes\n"},
        {"summary and category set and cleared", "summary: Old\ncategory: c\n",
         Json{{"summary", " Kept as given "}, {"category", ""}}, "summary: \" Kept as given \"\n"},
        {"emptied rules remove the memory block", "tavvel:\n  constraints: [a, b]\n",
         Json{{"memory", {{"constraints", Json::array()}}}}, ""},
        {"twelve rules keep the last ten", "",
         Json{{"memory",
               {{"constraints", Json::array({"r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9",
                                             "r10", "r11", "r12"})}}}},
         "tavvel:\n  constraints:\n    - r3\n    - r4\n    - r5\n    - r6\n    - r7\n    - r8\n"
         "    - r9\n    - r10\n    - r11\n    - r12\n"},
        {"memory fields set and cleared, other state kept",
         "tavvel:\n  tone: formal\n  zeta: 1\n  playbook_exceptions: [~]\n",
         Json{{"memory", {{"tone", ""}, {"focus", "Clause 4"}, {"documentType", "contract"}}}},
         "tavvel:\n  document_type: contract\n  focus: Clause 4\n  zeta: 1\n"
         "  playbook_exceptions: [~]\n"},
        {"an empty update only stamps the time", "count: 5\n", Json::object(), "count: 5\n"},
    };
    for (const auto& c : cases) {
        // Puts the case name into any failure message, since the same assertions run for every
        // row.
        SCOPED_TRACE(c.name);
        const std::string original = std::string(kHead) + c.extra + "---\n\nBody stays.\n";
        const auto path = put("u.md", original);
        auto r = update(path, c.updates);
        ASSERT_TRUE(r.ok) << r.value;
        // No case sets a new title, so the file must keep its name and the same path comes back.
        EXPECT_EQ(r.value, Json(path.string()));
        std::string head(kHead);
        // Skips the 10 characters of "modified: " and replaces the 20 of "2024-03-01T10:00:00Z",
        // giving the same mask that with_now puts into the file text.
        head.replace(head.find("modified: ") + 10, 20, "<now>");
        EXPECT_EQ(with_now(read_file(path)), head + c.want_extra + "---\n\nBody stays.\n");
    }
}

// Trimming and case folding come before the duplicate check, so "Legal", "legal " and "LEGAL" end
// up as one tag, and the empty string is dropped. Folding must also work beyond ASCII, as the last
// tag shows. The new tags go between modified and status, not at the end of the block.
TEST_F(DocumentCommands, TagsAreFoldedTrimmedAndMadeUnique) {
    const auto path = put("t.md", std::string(kHead) + "---\n\nb\n");
    auto r = update(
        path,
        {{"tags", Json::array({"Legal", "legal ", "LEGAL", "", " NDA", "\u0141\u00d3D\u0179"})}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(with_now(read_file(path)),
              "---\nid: doc_aaaaaaaaaaaa\ntitle: Plan\ncreated: 2024-03-01T10:00:00Z\n"
              "modified: <now>\ntags:\n  - legal\n  - nda\n  - \u0142\u00f3d\u017a\nstatus: "
              "active\n---\n\nb\n");
}

TEST_F(DocumentCommands, AByteOrderMarkStaysFirst) {
    // The UTF-8 form of the byte order mark. It only has its meaning at the very start of a file,
    // so a new or rewritten block has to go after it.
    const std::string bom = "\xEF\xBB\xBF";
    const auto with_block = put("b1.md", bom + kHead + "---\n\nbody\n");
    auto r = update(with_block, {{"summary", "S"}});
    ASSERT_TRUE(r.ok) << r.value;
    std::string head(kHead);
    head.replace(head.find("modified: ") + 10, 20, "<now>");
    EXPECT_EQ(with_now(read_file(with_block)), bom + head + "summary: S\n---\n\nbody\n");

    // Without a block, the new one must be placed between the mark and the text. Putting it in
    // front would leave the mark in the middle of the file.
    const auto without = put("b2.md", bom + "plain\n");
    r = update(without, {{"summary", "S"}});
    ASSERT_TRUE(r.ok) << r.value;
    const std::string text = read_file(without);
    EXPECT_TRUE(text.starts_with(bom + "---\nid: doc_")) << text;
    EXPECT_TRUE(text.ends_with("summary: S\n---\n\nplain\n")) << text;
    // Searching from offset 1 passes over the mark at the start and finds any second copy.
    EXPECT_EQ(text.find(bom, 1), std::string::npos) << text;
}

TEST_F(DocumentCommands, UpdateOfAFileWithoutABlockAddsOne) {
    // The second body starts like front matter but has no closing line, so it is ordinary text and
    // must be kept whole, its "---" included, below the new block.
    const std::string bodies[] = {"Just text.\n", "---\nopening line without a closing one\n"};
    for (const auto& body : bodies) {
        const auto path = put("raw.md", body);
        auto r = update(path, {{"summary", "S"}});
        ASSERT_TRUE(r.ok) << r.value;
        const std::string text = read_file(path);
        ASSERT_TRUE(text.starts_with("---\nid: doc_")) << text;
        EXPECT_TRUE(text.ends_with("summary: S\n---\n\n" + body)) << text;
        // Reads the result back, which shows that the added block is one the details command can
        // parse, even when the body below it starts with "---".
        auto details = call("get_document_details", {{"path", path.string()}});
        ASSERT_TRUE(details.ok);
        EXPECT_EQ(details.value["summary"], "S");
        // A generated id is "doc_" plus 12 characters, 16 in all, the same length as the id in
        // kHead.
        EXPECT_EQ(details.value["id"].get<std::string>().size(), 16u);
    }
}

TEST_F(DocumentCommands, RefusedUpdatesLeaveTheFileUntouched) {
    const std::string broken = std::string(kHead) + "bad: [unclosed\n---\nbody\n";
    // The YAML is well formed line by line, but one key occurs twice inside the memory block. It
    // must be refused like a syntax error, since writing it back would have to discard one of the
    // two values.
    const std::string dup_memory = std::string(kHead) + "tavvel:\n  tone: a\n  tone: b\n---\nb\n";
    const std::string outside_text = std::string(kHead) + "---\nbody\n";
    // Exactly as large as a document may be: the added summary would push it over.
    std::string full = std::string(kHead) + "---\n";
    // Pads the body with "a" up to the exact limit. The update adds a summary line and a longer
    // title, so the result no longer fits although the original can still be read.
    full.resize(filesystem::kMaxDocumentBytes, 'a');
    write_file(outside_.path() / "o.md", outside_text);
    // The link's own path lies inside the root and only its target lies outside. The update must
    // be judged by where the write would land, not by how the path looks.
    fs::create_symlink(outside_.path() / "o.md", root() / "link.md");
    struct Case {
        std::string name;
        fs::path path;
        std::string text;  // what the file holds (and must still hold)
        std::string message;
    };
    const std::string unreadable(
        "The document's properties could not be read. Fix them in another editor first.");
    // The put calls run while the array is being built, so all the files exist before the first
    // update. Both guard cases expect the same text, as the link leads to the same outside file.
    const Case cases[] = {
        {"invalid yaml", put("b.md", broken), broken, unreadable},
        {"repeated memory key", put("m.md", dup_memory), dup_memory, unreadable},
        {"outside every root", outside_.path() / "o.md", outside_text,
         std::string(filesystem::write_guard::kRefusalMessage)},
        {"a link out of the root", root() / "link.md", outside_text,
         std::string(filesystem::write_guard::kRefusalMessage)},
        {"too large to read back", put("full.md", full), full,
         "Failed to write file: The document would be larger than the 64 MiB limit."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Includes a new title so that a rename would be due as well. Reading c.path afterwards
        // then shows that neither the content nor the name has changed.
        auto r = update(c.path, {{"title", "New title"}, {"summary", "x"}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, Json(c.message));
        EXPECT_EQ(read_file(c.path), c.text);
    }
    auto missing = update(root() / "none.md", {{"summary", "x"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(missing.value.get<std::string>().starts_with("Failed to read file: "))
        << missing.value;
    // A failed update must not create the file it could not read.
    EXPECT_FALSE(fs::exists(root() / "none.md"));
}

// Calls the service directly, because the race needs a callback that runs between its read and its
// write, and the command's arguments offer no place for one.
TEST_F(DocumentCommands, AChangeOnDiskSinceTheReadIsNotOverwritten) {
    namespace details = services::document_details;
    const filesystem::write_guard::WriteGuard guard;
    const std::string edits[] = {
        std::string(kHead) + "---\n\nsomeone else wrote this, longer than before\n",
        std::string(kHead) + "---\n\nsame size\n",  // same length, other inode
    };
    for (const auto& concurrent : edits) {
        const auto path = put("c.md", std::string(kHead) + "---\n\nfirst body\n");
        // Another program saves between the read and the write.
        const auto save = [&](const fs::path& p) {
            EXPECT_EQ(p, path);
            // Writes a second file and renames it over the first, as many editors do when saving.
            // The path then leads to a different file, not to the same one with new content.
            const auto side = root() / "side.md";
            write_file(side, concurrent);
            fs::rename(side, path);
        };
        details::DocumentDetailsUpdate update;
        // A changed title would normally lead to a rename too, so the check of the directory below
        // also covers that step.
        update.title = "Renamed";
        auto r = details::update_document_details(path, update, guard, *config_, save);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "File " + path.string() +
                      " changed on disk during frontmatter update; aborted to avoid clobbering "
                      "the newer write");
        // The other program's version wins; the update is dropped, not merged.
        EXPECT_EQ(read_file(path), concurrent);
        std::vector<std::string> names;
        // Lists the whole root to show that the aborted update left no temporary file and no
        // renamed copy behind. side.md is gone because its rename moved it onto c.md.
        for (const auto& e : fs::directory_iterator(root())) {
            names.push_back(e.path().filename().string());
        }
        EXPECT_EQ(names, std::vector<std::string>{"c.md"});
    }
}

TEST_F(DocumentCommands, SpecialFilesAreNeverRead) {
    // Opening a pipe for reading normally blocks until a writer appears, and none does here. A
    // command that simply opened the path would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((root() / "pipe.md").c_str(), 0600), 0);
    // The link has an ordinary document name inside the root, so the name alone does not give the
    // device away.
    fs::create_symlink("/dev/zero", root() / "zero.md");
    for (const char* name : {"pipe.md", "zero.md"}) {
        const std::string path = (root() / name).string();
        auto details = call("get_document_details", {{"path", path}});
        EXPECT_FALSE(details.ok) << name;
        EXPECT_TRUE(details.value.get<std::string>().starts_with("Failed to read file: "));
        auto up = update(root() / name, {{"summary", "x"}});
        EXPECT_FALSE(up.ok) << name;
        // The outline command reports unreadable files with its own fixed message, without the
        // "Failed to read file: " prefix used by the details commands.
        auto outline = call("get_document_outline", {{"path", path}});
        EXPECT_EQ(outline.value, Json("Could not read that document")) << name;
    }
}

TEST_F(DocumentCommands, ArgumentShapesAreChecked) {
    const auto path = put("a.md", std::string(kHead) + "---\nb\n");
    // A property value may be a string or a list of strings. A number, a list holding a number and
    // an object must each be refused, even where the number could be turned into text.
    const Json bad[] = {
        {{"properties", Json::array({{{"key", "k"}, {"value", 5}}})}},
        {{"properties", Json::array({{{"key", "k"}, {"value", Json::array({1})}}})}},
        {{"properties", Json::array({{{"key", "k"}, {"value", {{"a", 1}}}}})}},
    };
    for (const auto& updates : bad) {
        auto r = update(path, updates);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.value.get<std::string>().find(
                      "data did not match any variant of untagged enum PropertyValue"),
                  std::string::npos)
            << r.value;
    }
    auto tags = update(path, {{"tags", "one"}});
    EXPECT_FALSE(tags.ok);
    // Checked after the four refused updates together: not even the modified time may have been
    // stamped.
    EXPECT_EQ(read_file(path), std::string(kHead) + "---\nb\n");
    // Unknown fields and a null title do not make the request fail. Only success is checked here,
    // not what was written.
    auto ignored = update(path, {{"unknown", 1}, {"title", nullptr}});
    EXPECT_TRUE(ignored.ok) << ignored.value;
}

TEST_F(DocumentCommands, ATitleChangeRenamesWithoutReplacing) {
    struct Case {
        std::string name;
        std::string file;
        std::string title;
        std::string want_name;
    };
    // The new name is made from the title in lower case with hyphens, and a leading date stays:
    // "Master Plan" turns 2024-03-01-plan.md into 2024-03-01-master-plan.md. old.md has no date,
    // so none is added; "Taken" would give taken.md, which exists, so a number is appended and the
    // result is taken-1.md.
    const Case cases[] = {
        {"same title keeps the name", "2024-03-01-plan.md", "Plan", "2024-03-01-plan.md"},
        {"new title renames, date kept", "2024-03-01-plan.md", "Master Plan",
         "2024-03-01-master-plan.md"},
        {"blank title clears and keeps the name", "2024-03-01-plan.md", "   ",
         "2024-03-01-plan.md"},
        {"a taken name is never replaced", "old.md", "Taken", "taken-1.md"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the root first, because a file left by an earlier case could occupy a name and
        // force a numbered one.
        for (const auto& e : fs::directory_iterator(root())) fs::remove_all(e.path());
        const std::string taken = "someone else's file\n";
        write_file(root() / "taken.md", taken);
        const auto path = put(c.file, std::string(kHead) + "---\n\nbody\n");
        auto r = update(path, {{"title", c.title}});
        ASSERT_TRUE(r.ok) << r.value;
        // The command returns the path after the rename, which the caller needs because the old
        // one no longer exists.
        EXPECT_EQ(r.value, Json((root() / c.want_name).string()));
        EXPECT_TRUE(fs::exists(root() / c.want_name));
        EXPECT_EQ(read_file(root() / "taken.md"), taken);
        if (c.want_name != c.file) EXPECT_FALSE(fs::exists(path));
        const std::string text = read_file(root() / c.want_name);
        // The title line expected in the file, or empty when the title is only spaces. The blank
        // title must remove the line entirely, so the next check wants "title: " to be absent
        // exactly when this is empty.
        const std::string trimmed = c.title.find_first_not_of(' ') == std::string::npos
                                        ? std::string()
                                        : "title: " + c.title + "\n";
        EXPECT_EQ(text.find("title: ") == std::string::npos, trimmed.empty()) << text;
        if (!trimmed.empty()) EXPECT_NE(text.find(trimmed), std::string::npos) << text;
    }
}

}  // namespace
