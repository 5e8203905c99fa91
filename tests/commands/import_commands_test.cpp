// The import commands in process, where a test can hold the work: a conversion held past its
// shortened limit, a classification whose answer is held back, and a document edited while
// the model answers or just before the write. Also the sibling name for sources whose stems
// are unusual.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <string>

#include "commands/convert.hpp"
#include "filesystem/config.hpp"
#include "support/model_commands.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_package.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib;
namespace convert = commands::convert;
using tavvel_test::read_file;
using tavvel_test::write_file;

constexpr std::chrono::seconds kBound{60};

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "a-picture";

void write_docx_with_picture(const fs::path& path) {
    tavvel_test::write_package(
        path, {{"word/document.xml",
                tavvel_test::word_document(
                    "<w:p><w:r><w:t>Text</w:t></w:r></w:p><w:p><w:r><w:drawing><wp:inline>"
                    "<wp:docPr id=\"1\" name=\"p\"/><a:graphic><a:graphicData><a:blip "
                    "r:embed=\"p1\"/></a:graphicData></a:graphic></wp:inline></w:drawing>"
                    "</w:r></w:p>")},
               {"word/_rels/document.xml.rels",
                "<Relationships><Relationship Id=\"p1\" Type=\"t\" Target=\"media/a.png\"/>"
                "</Relationships>"},
               {"word/media/a.png", kPng}});
}

std::size_t count_entries(const fs::path& folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

class ImportCommands : public ::testing::Test {
  protected:
    ImportCommands() {
        root_ = app_.base() / "ws";
        fs::create_directories(root_);
        filesystem::UserConfig user;
        user.workspaces.roots.push_back({root_.string(), true});
        EXPECT_TRUE(app_.config().save_user_config(user));
    }
    fs::path staging() { return app_.config().app_data() / "import-staging"; }

    tavvel_test::ModelCommandApp app_;
    fs::path root_;
};

TEST_F(ImportCommands, AConversionPastItsLimitTimesOutAndStagesNothing) {
    const fs::path source = root_ / "held.docx";
    write_docx_with_picture(source);
    fs::create_directories(staging() / "6f1c2d7e-0a4b-4c5d-8e9f-0123456789ab");
    const std::size_t before = count_entries(staging());

    auto release = std::make_shared<std::latch>(1);
    auto ended = std::make_shared<std::promise<std::string>>();
    auto hooks = std::make_shared<convert::ImportHooks>();
    hooks->timeout = std::chrono::milliseconds(200);
    // The worker has converted the file and waits, with its pictures in hand, until the command
    // has given up.
    hooks->before_stage = [release] { release->wait(); };
    hooks->finished = [ended](const Result<convert::ConversionResult>& made) {
        ended->set_value(made ? std::string("staged") : made.error().message());
    };
    app_.app().manage<convert::ImportHooks>(hooks);

    const auto r = app_.call("convert_for_import", Json{{"path", source.string()}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Conversion timed out: the file may be too large or complex");
    release->count_down();
    auto outcome = ended->get_future();
    ASSERT_EQ(outcome.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(outcome.get(), "Conversion cancelled");
    EXPECT_EQ(count_entries(staging()), before);

    // The same file within the limit stages its picture.
    hooks->before_stage = nullptr;
    hooks->finished = nullptr;
    hooks->timeout = convert::kImportTimeout;
    const auto done = app_.call("convert_for_import", Json{{"path", source.string()}});
    ASSERT_TRUE(done.ok) << done.value;
    EXPECT_TRUE(done.value["import_id"].is_string());
    EXPECT_EQ(count_entries(staging()), before + 1);
}

TEST_F(ImportCommands, PicturesThatCannotBeStagedLeaveAWarningAndNoImportId) {
    const fs::path source = root_ / "pictures.docx";
    write_docx_with_picture(source);
    // A file where the staging folder belongs: no folder can be made under it.
    write_file(staging(), "not a folder");
    const auto r = app_.call("convert_for_import", Json{{"path", source.string()}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_TRUE(r.value["import_id"].is_null());
    EXPECT_EQ(r.value["warnings"],
              Json::array({"1 image(s) could not be prepared for saving and will be missing"}));
    EXPECT_NE(r.value["content"].get<std::string>().find("](assets/img-"), std::string::npos);
}

// What the command opened is what is converted: the name swapped after the open for a named
// pipe nobody writes, or for a link to an endless device, neither holds the worker nor
// changes what is read.
TEST_F(ImportCommands, ASourceSwappedAfterItsOpenIsConvertedAsOpened) {
    auto hooks = std::make_shared<convert::ImportHooks>();
    app_.app().manage<convert::ImportHooks>(hooks);
    for (const auto kind :
         {tavvel_test::SpecialKind::NamedPipe, tavvel_test::SpecialKind::EndlessDevice}) {
        SCOPED_TRACE(tavvel_test::special_kind_name(kind));
        const fs::path source = root_ / "swapped.docx";
        tavvel_test::write_package(
            source, {{"word/document.xml",
                      tavvel_test::word_document("<w:p><w:r><w:t>Kept words</w:t></w:r></w:p>")}});
        std::unique_ptr<tavvel_test::SpecialFile> swapped;
        hooks->before_convert = [&] {
            fs::remove(source);
            swapped = std::make_unique<tavvel_test::SpecialFile>(kind, source);
        };
        const auto r = app_.call("convert_for_import", Json{{"path", source.string()}});
        ASSERT_TRUE(swapped && swapped->made());
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_EQ(r.value["content"], "Kept words");
        swapped.reset();
        fs::remove(source);
    }
}

TEST(SiblingMarkdownTarget, UnusualStemsAndFullFolders) {
    tavvel_test::TempDir dir("sibling");
    const fs::path d = dir.path();
    write_file(d / "x-2.playbook.md", "");
    fs::create_symlink(d / "nowhere", d / "dangling.md");
    const struct {
        fs::path source;
        fs::path target;
    } cases[] = {
        {d / ".profile", d / ".profile.md"},
        {d / std::string("caf\xe9.docx"), d / "file.md"},
        {d / "tricky.final.pdf", d / "tricky.final.md"},
        // A playbook-like stem keeps its double extension when numbered.
        {d / "x.playbook.docx", d / "x.playbook.md"},
        // A link that leads nowhere still takes the name.
        {d / "dangling.rtf", d / "dangling-2.md"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.string());
        auto target = convert::sibling_markdown_target(c.source);
        ASSERT_TRUE(target) << target.error().message();
        EXPECT_EQ(*target, c.target);
    }
    write_file(d / "x.playbook.md", "");
    EXPECT_EQ(*convert::sibling_markdown_target(d / "x.playbook.docx"), d / "x-3.playbook.md");

    write_file(d / "full.md", "");
    for (int n = 2; n <= 98; ++n) write_file(d / ("full-" + std::to_string(n) + ".md"), "");
    EXPECT_EQ(*convert::sibling_markdown_target(d / "full.docx"), d / "full-99.md");
    write_file(d / "full-99.md", "");
    auto none = convert::sibling_markdown_target(d / "full.docx");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "Could not find a free markdown filename next to 'full' (tried up to -99)");
    auto rootless = convert::sibling_markdown_target("/");
    ASSERT_FALSE(rootless);
    EXPECT_EQ(rootless.error().message(), "Source path has no parent directory");
}

const std::string kSaved =
    "---\nid: doc_0123456789ab\ntitle: Lease\ncreated: 2026-12-16T10:00:00Z\n"
    "modified: 2026-12-16T10:00:00Z\nstatus: active\nsource: import\n"
    "source_file: lease.docx\nconverted: 2026-12-16T10:00:00Z\n---\n\nThe landlord lets the "
    "flat.\n";
const std::string kAnswer = R"({"type":"contract","language":"en","tone":"formal"})";

class ClassifyCommand : public ImportCommands {
  protected:
    ClassifyCommand() { app_.app().manage<convert::ClassifyHooks>(hooks_); }
    shell::Response classify(const fs::path& path) {
        return app_.call("classify_imported_document",
                         Json{{"path", path.string()}, {"authToken", "t-1"}});
    }
    std::shared_ptr<convert::ClassifyHooks> hooks_ = std::make_shared<convert::ClassifyHooks>();
};

TEST_F(ClassifyCommand, AnAnswerHeldBackTimesOutAndChangesNothing) {
    const fs::path path = root_ / "lease.md";
    write_file(path, kSaved);
    hooks_->timeout = std::chrono::milliseconds(200);
    auto release = std::make_shared<std::latch>(1);
    app_.gate_cloud([release] { release->wait(); });
    app_.queue_cloud(kAnswer);
    const auto r = classify(path);
    release->count_down();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Classification timed out");
    EXPECT_EQ(app_.cloud_bodies().size(), 1u);
    EXPECT_EQ(read_file(path), kSaved);
}

TEST_F(ClassifyCommand, AnEditSavedWhileTheModelAnswersIsKept) {
    const fs::path path = root_ / "lease.md";
    write_file(path, kSaved);
    const std::string edited = kSaved + "\nA clause the user added.\n";
    // The answer waits until the user's save is on disk.
    app_.gate_cloud([&] { write_file(path, edited); });
    app_.queue_cloud(kAnswer);
    const auto r = classify(path);
    ASSERT_TRUE(r.ok) << r.value;
    const std::string after = read_file(path);
    EXPECT_TRUE(after.ends_with("The landlord lets the flat.\n\nA clause the user added.\n"))
        << after;
    EXPECT_NE(after.find("tavvel:\n  document_type: contract\n  language: en\n  tone: formal\n"),
              std::string::npos)
        << after;
}

TEST_F(ClassifyCommand, AnEditSavedJustBeforeTheWriteWinsAndIsLogged) {
    const fs::path path = root_ / "lease.md";
    write_file(path, kSaved);
    const std::string edited = "---\nid: doc_0123456789ab\n---\n\nRewritten by the user.\n";
    hooks_->before_write = [&](const fs::path& p) { write_file(p, edited); };
    app_.queue_cloud(kAnswer);
    log::Capture logged;
    const auto r = classify(path);
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_TRUE(r.value.is_null());
    EXPECT_EQ(read_file(path), edited);
    EXPECT_TRUE(logged.contains("[Import] The document changed during classification; skipped"));
    EXPECT_FALSE(logged.contains("[Import] Layer 2 classification complete"));
}

TEST_F(ClassifyCommand, AFrontMatterBrokenDuringTheAnswerIsLeftAlone) {
    const fs::path path = root_ / "lease.md";
    write_file(path, kSaved);
    const std::string broken = "---\ntitle: [unclosed\n---\n\nText.\n";
    app_.gate_cloud([&] { write_file(path, broken); });
    app_.queue_cloud(kAnswer);
    log::Capture logged;
    const auto r = classify(path);
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(read_file(path), broken);
    EXPECT_TRUE(logged.contains("[Import] Frontmatter no longer parses; classification skipped"));
}

}  // namespace
