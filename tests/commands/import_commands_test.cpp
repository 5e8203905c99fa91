// The import commands in process, where a test can hold the work: a conversion held past its
// shortened limit, a classification whose answer is held back, and a document edited while
// the model answers or just before the write. Also the sibling name for sources whose stems
// are unusual, and an import into a workspace folder: its free name, the pictures it shows
// and places there, and the folders it refuses.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <string>

#include "commands/convert.hpp"
#include "filesystem/config.hpp"
#include "services/import/import_flow.hpp"
#include "services/import/import_target.hpp"
#include "support/model_commands.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_package.hpp"
#include "util/hash.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib;
namespace convert = commands::convert;
namespace flow = services::import;
using tavvel_test::read_file;
using tavvel_test::write_file;

// The longest wait for a worker's outcome. It is generous so that a slow machine does not fail the
// test, and finite so that a hook that never runs fails it instead of hanging it.
constexpr std::chrono::seconds kBound{60};

// The length is given so that exactly the eight signature bytes are taken. What follows them is
// plain text, so the tests that use it depend on the bytes being carried along unchanged, not on
// the picture being decodable.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "a-picture";

// The picture is reached in steps that must agree: the blip's r:embed "p1" names the relationship
// with that Id, whose target "media/a.png" is relative to word/ and so means the part
// word/media/a.png.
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

// Counts direct entries only, so a staged import counts as one however much it holds. A folder
// that is missing or cannot be read gives 0, since the error code ends the loop instead of
// throwing.
std::size_t count_entries(const fs::path& folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

// Gives each test its own app with a single workspace root, saved in the user config before any
// command runs.
class ImportCommands : public ::testing::Test {
  protected:
    // The folder is made before the config names it. A failed save is reported with EXPECT because
    // the ASSERT macros return from the function, which a constructor does not allow.
    ImportCommands() {
        root_ = app_.base() / "ws";
        fs::create_directories(root_);
        filesystem::UserConfig user;
        user.workspaces.roots.push_back({root_.string(), true});
        EXPECT_TRUE(app_.config().save_user_config(user));
    }
    // Only names the folder and does not create it; a test that needs it there, or needs something
    // else in its place, sets that up first.
    fs::path staging() { return app_.config().app_data() / "import-staging"; }

    tavvel_test::ModelCommandApp app_;
    fs::path root_;
};

TEST_F(ImportCommands, AConversionPastItsLimitTimesOutAndStagesNothing) {
    const fs::path source = root_ / "held.docx";
    write_docx_with_picture(source);
    // An entry from another import, so the count does not start from an empty folder: a timed-out
    // import that cleared the folder would show up as well as one that added to it.
    fs::create_directories(staging() / "6f1c2d7e-0a4b-4c5d-8e9f-0123456789ab");
    const std::size_t before = count_entries(staging());

    // The worker can outlive the command that started it, so the latch and the promise are shared
    // and the hooks hold them by value. They then stay alive even if a failed assertion ends the
    // test early.
    auto release = std::make_shared<std::latch>(1);
    auto ended = std::make_shared<std::promise<std::string>>();
    auto hooks = std::make_shared<flow::ImportHooks>();
    hooks->timeout = std::chrono::milliseconds(200);
    // The worker has converted the file and waits, with its pictures in hand, until the command
    // has given up.
    hooks->before_stage = [release] { release->wait(); };
    // Carries the worker's own outcome back to the test thread, as the command has already
    // answered by then and can no longer report it.
    hooks->finished = [ended](const Result<flow::ConversionResult>& made) {
        ended->set_value(made ? std::string("staged") : made.error().message());
    };
    // The app and the test share one hooks object, so the changes made to its fields further down
    // apply to the second call without registering it again.
    app_.app().manage<flow::ImportHooks>(hooks);

    // This must return while the worker is still held. A command that waited for its worker would
    // block here for good, since the latch is released only afterwards.
    const auto r = app_.call("convert_for_import", Json{{"path", source.string()}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Conversion timed out: the file may be too large or complex");
    release->count_down();
    auto outcome = ended->get_future();
    // Waiting with a bound comes before get(), which would block without end if the hook never
    // ran.
    ASSERT_EQ(outcome.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(outcome.get(), "Conversion cancelled");
    // Counted only once the worker has reported its end; an earlier count could miss a folder
    // staged late.
    EXPECT_EQ(count_entries(staging()), before);

    // The same file within the limit stages its picture.
    hooks->before_stage = nullptr;
    // The promise takes a value once only, and a second run of the old hook would throw, so it is
    // removed before the next call.
    hooks->finished = nullptr;
    hooks->timeout = flow::kImportTimeout;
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
    // Failed staging does not fail the import: the text still comes back, and the null id tells
    // the caller that there are no pictures to commit.
    EXPECT_TRUE(r.value["import_id"].is_null());
    EXPECT_EQ(r.value["warnings"],
              Json::array({"1 image(s) could not be prepared for saving and will be missing"}));
    // The link stays in the text although its picture will be missing. Only the fixed start of the
    // link is searched for, as the rest of the name is not known here.
    EXPECT_NE(r.value["content"].get<std::string>().find("](assets/img-"), std::string::npos);
}

// What the command opened is what is converted: the name swapped after the open for a named
// pipe nobody writes, or for a link to an endless device, neither holds the worker nor
// changes what is read.
TEST_F(ImportCommands, ASourceSwappedAfterItsOpenIsConvertedAsOpened) {
    auto hooks = std::make_shared<flow::ImportHooks>();
    app_.app().manage<flow::ImportHooks>(hooks);
    for (const auto kind :
         {tavvel_test::SpecialKind::NamedPipe, tavvel_test::SpecialKind::EndlessDevice}) {
        SCOPED_TRACE(tavvel_test::special_kind_name(kind));
        const fs::path source = root_ / "swapped.docx";
        tavvel_test::write_package(
            source, {{"word/document.xml",
                      tavvel_test::word_document("<w:p><w:r><w:t>Kept words</w:t></w:r></w:p>")}});
        // Declared outside the hook so that the special file stays in place after the hook
        // returns, for the whole of the conversion that follows.
        std::unique_ptr<tavvel_test::SpecialFile> swapped;
        // The hook refers to locals of this pass, so each pass installs its own before making its
        // call. The source is removed first because the special file takes over the same name.
        hooks->before_convert = [&] {
            fs::remove(source);
            swapped = std::make_unique<tavvel_test::SpecialFile>(kind, source);
        };
        const auto r = app_.call("convert_for_import", Json{{"path", source.string()}});
        // Shows that the swap really happened; without this check the test would also pass if the
        // hook never ran.
        ASSERT_TRUE(swapped && swapped->made());
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_EQ(r.value["content"], "Kept words");
        swapped.reset();
        fs::remove(source);
    }
}

// A file from outside every root goes into the folder named, under the first free name there;
// the preview carries its picture, which lands beside the saved file where its link points, and
// the name beside the source is not granted.
TEST_F(ImportCommands, AnImportIntoAWorkspaceFolderIsNamedShownAndPlacedThere) {
    // Beside the workspace root, not in it, so that nothing written here is covered by the
    // workspace.
    const fs::path downloads = app_.base() / "downloads";
    fs::create_directories(downloads);
    const fs::path source = downloads / "report.docx";
    write_docx_with_picture(source);
    const fs::path folder = root_ / "projects";
    fs::create_directories(folder);
    // Occupies the plain name, so the first free one is report-2.md. The content is checked at the
    // end to show that it was not overwritten.
    write_file(folder / "report.md", "taken");
    // Chosen in a dialog: only an import beside it would grant the name there.
    const auto guard = app_.app().try_state<filesystem::write_guard::WriteGuard>();
    ASSERT_TRUE(guard);
    guard->allow_path(source);

    const auto r = app_.call("convert_for_import",
                             Json{{"path", source.string()}, {"targetFolder", folder.string()}});
    ASSERT_TRUE(r.ok) << r.value;
    // The suggestion comes back with links resolved, so the expected path is made canonical too;
    // the two would differ wherever the temp directory is itself reached through a link.
    const fs::path target = fs::canonical(folder) / "report-2.md";
    EXPECT_EQ(r.value["suggested_target_path"], target.string());
    ASSERT_EQ(r.value["pictures"].size(), 1u) << r.value["pictures"];
    const std::string name = r.value["pictures"][0]["name"];
    EXPECT_EQ(r.value["pictures"][0]["data"], "data:image/png;base64," + util::base64_encode(kPng));
    const std::string body = r.value["content"];
    EXPECT_NE(body.find("](assets/" + name + ")"), std::string::npos) << body;

    // The front matter is returned apart from the body, so the caller has to join the two to get
    // the document it saves.
    const std::string text = r.value["frontmatter"].get<std::string>() + body;
    const auto saved =
        app_.call("save_document_file",
                  Json{{"filePath", target.string()}, {"content", text}, {"createOnly", true}});
    ASSERT_TRUE(saved.ok) << saved.value;
    // The id from the conversion says which staged pictures to take, and the document's path says
    // where they go: into assets beside it, which is where the relative link in the body points.
    const auto placed = app_.call("commit_import_assets", Json{{"importId", r.value["import_id"]},
                                                               {"mdPath", target.string()}});
    ASSERT_TRUE(placed.ok) << placed.value;
    EXPECT_EQ(read_file(target.parent_path() / "assets" / name), kPng);
    EXPECT_EQ(read_file(folder / "report.md"), "taken");

    // This name lies outside the root, so only a grant could let the save through. The source
    // itself was allowed above, and that must not extend to its neighbour.
    const auto beside =
        app_.call("save_document_file", Json{{"filePath", (downloads / "report.md").string()},
                                             {"content", text},
                                             {"createOnly", true}});
    EXPECT_FALSE(beside.ok) << "the name beside the source was granted";
    EXPECT_FALSE(fs::exists(downloads / "report.md"));
}

// Only the pictures within the budget carry their data; every one is listed, in order.
TEST(PreviewPictures, TheBudgetEndsTheDataNotTheList) {
    using tavvel_lib::convert::assets::ExtractedAsset;
    const std::vector<ExtractedAsset> assets = {
        {"img-000000000001.png", std::vector<uint8_t>(6, 1)},
        {"img-000000000002.jpg", std::vector<uint8_t>(5, 2)},
        {"img-000000000003.gif", std::vector<uint8_t>(3, 3)},
    };
    // The budget counts raw bytes, not base64 characters. The first picture takes 6 of 9; the
    // second would make 11 and is left without data; the third makes exactly 9 and still fits. So
    // a picture that is too big does not stop a smaller one after it.
    const auto shown = flow::preview_pictures(assets, 9);
    ASSERT_EQ(shown.size(), 3u);
    // The bytes are mere filler, so the image type in the data URL can only come from the name's
    // extension.
    EXPECT_EQ(shown[0].data, "data:image/png;base64," + util::base64_encode(std::string(6, '\1')));
    EXPECT_EQ(shown[1].data, "") << "past the budget";
    EXPECT_EQ(shown[2].data, "data:image/gif;base64," + util::base64_encode(std::string(3, '\3')));
    EXPECT_EQ(shown[1].name, "img-000000000002.jpg");
}

// The folders an import refuses, each before anything is converted or staged, and the links it
// follows while they stay in the workspace.
TEST_F(ImportCommands, TheTargetFolderMustLieInTheWorkspace) {
    const fs::path source = app_.base() / "letter.docx";
    write_docx_with_picture(source);
    const fs::path outside = app_.base() / "elsewhere";
    fs::create_directories(outside);
    fs::create_directories(root_ / "inner");
    // Three links for three answers: "out" leads from the workspace to a folder outside, "across"
    // stays within it, and "into" lies outside but leads in. What counts is where a link ends, not
    // where it starts.
    fs::create_symlink(outside, root_ / "out");
    fs::create_symlink(root_ / "inner", root_ / "across");
    fs::create_symlink(root_ / "inner", app_.base() / "into");
    // Can be opened and listed but not written to. Permission bits do not hold root back, so the
    // expected result for this folder depends on the effective user.
    fs::create_directories(root_ / "locked");
    ::chmod((root_ / "locked").c_str(), 0555);
    write_file(root_ / "note.md", "x");
    const fs::path root = fs::canonical(root_);
    // Refusals quote the folder as the caller gave it, with links unresolved, while the workspace
    // root in the same message is canonical.
    const auto quoted = [](const fs::path& p) { return "'" + p.string() + "'"; };
    fs::create_directories(staging());
    const std::size_t before = count_entries(staging());

    // The case "out/.." looks like the root when its text is simplified, but the file system
    // follows "out" first and ends up in the parent of "elsewhere", outside the workspace. The
    // root with a trailing slash must give a target without a doubled one.
    const struct {
        std::string folder;
        std::string refusal;  // empty: taken, the file going into `into`
        fs::path into;
    } cases[] = {
        {outside.string(),
         "Cannot import into " + quoted(outside) +
             ": it is not inside a workspace folder. Choose one of the workspace's folders.",
         {}},
        {(root_ / "out").string(),
         "Cannot import into " + quoted(root_ / "out") +
             ": a link in it leads out of the workspace folder " + quoted(root) + ".",
         {}},
        {(root_ / "out" / "..").string(),
         "Cannot import into " + quoted(root_ / "out" / "..") +
             ": a link in it leads out of the workspace folder " + quoted(root) + ".",
         {}},
        {(root_ / "missing").string(),
         "Cannot import into " + quoted(root_ / "missing") + ": the folder does not exist.",
         {}},
        {(root_ / "note.md").string(),
         "Cannot import into " + quoted(root_ / "note.md") +
             ": it is not a folder that can be opened.",
         {}},
        {"ws/inner", "The folder to import into must be given as a full path, not 'ws/inner'.", {}},
        {(root_ / "across").string(), "", root / "inner"},
        {(app_.base() / "into").string(), "", root / "inner"},
        {root_.string() + "/", "", root},
        {(root_ / "locked").string(),
         ::geteuid() == 0 ? ""
                          : "Cannot import into " + quoted(root_ / "locked") +
                                ": the folder cannot be written to.",
         root / "locked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const auto r = app_.call("convert_for_import",
                                 Json{{"path", source.string()}, {"targetFolder", c.folder}});
        if (c.refusal.empty()) {
            ASSERT_TRUE(r.ok) << r.value;
            // Two cases lead to the same inner folder and both expect letter.md, not a numbered
            // name, because converting only suggests the name and writes no document there.
            EXPECT_EQ(r.value["suggested_target_path"], (c.into / "letter.md").string());
        } else {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.value, c.refusal);
        }
    }
    // Each accepted import stages one entry for its single picture and a refused one stages none.
    // The number is taken from the table because it varies: 3 for an ordinary user, 4 for root,
    // who may write to "locked".
    const std::size_t taken = std::count_if(std::begin(cases), std::end(cases),
                                            [](const auto& c) { return c.refusal.empty(); });
    EXPECT_EQ(count_entries(staging()), before + taken) << "a refused import staged its picture";
    ::chmod((root_ / "locked").c_str(), 0755);
}

// Calls the naming function directly, without an app. The source files are never created, so the
// target must follow from the source's name and from what already lies in its folder.
TEST(SiblingMarkdownTarget, UnusualStemsAndFullFolders) {
    tavvel_test::TempDir dir("sibling");
    const fs::path d = dir.path();
    write_file(d / "x-2.playbook.md", "");
    // A check that follows links, as fs::exists does, would call this name free, so the entry
    // itself has to be looked at.
    fs::create_symlink(d / "nowhere", d / "dangling.md");
    // A leading dot does not start an extension, so ".profile" keeps its whole name. The lone byte
    // \xe9 is not valid UTF-8, and such a stem is replaced by "file". Of "tricky.final.pdf" only
    // the last extension goes.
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
        auto target = flow::sibling_markdown_target(c.source);
        ASSERT_TRUE(target) << target.error().message();
        EXPECT_EQ(*target, c.target);
    }
    write_file(d / "x.playbook.md", "");
    // With x.playbook.md now taken and x-2.playbook.md there from the start, the count moves on to
    // 3. The number goes before ".playbook", not before ".md".
    EXPECT_EQ(*flow::sibling_markdown_target(d / "x.playbook.docx"), d / "x-3.playbook.md");

    write_file(d / "full.md", "");
    // Together with full.md this takes every name up to -98, which leaves -99, the last one tried.
    for (int n = 2; n <= 98; ++n) write_file(d / ("full-" + std::to_string(n) + ".md"), "");
    EXPECT_EQ(*flow::sibling_markdown_target(d / "full.docx"), d / "full-99.md");
    write_file(d / "full-99.md", "");
    // With -99 gone too the result is an error, not a higher number or a name already in use.
    auto none = flow::sibling_markdown_target(d / "full.docx");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "Could not find a free markdown filename next to 'full' (tried up to -99)");
    // The parent_path() of "/" is "/" again and not empty, so a test for an empty parent alone
    // would not catch this.
    auto rootless = flow::sibling_markdown_target("/");
    ASSERT_FALSE(rootless);
    EXPECT_EQ(rootless.error().message(), "Source path has no parent directory");
}

// A document as it stands after an import, front matter included. Tests compare the file with it
// byte for byte, so even a rewrite that kept the meaning would be noticed.
const std::string kSaved =
    "---\nid: doc_0123456789ab\ntitle: Lease\ncreated: 2026-12-16T10:00:00Z\n"
    "modified: 2026-12-16T10:00:00Z\nstatus: active\nsource: import\n"
    "source_file: lease.docx\nconverted: 2026-12-16T10:00:00Z\n---\n\nThe landlord lets the "
    "flat.\n";
// The model's "type" is stored as document_type; the other two keys keep their names.
const std::string kAnswer = R"({"type":"contract","language":"en","tone":"formal"})";

// Adds the classification hooks to the import fixture, so these tests run with the same app and
// workspace root.
class ClassifyCommand : public ImportCommands {
  protected:
    // The hooks are created by the member's initializer, which runs before this body, so the app
    // never receives a null pointer.
    ClassifyCommand() { app_.app().manage<convert::ClassifyHooks>(hooks_); }
    shell::Response classify(const fs::path& path) {
        return app_.call("classify_imported_document",
                         Json{{"path", path.string()}, {"authToken", "t-1"}});
    }
    // Shared with the app, so a test can still set a limit or a hook after the object has been
    // registered.
    std::shared_ptr<convert::ClassifyHooks> hooks_ = std::make_shared<convert::ClassifyHooks>();
};

TEST_F(ClassifyCommand, AnAnswerHeldBackTimesOutAndChangesNothing) {
    const fs::path path = root_ / "lease.md";
    write_file(path, kSaved);
    hooks_->timeout = std::chrono::milliseconds(200);
    auto release = std::make_shared<std::latch>(1);
    // The answer is let go only after the command has returned, so the limit is sure to run out
    // first, however fast the machine is.
    app_.gate_cloud([release] { release->wait(); });
    app_.queue_cloud(kAnswer);
    const auto r = classify(path);
    // Released before any check, so that the held answer can finish whatever the checks find.
    release->count_down();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Classification timed out");
    // One request did go out, so the limit ran out while waiting for the answer, and the command
    // did not ask again.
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
    // Both changes must be in the file: the added clause at its end and the new block in its front
    // matter. That works only if the answer is merged into the file as it is after the answer, not
    // into the text read before asking.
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
    // Runs later than the cloud gate: the answer is already in and the write is next. The command
    // must notice that the file is no longer the one it prepared its update for, and give way.
    hooks_->before_write = [&](const fs::path& p) { write_file(p, edited); };
    app_.queue_cloud(kAnswer);
    // Created before the call so that it is listening when the command logs.
    log::Capture logged;
    const auto r = classify(path);
    // Giving way to the user is not an error: the command succeeds with a null value, and only the
    // log tells that nothing was written.
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_TRUE(r.value.is_null());
    EXPECT_EQ(read_file(path), edited);
    EXPECT_TRUE(logged.contains("[Import] The document changed during classification; skipped"));
    EXPECT_FALSE(logged.contains("[Import] Layer 2 classification complete"));
}

TEST_F(ClassifyCommand, AFrontMatterBrokenDuringTheAnswerIsLeftAlone) {
    const fs::path path = root_ / "lease.md";
    write_file(path, kSaved);
    // The bracket opens a YAML list that is never closed, so there is no valid front matter to add
    // the answer to.
    const std::string broken = "---\ntitle: [unclosed\n---\n\nText.\n";
    // The file breaks while the answer is awaited, so the command meets the damage when it reads
    // the document again. The text it sent to the model was still sound.
    app_.gate_cloud([&] { write_file(path, broken); });
    app_.queue_cloud(kAnswer);
    log::Capture logged;
    const auto r = classify(path);
    ASSERT_TRUE(r.ok) << r.value;
    // The user's text stays exactly as saved, neither repaired nor replaced by the earlier version
    // that did parse.
    EXPECT_EQ(read_file(path), broken);
    EXPECT_TRUE(logged.contains("[Import] Frontmatter no longer parses; classification skipped"));
}

}  // namespace
