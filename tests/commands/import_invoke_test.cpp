// The import commands through the one-command runner, each call a fresh start of the program
// on one data folder with one workspace root: a real file of each format converted, its
// Markdown saved as the front end saves it and its pictures committed beside it; the
// refusals a user sees, each from a real file; the source scans over a folder that holds a
// named pipe; and the classification of a saved import against the cloud proxy mock named by
// the environment.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "convert/assets.hpp"
#include "filesystem/config.hpp"
#include "filesystem/frontmatter.hpp"
#include "prompts/registry.hpp"
#include "providers/cloud_proxy.hpp"
#include "providers/records.hpp"
#include "shell/folders.hpp"
#include "support/mock_hub.hpp"
#include "support/process.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_package.hpp"
#include "util/json.hpp"
#include "util/yaml.hpp"

namespace {

namespace fs = std::filesystem;
namespace fm = tavvel_lib::filesystem::frontmatter;
using tavvel_lib::Json;
using tavvel_test::read_file;
using tavvel_test::write_file;
using Env = std::map<std::string, std::optional<std::string>>;

// Both paths hang on macros the build defines: the generator scripts are read from the source
// tree, and their output goes into the folder above the binaries, outside the sources.
const fs::path kSources = fs::path(TAVVEL_SOURCE_DIR) / "tests" / "convert" / "fixtures";
const fs::path kBuild = fs::path(TAVVEL_BIN_DIR).parent_path();

// Only the first eight bytes belong to a PNG, its signature; the rest is plain text. The tests
// built on it therefore need pictures to be carried as bytes, not decoded.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "a-picture-of-a-seal";

// A Word contract in Polish with one picture.
void write_polish_contract(const fs::path& path) {
    // The text goes into the XML without escaping, so it must hold no ampersand or angle bracket.
    auto para = [](const std::string& text) {
        return "<w:p><w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
    };
    // The drawing names its picture only by the id p1. The relationships part below maps p1 to
    // media/seal.png, relative to the word folder, so the id and that target must change together
    // with the part name.
    const std::string picture =
        "<w:p><w:r><w:drawing><wp:inline><wp:docPr id=\"1\" name=\"p\" "
        "descr=\"Piecz\u0119\u0107\"/>"
        "<a:graphic><a:graphicData><a:blip r:embed=\"p1\"/></a:graphicData></a:graphic>"
        "</wp:inline></w:drawing></w:r></w:p>";
    tavvel_test::write_package(
        path,
        {{"word/document.xml",
          tavvel_test::word_document(
              para("Umowa najmu lokalu") +
              para("Umowa zawarta w Krakowie pomi\u0119dzy Wynajmuj\u0105cym a Najemc\u0105. "
                   "Strony ustalaj\u0105, \u017ce czynsz p\u0142atny jest z g\u00f3ry do "
                   "dziesi\u0105tego dnia ka\u017cdego miesi\u0105ca.") +
              picture)},
         {"word/_rels/document.xml.rels",
          "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
          "<Relationship Id=\"p1\" Type=\"t\" Target=\"media/seal.png\"/></Relationships>"},
         {"word/media/seal.png", kPng}});
}

// The exit code of the shell's own lookup is the answer: 0 when the program is on the PATH. The
// name is pasted unquoted into the shell text, so pass plain program names only.
bool have(const char* program) {
    return tavvel_test::run_process("/bin/sh", {"-c", std::string("command -v ") + program})
               .exit_code == 0;
}

// Every test gets its own temporary folder with the data folder "home" and the workspace root "ws"
// side by side in it. Only the converted fixtures and their status are shared between tests.
class ImportInvoke : public ::testing::Test {
  protected:
    // Runs once per test suite, not per test. ClassifyInvoke inherits it, so a run of both suites
    // makes the fixtures twice, into the same folders.
    static void SetUpTestSuite() {
        // Leaves ready_ false without an error text; need_fixtures looks at the tools first, so
        // this ends as a skip and not as a failure.
        if (!tools()) return;
        for (const auto& [script, out] :
             {std::pair{kSources / "make_fixtures.py", kBuild / "convert-fixtures"},
              std::pair{kSources / "pdf" / "make_pdf_fixtures.py", kBuild / "pdf-fixtures"}}) {
            const auto made = tavvel_test::run_process("/usr/bin/env",
                                                       {"python3", script.string(), out.string()});
            // A generator that fails is only noted here, with its output, so that the tests which
            // write their own files still run. need_fixtures turns the note into a failure.
            if (made.exit_code != 0) {
                error_ = made.out + made.err;
                return;
            }
        }
        // Reached only when both generators have succeeded.
        ready_ = true;
    }
    static bool tools() {
        for (const char* p : {"soffice", "python3", "img2pdf", "qpdf"})
            if (!have(p)) return false;
        return true;
    }
    void SetUp() override {
        // Links in the temporary path are resolved first, so the paths the tests expect, which are
        // built from root_, hold no link above the root.
        root_ = fs::canonical(tmp_.path()) / "ws";
        fs::create_directories(root_);
        tavvel_lib::filesystem::TavvelConfig config(app_data());
        // The data folder has to exist before the settings are saved into it. Each later start of
        // the program reads its one workspace root from there.
        ASSERT_TRUE(config.ensure_app_data());
        tavvel_lib::filesystem::UserConfig user;
        user.workspaces.roots.push_back({root_.string(), true});
        ASSERT_TRUE(config.save_user_config(user));
    }
    void need_fixtures() {
        // This check comes first because missing tools also leave ready_ false. In the other order
        // a machine without them would report broken fixtures.
        if (!tools()) GTEST_SKIP() << "LibreOffice, img2pdf or qpdf is missing (scripts/setup)";
        ASSERT_TRUE(ready_) << "the fixtures could not be made: " << error_;
    }
    fs::path app_data() const {
        // Derived from the same "home" folder that run passes as --data-dir, through the program's
        // own layout rule, so the tests look where the program writes.
        return tavvel_lib::shell::Folders::under(tmp_.path() / "home").app_data;
    }
    // Starts a new process for each command, so one call hands nothing to the next except what it
    // left on disk. The arguments travel as a single JSON text, and the wait of 120 seconds leaves
    // room for a slow conversion.
    tavvel_test::ProcessResult run(const std::string& command, const Json& args,
                                   const Env& env = {}) {
        auto p = tavvel_test::BackgroundProcess::start(
            tavvel_test::bin_path("tavvel-invoke"),
            {"--data-dir", (tmp_.path() / "home").string(), command, args.dump()}, {env, -1});
        return p.finish(std::chrono::seconds(120));
    }
    // The answer or the error: the last line (anything logged comes before it).
    static std::string last_line(const tavvel_test::ProcessResult& r) {
        // Trailing line feeds go first, or the last line would come out empty. For "log\n{}\n" the
        // trimmed text is "log\n{}", its last line feed is at 3, and "{}" is returned; a text with
        // no line feed is returned whole.
        std::string out = r.out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        const std::size_t nl = out.rfind('\n');
        return nl == std::string::npos ? out : out.substr(nl + 1);
    }
    static Json reply(const tavvel_test::ProcessResult& r) {
        // Output that does not parse is recorded as a failure and then given back as null. A test
        // that expects null therefore still fails on broken output.
        const auto parsed = tavvel_lib::util::json::parse_strict(last_line(r));
        EXPECT_TRUE(parsed) << r.out;
        return parsed ? *parsed : Json();
    }
    std::vector<std::string> staging_folders() const {
        std::vector<std::string> names;
        // The error code keeps a missing staging folder from throwing: before the first import
        // with pictures it may not exist, and the list is then empty.
        std::error_code ec;
        for (fs::directory_iterator it(app_data() / "import-staging", ec), end; !ec && it != end;
             it.increment(ec))
            names.push_back(it->path().filename().string());
        // Directory order is not fixed, so the names are sorted to let two snapshots be compared
        // with ==.
        std::sort(names.begin(), names.end());
        return names;
    }

    tavvel_test::TempDir tmp_{"tavvel-import-invoke"};
    fs::path root_;
    // Static, since they are set before any test object exists and are read by all the tests of
    // the suite.
    static inline bool ready_ = false;
    static inline std::string error_;
};

// The pictures a Markdown body links, in order of first appearance.
std::vector<std::string> linked_assets(const std::string& markdown) {
    // Gives bare file names without the assets/ prefix, so they can be looked up in the staging
    // folder as well as in the final one. A picture linked twice is listed once.
    std::vector<std::string> out;
    for (std::size_t at = markdown.find("](assets/"); at != std::string::npos;
         at = markdown.find("](assets/", at + 1)) {
        // The marker "](assets/" is nine characters long. In "![a](assets/x.png)" it is found at
        // 3, the name starts at 12, and the closing bracket at 17 gives a length of 5: "x.png".
        const std::size_t start = at + 9;
        const std::string name = markdown.substr(start, markdown.find(')', start) - start);
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    }
    return out;
}

// Takes each format through the whole import in the order the front end uses: convert, save the
// Markdown, commit the pictures. The folders on disk are checked at each stage.
TEST_F(ImportInvoke, EachFormatConvertsSavesAndCommitsItsPictures) {
    need_fixtures();
    // Pictures is the number of different links expected in the Markdown. The htm case copies the
    // HTML fixture under the name Review.HTM, which checks that an upper-case extension still
    // gives the format html.
    const struct {
        const char* label;
        fs::path source;  // empty: the Polish contract written here
        std::string name;
        std::string format;
        std::size_t pictures;
    } cases[] = {
        {"docx", kBuild / "convert-fixtures/docx/review.docx", "review.docx", "docx", 1},
        {"odt", kBuild / "convert-fixtures/odt/review.odt", "review.odt", "odt", 2},
        {"rtf", kBuild / "convert-fixtures/rtf/review.rtf", "review.rtf", "rtf", 0},
        {"html", kBuild / "convert-fixtures/html/review.html", "review.html", "html", 0},
        {"htm", kBuild / "convert-fixtures/html/review.html", "Review.HTM", "html", 0},
        {"pdf with pictures", kBuild / "pdf-fixtures/logo.pdf", "logo.pdf", "pdf", 1},
        {"pdf without pictures", kBuild / "pdf-fixtures/structure.pdf", "structure.pdf", "pdf", 0},
        {"polish contract", {}, "Umowa.docx", "docx", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case has a folder of its own, as html/review.html and html/Review.HTM. No earlier
        // Markdown can then push the suggested name to a numbered one, and no assets folder is
        // shared.
        const fs::path folder = root_ / c.format / c.name;
        fs::create_directories(folder);
        const fs::path source = folder / c.name;
        if (c.source.empty()) {
            write_polish_contract(source);
        } else {
            fs::copy_file(c.source, source);
        }
        // Taken before the conversion, so the later comparisons show what this case alone added to
        // the staging area or left behind.
        const auto before = staging_folders();
        const auto r = run("convert_for_import", {{"path", source.string()}});
        ASSERT_EQ(r.exit_code, 0) << r.out;
        const Json doc = reply(r);
        // The keys are compared as a list, so their order is fixed as well as their names. It is
        // not alphabetical, which means the reply must keep the order of insertion.
        std::vector<std::string> keys;
        for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys,
                  (std::vector<std::string>{"title", "content", "frontmatter", "source_format",
                                            "source_path", "warnings", "document_id",
                                            "suggested_target_path", "import_id", "pictures"}));
        EXPECT_EQ(doc["source_format"], c.format);
        EXPECT_EQ(doc["source_path"], source.string());
        // The stem keeps its case and only the extension changes: Umowa.docx is expected to
        // suggest Umowa.md in the same folder.
        const fs::path md = folder / (fs::path(c.name).stem().string() + ".md");
        EXPECT_EQ(doc["suggested_target_path"], md.string());

        // The block the front end writes above the body.
        const std::string block = doc["frontmatter"];
        // The block must bring both of its marker lines and the final line feed itself, because
        // the save further down puts the body straight after it.
        ASSERT_TRUE(block.starts_with("---\n") && block.ends_with("---\n")) << block;
        auto parsed = fm::parse_frontmatter(block + "\n" + doc["content"].get<std::string>());
        ASSERT_TRUE(parsed) << parsed.error().message();
        const auto& record = parsed->first;
        // The prefix doc_ and twelve more characters make sixteen. The same id must also stand in
        // the reply, so both have to come from one minting.
        EXPECT_TRUE(record.id.starts_with("doc_") && record.id.size() == 16) << record.id;
        EXPECT_EQ(record.id, doc["document_id"]);
        EXPECT_EQ(record.source, "import");
        EXPECT_EQ(record.source_file, c.name);
        EXPECT_TRUE(record.converted.has_value());
        EXPECT_EQ(record.title, doc["title"]);
        // Only the contract written by this test has wording known here, so only it is checked for
        // type and language. The call carries no token, so both values come from the conversion
        // itself.
        if (c.source.empty()) {
            ASSERT_TRUE(record.tavvel.has_value()) << block;
            const auto* type = record.tavvel->find("document_type");
            const auto* language = record.tavvel->find("language");
            // Both lookups give pointers that may be null, hence the fatal check before they are
            // followed.
            ASSERT_TRUE(type && language) << block;
            EXPECT_EQ(type->as_string(), "contract");
            EXPECT_EQ(language->as_string(), "pl");
        }

        const auto links = linked_assets(doc["content"]);
        ASSERT_EQ(links.size(), c.pictures) << doc["content"];
        // Without pictures there is nothing to commit: the id is null, and the conversion may not
        // leave even an empty staging folder.
        if (c.pictures == 0) {
            EXPECT_TRUE(doc["import_id"].is_null());
            EXPECT_EQ(staging_folders(), before);
            continue;
        }
        ASSERT_TRUE(doc["import_id"].is_string());
        const std::string id = doc["import_id"];
        const fs::path staged = app_data() / "import-staging" / id;
        std::map<std::string, std::string> pictures;
        // The bytes are read before the commit, because the staged folder is gone afterwards and
        // there would be nothing left to compare with.
        for (const auto& name : links) pictures[name] = read_file(staged / name);
        for (const auto& [name, bytes] : pictures) {
            // A content name: the digest of the bytes it holds.
            const std::vector<uint8_t> raw(bytes.begin(), bytes.end());
            // Computing the name again from the bytes shows that it depends on the content alone.
            // The extension is fixed, so a fixture with a picture of another type would fail here.
            EXPECT_EQ(tavvel_lib::convert::assets::asset_file_name(raw, "png"), name);
        }

        // The Markdown is on disk before the commit names it in mdPath; the pictures then go into
        // an assets folder next to it, where its links point.
        write_file(md, block + doc["content"].get<std::string>());
        const auto committed =
            run("commit_import_assets", {{"importId", id}, {"mdPath", md.string()}});
        ASSERT_EQ(committed.exit_code, 0) << committed.out;
        // The answer to a commit is the number of pictures it stored.
        EXPECT_EQ(reply(committed), Json(c.pictures));
        for (const auto& [name, bytes] : pictures)
            EXPECT_EQ(read_file(folder / "assets" / name), bytes) << name;
        // A commit uses up its staging folder, so the list is back to what it was before the
        // conversion.
        EXPECT_FALSE(fs::exists(staged));
        EXPECT_EQ(staging_folders(), before);
    }
}

// With report.md and report-2.md taken, the next free name is report-3.md: the plain name counts
// as the first and numbering starts at 2. The contract is written here, so no generated fixture is
// needed.
TEST_F(ImportInvoke, TheSuggestionIsTheFirstFreeSiblingName) {
    const fs::path source = root_ / "report.docx";
    write_polish_contract(source);
    write_file(root_ / "report.md", "taken");
    write_file(root_ / "report-2.md", "taken");
    const auto r = run("convert_for_import", {{"path", source.string()}});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(reply(r)["suggested_target_path"], (root_ / "report-3.md").string());
    // The name is only a suggestion; converting must not create or reserve the file.
    EXPECT_FALSE(fs::exists(root_ / "report-3.md"));
}

// Each case is a real file that must be turned down with exit code 1 and exactly one known
// sentence as the last line.
TEST_F(ImportInvoke, RefusalsHaveTheirWords) {
    // A sparse file has the wanted length without filling the disk. The check inside is an EXPECT
    // because a fatal assertion cannot be used in a lambda that returns a value.
    auto sparse = [&](const std::string& name, off_t size) {
        const fs::path p = root_ / name;
        EXPECT_TRUE(tavvel_test::make_sparse_file(p, size));
        return p;
    };
    write_file(root_ / "slides.pptx", "x");
    write_file(root_ / "old.doc", "x");
    // Opening a pipe that has no writer blocks, so this case ends only if the kind of file is
    // checked before it is opened.
    ASSERT_EQ(::mkfifo((root_ / "pipe.docx").c_str(), 0600), 0);
    // The link has an ordinary name, but its target is a device that never ends. The refusal shows
    // that the kind is judged after following the link.
    fs::create_symlink("/dev/zero", root_ / "zero.rtf");
    fs::create_directories(root_ / "folder.odt");
    // The limit is 50 * 1024 * 1024 = 52,428,800 bytes, so big.docx is one byte over it and still
    // prints as 50.0 MB. The file gone.docx is never created.
    const struct {
        fs::path path;
        std::string error;
    } cases[] = {
        {sparse("big.docx", 52428801),
         "File too large (50.0 MB). Maximum supported size is 50 MB."},
        {root_ / "slides.pptx", "Conversion failed: Unsupported format: pptx"},
        {root_ / "old.doc",
         "Conversion failed: Legacy .doc format is not supported. Please save the file as .docx "
         "in Word first, then import the .docx file."},
        {root_ / "pipe.docx", "Cannot import pipe.docx: it is not a regular file"},
        {root_ / "zero.rtf", "Cannot import zero.rtf: it is not a regular file"},
        {root_ / "folder.odt", "Cannot import folder.odt: it is not a regular file"},
        {root_ / "gone.docx", "File not found: gone.docx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const auto r = run("convert_for_import", {{"path", c.path.string()}});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(last_line(r), c.error) << r.out;
    }
    // Exactly 50 MiB passes the size check and reaches the converter.
    const auto edge = run("convert_for_import", {{"path", sparse("edge.docx", 52428800).string()}});
    EXPECT_EQ(edge.exit_code, 1);
    EXPECT_NE(edge.out.find("Conversion failed: "), std::string::npos) << edge.out;
    EXPECT_EQ(edge.out.find("File too large"), std::string::npos) << edge.out;
    // None of the failed calls, not even the one that reached the converter, may leave a staging
    // folder.
    EXPECT_TRUE(staging_folders().empty());
}

// Another name of one of the program's own files inside the root, a link or a hard link, is
// refused by every command that reads a chosen file, in the words the document reader uses,
// and nothing of the file comes back.
TEST_F(ImportInvoke, AnotherNameOfAPrivateFileIsNeverRead) {
    const fs::path settings = app_data() / "settings.yaml";
    // Without this check a missing settings file would leave the symbolic links dangling, and the
    // cases would be refused for another reason.
    ASSERT_TRUE(fs::is_regular_file(settings));
    fs::create_symlink(settings, root_ / "linked.html");
    fs::create_symlink(settings, root_ / "linked.rtf");
    // A hard link has no target to resolve: its path truly lies inside the root. Only a comparison
    // of the file itself can tell that it is the settings file.
    fs::create_hard_link(settings, root_ / "hard.rtf");
    fs::create_hard_link(settings, root_ / "hard.playbook.md");
    const std::string refused = "This file belongs to Tavvel and can't be opened as a document.";
    // The argument is called filePath for the document reader and path for the others, so each
    // case brings its own key.
    const struct {
        const char* command;
        const char* key;
        fs::path path;
    } cases[] = {
        {"read_document_file", "filePath", root_ / "linked.html"},
        {"convert_for_import", "path", root_ / "linked.html"},
        {"convert_for_import", "path", root_ / "hard.rtf"},
        {"convert_to_html_preview", "path", root_ / "linked.rtf"},
        {"convert_to_html_preview", "path", root_ / "hard.rtf"},
        {"playbook_inspect", "path", root_ / "hard.playbook.md"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.path.filename().string());
        const auto r = run(c.command, {{c.key, c.path.string()}});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(last_line(r), refused) << r.out;
        // The settings saved in SetUp have a workspaces section with this root's path. Neither may
        // turn up anywhere in the output, logged lines included.
        EXPECT_EQ(r.out.find(root_.string() + "\""), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("workspaces"), std::string::npos) << r.out;
    }
}

// The folder mixes files that must match with ones that must be passed over: text without front
// matter, an upper-case .MD, a block that closes too late, a directory, a pipe and a device.
TEST_F(ImportInvoke, ScansFindMarkdownBySourceFileAndNeverWaitOnAPipe) {
    const fs::path dir = root_ / "scan";
    write_file(dir / "notes.md", "---\nsource_file: contract.docx\n---\nBody\n");
    // Differs from notes.md only in the case of one letter, so the two searches below must each
    // find their own file.
    write_file(dir / "upper.md", "---\nsource_file: Contract.docx\n---\n");
    write_file(dir / "plain.md", "No front matter, source_file: contract.docx\n");
    write_file(dir / "shouty.MD", "---\nsource_file: contract.docx\n---\n");
    // The closing line lies past the first 1,024 bytes.
    write_file(dir / "long.md",
               "---\nsource_file: long.docx\nsummary: " + std::string(1100, 'x') + "\n---\n");
    // Exactly at the edge: the closing marker's line feed is byte 1,024.
    const std::string head = "---\nsource_file: edge.docx\nsummary: ";
    // The head has 36 bytes and the closing "\n---\n" has 5, so the filler is 1024 - 36 - 5 = 983
    // and the block ends on byte 1,024 exactly. One byte more would put it on the side of long.md.
    write_file(dir / "edge.md", head + std::string(1024 - head.size() - 5, 'y') + "\n---\n");
    // A directory whose name ends in .md has to be passed over, not reported as an error.
    fs::create_directories(dir / "folder.md");
    // A pipe nobody writes: a reader that opened it would wait for good.
    ASSERT_EQ(::mkfifo((dir / "x.md").c_str(), 0600), 0);
    // Reading this link to its end would never finish, so a scan has to leave it out or stop
    // early.
    fs::create_symlink("/dev/zero", dir / "zero.md");

    // The source files themselves are never written: only the name and the folder of sourcePath
    // matter. No match is a success with null, not an error.
    const struct {
        std::string source;
        Json found;
    } finds[] = {
        {"contract.docx", (dir / "notes.md").string()},
        {"Contract.docx", (dir / "upper.md").string()},
        {"long.docx", nullptr},
        {"edge.docx", (dir / "edge.md").string()},
        {"other.docx", nullptr},
    };
    for (const auto& f : finds) {
        SCOPED_TRACE(f.source);
        const auto r = run("find_converted_markdown", {{"sourcePath", (dir / f.source).string()}});
        ASSERT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(reply(r), f.found);
    }

    const auto listed = run("list_source_pairs", {{"folder", dir.string()}});
    ASSERT_EQ(listed.exit_code, 0) << listed.out;
    // Collected in a set, so the test does not depend on the order in which the folder is read.
    std::set<std::pair<std::string, std::string>> pairs;
    for (const Json& pair : reply(listed)) {
        ASSERT_EQ(pair.size(), 2u) << pair.dump();
        pairs.emplace(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    EXPECT_EQ(pairs, (std::set<std::pair<std::string, std::string>>{
                         {"contract.docx", (dir / "notes.md").string()},
                         {"Contract.docx", (dir / "upper.md").string()},
                         {"edge.docx", (dir / "edge.md").string()}}));
    // The pipe must still be there, neither removed nor replaced by the scans.
    EXPECT_TRUE(tavvel_test::is_named_pipe(dir / "x.md"));

    fs::create_directories(root_ / "empty");
    // The front matter would match, but the extension is .txt. Having found nothing, the listing
    // answers with an empty array and not with null.
    write_file(root_ / "empty" / "notes.txt", "---\nsource_file: a.docx\n---\n");
    const auto empty = run("list_source_pairs", {{"folder", (root_ / "empty").string()}});
    ASSERT_EQ(empty.exit_code, 0) << empty.out;
    EXPECT_EQ(reply(empty), Json::array());

    // The path "/" has no file name to search for and is refused as such, while a missing folder
    // gives the system's own error text.
    const struct {
        const char* command;
        Json args;
        std::string error;
    } refusals[] = {
        {"find_converted_markdown", {{"sourcePath", "/"}}, "Invalid source path"},
        {"find_converted_markdown",
         {{"sourcePath", (root_ / "none" / "a.docx").string()}},
         "Failed to read directory: No such file or directory"},
        {"list_source_pairs",
         {{"folder", (root_ / "none").string()}},
         "Failed to read directory: No such file or directory"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.args.dump());
        const auto r = run(c.command, c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(last_line(r), c.error) << r.out;
    }
}

// The cloud proxy mock answering scripted texts, named to the program by the environment.
class ClassifyInvoke : public ImportInvoke {
  protected:
    // The base set-up goes first, since the program needs its workspace whatever the mock does.
    // The handler captures this, so it may run only while the fixture lives.
    void SetUp() override {
        ImportInvoke::SetUp();
        cloud_.route(std::string(tavvel_lib::providers::cloud_proxy::kCompletionPath),
                     [this](const httplib::Request& req, httplib::Response& res) {
                         std::string text;
                         {
                             // The handler runs on a thread of the server while the test thread
                             // uses the same two lists, so both sides take the lock.
                             std::lock_guard lock(mutex_);
                             bodies_.push_back(req.body);
                             // Answers are handed out in the order they were queued. With none
                             // left the reply is still well formed, only with an empty text.
                             if (!answers_.empty()) {
                                 text = answers_.front();
                                 answers_.erase(answers_.begin());
                             }
                         }
                         const Json reply = {
                             {"content", Json::array({Json{{"type", "text"}, {"text", text}}})},
                             {"model", "cloud-m"},
                             {"stop_reason", "end_turn"}};
                         res.set_content(reply.dump(), "application/json");
                     });
    }
    tavvel_test::ProcessResult classify(const fs::path& path,
                                        const std::optional<std::string>& token = "t-1") {
        Json args = {{"path", path.string()}};
        // No token becomes JSON null and an empty token stays an empty string, so the tests can
        // tell the two apart.
        args["authToken"] = token ? Json(*token) : Json(nullptr);
        return run("classify_imported_document", args,
                   {{"TAVVEL_CLOUD_URL", cloud_.base_url()},
                    {"TAVVEL_CLOUD_CA_FILE", cloud_.ca_file().string()}});
    }
    void answer(const std::string& text) {
        // Has to be called before classify, which returns only when the program has ended and its
        // request is already answered.
        std::lock_guard lock(mutex_);
        answers_.push_back(text);
    }
    std::vector<std::string> bodies() {
        // Gives a copy made under the lock, so the caller can look through it without holding the
        // lock.
        std::lock_guard lock(mutex_);
        return bodies_;
    }

    std::mutex mutex_;
    std::vector<std::string> answers_;
    std::vector<std::string> bodies_;
    // Members are destroyed from the bottom up. The server has to stop while the mutex and the two
    // lists its handler uses still exist.
    tavvel_test::MockHub cloud_;  // last: stopped first
};

// A saved import as convert_for_import writes its front matter.
const std::string kHead =
    "---\nid: doc_0123456789ab\ntitle: Lease\ncreated: 2026-12-16T10:00:00Z\n"
    "modified: 2026-12-16T10:00:00Z\nstatus: active\nsource: import\n";
// Head and tail are kept apart because a new summary line is expected between them, right after
// the source line. Neither part closes the block.
const std::string kTail = "source_file: lease.docx\nconverted: 2026-12-16T10:00:00Z\n";
const std::string kBody = "\n# Lease\n\nThe landlord lets the flat to the tenant for two years.\n";
const std::string kImported = kHead + kTail + "---\n" + kBody;

// Covers adding, keeping and doing nothing. Labels are stored in lower case with underscores, so
// "Lease Agreement" becomes lease_agreement, and the runs of white space in the summary shrink to
// single spaces.
TEST_F(ClassifyInvoke, TheAnswerFillsOnlyWhatTheFrontMatterLacks) {
    // The last answer offers a tone that is no valid label, while the other fields are taken
    // already. Nothing remains to be added, so the file must keep its bytes.
    const struct {
        const char* label;
        std::string file;
        std::string answer;
        std::string expected;  // empty: byte-equal to the file
    } cases[] = {
        {"a fenced answer fills type, language, tone and the summary on one line", kImported,
         "```json\n{\"type\":\"Lease Agreement\",\"language\":\"EN\",\"tone\":\"Formal\","
         "\"constraints\":[\"Keep it short\"],\"summary\":\"A lease\\n  of a   flat.\"}\n```",
         kHead + "summary: A lease of a flat.\n" + kTail +
             "tavvel:\n  document_type: lease_agreement\n  language: en\n  tone: formal\n---\n" +
             kBody},
        {"prose leaves the file as it was", kImported, "This document looks like a lease to me.",
         ""},
        {"a type and a summary already there are kept",
         kHead + "summary: Mine.\n" + kTail + "tavvel:\n  document_type: memo\n---\n" + kBody,
         R"({"type":"contract","tone":"casual","summary":"Theirs."})",
         kHead + "summary: Mine.\n" + kTail +
             "tavvel:\n  document_type: memo\n  tone: casual\n---\n" + kBody},
        {"an answer that adds nothing writes nothing",
         kHead + "summary: Mine.\n" + kTail +
             "tavvel:\n  document_type: memo\n  language: en\n---\n" + kBody,
         R"({"type":"contract","language":"de","tone":"not a label!","summary":"Theirs."})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path path = root_ / "lease.md";
        write_file(path, c.file);
        // Exactly one answer is queued for each call; one left over would be handed to the next
        // case.
        answer(c.answer);
        const auto r = classify(path);
        ASSERT_EQ(r.exit_code, 0) << r.out;
        // The reply is null whether or not the file was changed, so only the file shows the
        // difference.
        EXPECT_TRUE(reply(r).is_null());
        EXPECT_EQ(read_file(path), c.expected.empty() ? c.file : c.expected);
    }
    // Each case has asked once, even where nothing was written: a type and a language without a
    // tone do not stop the request.
    EXPECT_EQ(bodies().size(), std::size(cases));
}

// Shows that the limit counts characters, not bytes, and that the request is the one the program's
// own prompt code would build.
TEST_F(ClassifyInvoke, TheRequestCarriesTheFirstTwoThousandCharactersInFastMode) {
    // 2,500 characters of one, two and three bytes; the cut falls inside a word.
    std::string body;
    // One round is five characters in eight bytes, so 500 rounds make 2,500 characters and 4,000
    // bytes. A limit counted in bytes would cut much earlier.
    for (int i = 0; i < 500; ++i) body += "a\u017c\u20ac b";
    const fs::path path = root_ / "long.md";
    // The blank lines ahead of the body must not count: the excerpt expected below starts with the
    // first letter.
    write_file(path, "---\nid: doc_0123456789ab\n---\n\n\n" + body + "\n");
    answer("not json");
    const auto r = classify(path);
    ASSERT_EQ(r.exit_code, 0) << r.out;

    std::string excerpt;
    // 400 rounds of five characters are the 2,000 that may be sent.
    for (int i = 0; i < 400; ++i) excerpt += "a\u017c\u20ac b";
    // The prompt is rendered here by the same registry with the same data, so a change of its
    // wording does not break this test.
    auto prompts = tavvel_lib::prompts::PromptRegistry::create(tmp_.path() / "prompts.yaml");
    ASSERT_TRUE(prompts) << prompts.error().message();
    const Json data = {{"content", excerpt}};
    auto system = (*prompts)->render(tavvel_lib::prompts::PromptId::BootstrapMemory, data);
    auto user = (*prompts)->render_user(tavvel_lib::prompts::PromptId::BootstrapMemory, data);
    // The user part is a result that may itself be empty, so both layers are checked before the
    // double dereference below.
    ASSERT_TRUE(system && user && *user);
    tavvel_lib::providers::CompletionRequest expected;
    expected.messages.push_back({"user", **user, {}});
    expected.base.model_mode = "fast";
    expected.base.system = *system;
    expected.base.max_tokens = 300;
    expected.base.temperature = 0.1f;
    const auto seen = bodies();
    ASSERT_EQ(seen.size(), 1u);
    namespace cp = tavvel_lib::providers::cloud_proxy;
    // The two texts are compared byte for byte, so even the order of the fields counts.
    EXPECT_EQ(seen[0], cp::serialize_body(cp::build_complete_body(expected)));
    // Both sides of the comparison above come from the same builder, so a field it dropped would
    // go unnoticed. These two look for the settings in the text itself.
    EXPECT_NE(seen[0].find("\"max_tokens\":300"), std::string::npos) << seen[0];
    EXPECT_NE(seen[0].find("\"model_mode\":\"fast\""), std::string::npos) << seen[0];
}

// No answer is queued, since none of these calls may get as far as the mock. A tone in the front
// matter is enough to count as classified.
TEST_F(ClassifyInvoke, NothingToAskOrNoTokenMakesNoRequest) {
    const struct {
        const char* label;
        std::string file;
        std::optional<std::string> token;
        std::string error;  // empty: success
    } cases[] = {
        {"no token", kImported, std::nullopt, "Cloud mode requires authentication token"},
        {"an empty token", kImported, "", "Cloud mode requires authentication token"},
        {"already classified", "---\ntavvel:\n  tone: formal\n---\n\nText.\n", "t-1", ""},
        {"a body of white space", "---\ntitle: x\n---\n\n \n\t\n", "t-1", ""},
        {"no front matter", "Just text.\n", "t-1", "Document does not have frontmatter"},
        {"a block never closed", "---\ntitle: x\n\nText.\n", "t-1",
         "Frontmatter not properly closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path path = root_ / "doc.md";
        write_file(path, c.file);
        const auto r = classify(path, c.token);
        if (c.error.empty()) {
            // Nothing to ask is a success with a null reply; only a missing token or broken front
            // matter is an error.
            ASSERT_EQ(r.exit_code, 0) << r.out;
            EXPECT_TRUE(reply(r).is_null());
        } else {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(last_line(r), c.error) << r.out;
        }
        // Checked for successes and errors alike: without an answer the file may not change by a
        // byte.
        EXPECT_EQ(read_file(path), c.file);
    }
    // Asked once after the loop, so a request made by any one of the cases fails the test.
    EXPECT_TRUE(cloud_.seen().empty());
}

TEST_F(ClassifyInvoke, APathOutsideTheWorkspaceIsRefused) {
    // Lies beside the workspace root, not in it. The same text inside the root would be
    // classified, so the place alone is the reason for the refusal.
    const fs::path outside = fs::canonical(tmp_.path()) / "elsewhere.md";
    write_file(outside, kImported);
    const auto r = classify(outside);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(last_line(r),
              "Refusing to write to a path outside the workspace or a file you opened. To keep "
              "your changes, use Save As.");
    // The refusal must come before the request, so the text of such a file is never sent.
    EXPECT_TRUE(cloud_.seen().empty());
}

}  // namespace
