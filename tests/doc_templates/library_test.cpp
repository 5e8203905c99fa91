// The template store: ids, resolving, reading, splitting, summaries, names, stems and
// instantiation, over real files in a temporary templates folder.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <string>
#include <vector>

#include "doc_templates/file_stems.hpp"
#include "doc_templates/instantiate.hpp"
#include "doc_templates/library.hpp"
#include "doc_templates/template_file.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
namespace dt = tavvel_lib::doc_templates;
using tavvel_test::write_file;

TEST(DocTemplateIds, ValidAndRefused) {
    // An id may have 255 bytes: 252 plus ".md" fits, 253 plus ".md" does not. The row with a zero
    // byte passes its length of 6, as a plain literal would end at that byte and test "a" instead.
    const struct {
        std::string id;
        bool valid;
    } cases[] = {
        {"Notes.MD", true},
        {"a.md", true},
        {"a.Md", true},
        {".hidden.md", false},
        {"md", false},
        {".md", false},
        {"a.markdown", false},
        {"a/b.md", false},
        {"a:b.md", false},
        {"a\\b.md", false},
        {std::string("a\0b.md", 6), false},
        {std::string(252, 'x') + ".md", true},
        {std::string(253, 'x') + ".md", false},
        {"../settings.yaml", false},
        {".playbook.md", false},
    };
    for (const auto& c : cases) EXPECT_EQ(dt::is_valid_id(c.id), c.valid) << c.id;
    EXPECT_EQ(dt::kind_of("contract.playbook.md"), dt::TemplateKind::Playbook);
    EXPECT_EQ(dt::kind_of("x.PLAYBOOK.MD"), dt::TemplateKind::Playbook);
    // The playbook ending includes its leading dot, so a file called just "playbook.md" is a
    // document.
    EXPECT_EQ(dt::kind_of("playbook.md"), dt::TemplateKind::Document);
}

// The library functions take the folder as an argument, so this fixture needs no app or config,
// but it must create the folder itself.
class DocTemplateFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        tavvel_lib::log::set_quiet(true);
        fs::create_directories(folder_);
    }
    tavvel_test::TempDir dir_{"tavvel-doc-templates"};
    fs::path folder_ = dir_ / "templates";
};

TEST_F(DocTemplateFolder, ResolvesOnlyRegularFilesDirectlyInside) {
    write_file(folder_ / "Notes.md", "x");
    write_file(dir_ / "outside.md", "x");
    write_file(dir_ / "settings.yaml", "x");
    fs::create_symlink(dir_ / "outside.md", folder_ / "out.md");
    // A link is accepted when its target is inside the folder. alias.md therefore resolves while
    // out.md does not.
    fs::create_symlink(folder_ / "Notes.md", folder_ / "alias.md");
    fs::create_directories(folder_ / "x.md");
    const struct {
        std::string id;
        bool found;
    } cases[] = {
        {"Notes.md", true},       {"alias.md", true},    {"out.md", false},
        {"x.md", false},          {"missing.md", false}, {"../settings.yaml", false},
        {"../outside.md", false}, {".hidden.md", false}, {std::string(256, 'a'), false},
    };
    for (const auto& c : cases) {
        auto r = dt::resolve_existing(folder_, c.id);
        EXPECT_EQ(r.has_value(), c.found) << c.id;
        // On success the path is the folder joined with the id as given, so alias.md yields the
        // link's own path and not that of Notes.md.
        EXPECT_EQ(r ? r->string() : r.error().message(),
                  c.found ? (folder_ / c.id).string() : "This template is not in the library.");
    }
}

TEST_F(DocTemplateFolder, CaseFoldedIdIsRefusedByTheExactListing) {
    write_file(folder_ / "notes.md", "x");
    // A case-insensitive volume: the file opens as "notes.md", its entry is "Notes.md".
    const dt::DirectoryListing listing = [](const fs::path&) {
        return std::optional<std::vector<std::string>>{{"Notes.md"}};
    };
    auto refused = dt::resolve_existing(folder_, "notes.md", listing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "This template is not in the library.");
    EXPECT_TRUE(dt::has_exact_entry(folder_, "Notes.md", listing));
    EXPECT_FALSE(dt::has_exact_entry(folder_, "notes.md", listing));
    // An empty optional means the folder could not be listed. That counts as no match, so the
    // entry is not assumed to exist.
    const dt::DirectoryListing unlistable = [](const fs::path&) {
        return std::optional<std::vector<std::string>>{};
    };
    EXPECT_FALSE(dt::has_exact_entry(folder_, "notes.md", unlistable));
    // Without a listing argument the real folder is read, where the entry is spelled "notes.md",
    // so the same id resolves.
    EXPECT_TRUE(dt::resolve_existing(folder_, "notes.md"));
}

TEST_F(DocTemplateFolder, ReadsUpToOneMebibyteOfUtf8) {
    // The limit is inclusive: 1048576 bytes are read and one more is refused. The two "café" rows
    // differ only in encoding, the first having a lone E9 byte.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {std::string(1048576, 'a'), ""},
        {std::string(1048577, 'a'), "This template is larger than 1 MB."},
        {"caf\xe9\n", "The template is not UTF-8 text."},
        {"café\n", ""},
    };
    for (const auto& c : cases) {
        write_file(folder_ / "t.md", c.text);
        auto r = dt::read_template(folder_ / "t.md");
        EXPECT_EQ(r ? std::string() : r.error().message(), c.error);
        // On a refusal this passes by design, since the line above has already compared the
        // message.
        EXPECT_EQ(r ? *r == c.text : true, true);
    }
    // A regular file whose read fails: the process's own memory at address 0.
    tavvel_lib::log::Capture capture;
    auto unreadable = dt::read_template("/proc/self/mem");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message(), "The template could not be read.");
    EXPECT_TRUE(capture.contains("doc_templates: cannot read /proc/self/mem: "));
    // A file that does not exist gets the "not in the library" sentence, not the one for a failed
    // read.
    auto missing = dt::read_template(folder_ / "none.md");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "This template is not in the library.");
}

TEST(DocTemplateFile, SummaryOfEachLayout) {
    // The summary is made from the text handed in, so this folder need not exist; it only appears
    // in the resulting path.
    const fs::path folder = "/data/templates";
    // A list as front matter sets metadata_error, yet the heading still supplies the name. A
    // scalar under template is ignored without an error. Only the boolean true marks a built-in,
    // not the string "true". An empty first heading ends the search, so "# \n# Title" falls back
    // to the file stem "a". Playbook headings lose their prefix and runs of spaces.
    const struct {
        std::string id;
        std::string text;
        std::string name;
        std::string output;
        bool builtin;
        bool metadata_error;
        std::optional<std::string> description;
    } cases[] = {
        {"a.md", "---\n---\n# Head\n", "Head", "md", false, false, std::nullopt},
        {"a.md", "---\n- x\n---\n# Head\n", "Head", "md", false, true, std::nullopt},
        {"a.md", "---\ntemplate: hello\n---\nbody\n", "a", "md", false, false, std::nullopt},
        {"a.md", "---\ntemplate:\n  output: PDF\n  builtin: \"true\"\n---\n", "a", "pdf", false,
         false, std::nullopt},
        {"a.md", "---\ntemplate:\n  output: markdown\n  builtin: true\n---\n", "a", "md", true,
         false, std::nullopt},
        {"a.md",
         "---\ntemplate:\n  name: '  Named  '\n  description: 12\n  output: ' html '\n---\n",
         "Named", "html", false, false, "12"},
        {"a.md", "# \n# Title\n", "a", "md", false, false, std::nullopt},
        {"a.md", "text\n#  Spaced Title \r\n", "Spaced Title", "md", false, false, std::nullopt},
        {"c.playbook.md", "# Playbook:   Supply   Deal\n", "Supply Deal", "md", false, false,
         std::nullopt},
        {"c.playbook.md", "# Playbook:\n", "c", "md", false, false, std::nullopt},
        {"c.playbook.md", "no heading\n", "c", "md", false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto s = dt::summarize(c.id, folder / c.id, c.text);
        EXPECT_EQ(s.name, c.name);
        EXPECT_EQ(dt::output_name(s.output), c.output);
        EXPECT_EQ(s.builtin, c.builtin);
        EXPECT_EQ(s.metadata_error, c.metadata_error);
        EXPECT_EQ(s.description, c.description);
        EXPECT_EQ(s.path, "/data/templates/" + c.id);
    }
    const auto json = dt::to_json(dt::summarize("x.md", folder / "x.md", "# X\n"));
    // Comparing the dumped string fixes the key order and shows that a missing description is
    // written as null, not left out.
    EXPECT_EQ(json.dump(),
              R"({"id":"x.md","name":"X","description":null,"kind":"document","output":"md",)"
              R"("builtin":false,"path":"/data/templates/x.md","metadata_error":false})");
}

TEST(DocTemplateFile, VersionIsReadAsText) {
    const auto parts = dt::split("---\ntemplate:\n  version: 1\n---\n");
    ASSERT_EQ(parts.state, dt::FrontState::Mapping);
    // An unquoted 1 is a number in YAML; the version still comes out as the text "1".
    EXPECT_EQ(dt::meta_from_mapping(parts.mapping).version, "1");
}

TEST(DocTemplateFile, RenderKeepsOneEmptyLineAndTheBody) {
    // Splitting drops the empty lines before the body, whether they end in CRLF or LF, but leaves
    // the indentation of the first real line alone.
    auto parts = dt::split("---\ntemplate: hello\nk: v\n---\n\r\n\n  indented\n");
    ASSERT_EQ(parts.state, dt::FrontState::Mapping);
    EXPECT_EQ(parts.body, "  indented\n");
    // template_map replaces the scalar "hello" with a mapping in the same position, which is why
    // template still comes before k in the rendered text.
    dt::set_or_remove(dt::template_map(parts.mapping), "name", std::string("N"));
    // Three leading line breaks go in and one empty line comes out, so repeated saves do not push
    // the body further down.
    auto text = dt::render(parts.mapping, "\n\n\nbody\n");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "---\ntemplate:\n  name: N\nk: v\n---\n\nbody\n");
    EXPECT_EQ(dt::split("no block\n").body, "no block\n");
    EXPECT_EQ(dt::split("no block\n").state, dt::FrontState::Absent);
}

TEST(DocTemplateFile, SwapRemovalMovesTheLastKey) {
    auto parts = dt::split("---\na: 1\nb: 2\nc: 3\nd: 4\n---\n");
    // The last entry fills the gap instead of the others moving up: a, b, c, d without b becomes
    // a, d, c. Removing a key that is not there, as with zz, changes nothing.
    dt::set_or_remove(parts.mapping, "b", std::nullopt);
    dt::set_or_remove(parts.mapping, "zz", std::nullopt);
    std::string order;
    for (const auto& [k, v] : parts.mapping.entries()) order += k;
    EXPECT_EQ(order, "adc");
}

TEST(DocTemplateFile, NamesAreOneTrimmedLine) {
    const std::string two_hundred(200, 'x');
    // Trimming comes first and also covers wide spaces such as U+3000, so a name made only of
    // those counts as empty. Line breaks inside a name are refused rather than replaced.
    const struct {
        std::string name;
        std::string result;
    } cases[] = {
        {"  Offer  ", "Offer"},
        {two_hundred, two_hundred},
        {std::string(100, 'x') + std::string(100, 'x') + "ż",
         "A template name is one line of at most 200 characters."},
        {"a\nb", "A template name is one line of at most 200 characters."},
        {"a\rb", "A template name is one line of at most 200 characters."},
        {" \u3000 ", "Give the template a name."},
    };
    for (const auto& c : cases) {
        auto r = dt::check_name(c.name);
        EXPECT_EQ(r ? *r : r.error().message(), c.result) << c.name;
    }
    std::string ok_multibyte;
    // Each "ż" takes two bytes, so this name has 400 bytes but 200 characters. It passes because
    // the limit counts characters.
    for (int i = 0; i < 200; ++i) ok_multibyte += "ż";
    EXPECT_TRUE(dt::check_name(ok_multibyte));
}

TEST(DocTemplateStems, FromNamesAndCopies) {
    // Stems are cut at 120 bytes without splitting a character: 119 letters plus the two-byte "é"
    // would be 121, so "é" goes as a whole. In the last row the cut leaves a dash at the end,
    // which is removed, giving 119 again. com10 stays as it is because the reserved names have a
    // single digit.
    const struct {
        std::string name;
        std::string stem;
    } names[] = {
        {"Quarterly Report", "quarterly-report"},
        {"Q3 / Q4: Plan!", "q3-q4-plan"},
        {"Ärger über Öl", "ärger-über-öl"},
        {"!!!", "template"},
        {"CON", "template-con"},
        {"lpt7", "template-lpt7"},
        {"com10", "com10"},
        {"İstanbul", "i̇stanbul"},
        {"a©b", "a-b"},
        {std::string(130, 'a'), std::string(120, 'a')},
        {std::string(119, 'a') + "é", std::string(119, 'a')},
        {std::string(119, 'a') + " b", std::string(119, 'a')},
    };
    for (const auto& c : names) EXPECT_EQ(dt::stem_from_name(c.name), c.stem) << c.name;
    // An existing "-copy" or "-copy-" with a number is taken off before "-copy" is added.
    // "offer-copy-x" does not end that way and keeps its text, and in "offer-copy-" only the
    // trailing dash is dropped, which gives "offer-copy-copy".
    const struct {
        std::string id;
        std::string stem;
    } copies[] = {
        {"offer.md", "offer-copy"},
        {"offer-copy.md", "offer-copy"},
        {"offer-copy-2.md", "offer-copy"},
        {"offer-copy-x.md", "offer-copy-x-copy"},
        {"offer-copy-.md", "offer-copy-copy"},
        {"a.playbook.md", "a-copy"},
        {"a-copy.PLAYBOOK.MD", "a-copy"},
        {"a--.md", "a-copy"},
    };
    for (const auto& c : copies) EXPECT_EQ(dt::copy_stem(c.id), c.stem) << c.id;
}

TEST_F(DocTemplateFolder, FreeNamesCountUpAndTakeDanglingLinks) {
    EXPECT_EQ(*dt::free_name(folder_, "offer", ".md"), "offer.md");
    write_file(folder_ / "offer.md", "x");
    // A link to a missing target looks absent to a check that follows links, but its name is still
    // taken, so counting moves on to 3.
    fs::create_symlink(dir_ / "gone.md", folder_ / "offer-2.md");
    EXPECT_EQ(*dt::free_name(folder_, "offer", ".md"), "offer-3.md");
    // 253 letters plus ".md" make 256 bytes, more than a file name may have. The call returns an
    // error, where counting up would only make the name longer.
    auto bad = dt::free_name(folder_, std::string(253, 'a'), ".md");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "The template could not be created.");
    // write_new never replaces a file, so a name taken after free_name chose it leads to an error
    // and the older content stays.
    EXPECT_FALSE(dt::write_new(folder_ / "offer.md", "y"));
    EXPECT_EQ(tavvel_test::read_file(folder_ / "offer.md"), "x");
}

TEST_F(DocTemplateFolder, ANewFileWrittenOnlyInPartIsRemoved) {
    // A file size limit makes the write stop short, as a full disk would.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default, writing past the file size limit raises SIGXFSZ and ends the process. With the
    // signal ignored, the write reports an error that write_new can handle.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again afterwards.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto status = dt::write_new(folder_ / "short.md", std::string(4096, 'a'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // The limit and the handler belong to the whole process, so both are restored before the first
    // check that could leave the test.
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "The template could not be created.");
    // symlink_status looks at the entry itself, so this shows that nothing with that name is left,
    // not even a broken link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder_ / "short.md")));
    EXPECT_TRUE(dt::write_new(folder_ / "whole.md", "whole"));
    EXPECT_EQ(tavvel_test::read_file(folder_ / "whole.md"), "whole");
}

TEST_F(DocTemplateFolder, InstantiationPassesOnWhatADocumentInherits) {
    // Without front matter the body keeps its leading line breaks. The template block and the
    // document's own keys, such as id, title, created, modified and summary, are not passed on,
    // while others such as workflow are. If nothing remains, extra is empty and not "". In c.md
    // client comes before tags, as it does when the last key fills each gap: removing template
    // gives client, id, tags, and removing id gives client, tags.
    const struct {
        std::string id;
        std::string text;
        std::optional<std::string> extra;
        std::string body;
        std::string error;
    } cases[] = {
        {"a.md", "\n\nplain\n", std::nullopt, "\n\nplain\n", ""},
        {"b.md", "---\ntemplate:\n  name: B\n---\nbody\n", std::nullopt, "body\n", ""},
        {"c.md", "---\ntemplate: {}\nid: doc_1\ntags: [x]\nclient: Acme\n---\n\nbody\n",
         "client: Acme\ntags:\n  - x\n", "body\n", ""},
        {"d.md", "---\nid: 1\ntitle: T\ncreated: 2\nmodified: 3\nsummary: s\nworkflow: w\n---\nb\n",
         "workflow: w\n", "b\n", ""},
        {"e.md", "---\n- a\n---\nb\n", std::nullopt, "",
         "The properties at the top of this template can't be read. Open the file from "
         "Settings to fix them."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        write_file(folder_ / c.id, c.text);
        auto r = dt::instantiate(folder_, c.id);
        if (!c.error.empty()) {
            // A failed ASSERT ends the whole test, so r is not dereferenced in a state it does not
            // hold.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->extra_frontmatter, c.extra);
        EXPECT_EQ(r->body, c.body);
    }
    const auto json = dt::to_json(*dt::instantiate(folder_, "b.md"));
    EXPECT_EQ(
        json.dump(),
        R"({"name":"B","kind":"document","output":"md","extra_frontmatter":null,"body":"body\n"})");
}

}  // namespace
