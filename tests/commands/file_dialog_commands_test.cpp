// The file dialog commands through the headless bridge, answered by the scripted dialogs:
// what each dialog is asked to show, cancels that grant nothing, and the grants that follow a
// choice: files remembered across a restart, folders only until the program exits.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "filesystem/config.hpp"
#include "filesystem/user_config.hpp"
#include "filesystem/write_guard.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib;
using filesystem::write_guard::WriteGuard;
using shell::DialogRequest;
using tavvel_test::read_file;
using tavvel_test::write_file;

// Expected word for word when neither the workspace nor a grant admits a path. The tests compare
// the whole text, so a change to the program's wording has to be repeated here.
constexpr const char* kRefusal =
    "Refusing to write to a path outside the workspace or a file you opened. To keep your "
    "changes, use Save As.";

// The three temporary folders play separate parts: root_ is the one configured workspace, home_
// holds the program's own data, and out_ lies outside the workspace, so a write below it needs a
// grant. config_ outlives the app and guard that start() replaces, which is what lets a test act
// out a restart.
class FileDialogCommands : public ::testing::Test {
  protected:
    FileDialogCommands()
        : root_("tavvel-dlgroot"), home_("tavvel-dlghome"), out_("tavvel-dlgout") {}
    void SetUp() override {
        log::set_quiet(true);
        config_ = std::make_shared<filesystem::TavvelConfig>(home_.path() / "data");
        ASSERT_TRUE(config_->ensure_app_data());
        filesystem::UserConfig c;
        c.workspaces.roots = {{root_.path().string(), true}};
        // The workspace root has to be on disk before start(), because the program judges paths by
        // the saved settings.
        ASSERT_TRUE(config_->save_user_config(c));
        start();
    }
    // A fresh program over the same folders: grants kept in memory are gone.
    void start() {
        app_ = std::make_unique<shell::HeadlessApp>(shell::Folders::under(home_.path() / "app"),
                                                    tavvel_test::program_dispatch());
        // The new guard takes its remembered files from the registry on disk. Grants that the
        // previous guard held just in memory go away with it, and that difference is what the
        // restart tests measure.
        guard_ = WriteGuard::with_gesture_registry(registry());
        // The app and the fixture share one guard object, so gesture_entries() shows what the
        // commands granted without asking through another command.
        app_->app().manage<WriteGuard>(guard_);
        app_->app().manage<filesystem::TavvelConfig>(config_);
    }
    // Chosen files are remembered here. The tests also use the absence of this file as proof that
    // nothing was stored for the next run.
    fs::path registry() const { return config_->app_data() / "gesture-opens.json"; }
    shell::Response call(const std::string& name, const Json& args) {
        return app_->invoke(name, args);
    }
    // Goes through the real command and therefore through the guard, which makes it the probe for
    // whether a path is writable at that moment.
    shell::Response save(const fs::path& path, const std::string& text) {
        return call("save_document_file", {{"filePath", path.string()}, {"content", text}});
    }
    // The list grows for as long as one app lives, so a test that opens several dialogs finds its
    // latest request at the back. start() builds a new app and with it an empty list.
    std::vector<DialogRequest> requests() { return app_->dialogs().requests(); }

    tavvel_test::TempDir root_, home_, out_;
    std::shared_ptr<filesystem::TavvelConfig> config_;
    std::shared_ptr<WriteGuard> guard_;
    std::unique_ptr<shell::HeadlessApp> app_;
};

TEST_F(FileDialogCommands, AreInTheCommandTableAsAsyncWorkspaceCommands) {
    for (const char* name : {"pick_open_path", "pick_save_path", "pick_output_folder"}) {
        // The entry is a pointer into the table and null for an unknown name, so the null check
        // must end the test before the fields are read.
        const auto* entry = tavvel_test::program_table().find(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->subsystem, Subsystem::Workspace) << name;
        EXPECT_EQ(entry->mode, CommandMode::Async) << name;
    }
}

TEST_F(FileDialogCommands, EachDialogShowsItsTitleStartFolderNameAndFilters) {
    const Json filters = Json::array({{{"name", "Markdown"}, {"extensions", {"md", "markdown"}}},
                                      {{"name", "Text"}, {"extensions", {"txt"}}}});
    const struct {
        std::string command;
        Json args;
        DialogRequest::Kind kind;
        std::string title;
        // Tells a missing defaultName (nullopt) from an empty one: the save_as case sends "" and
        // expects "" back, not nullopt.
        std::optional<std::string> name;
        // Either 0 or 2, since the cases that send filters all send the same two-entry list.
        std::size_t filters;
    } cases[] = {
        {"pick_open_path",
         {{"kind", "document"}},
         DialogRequest::Kind::PickFile,
         "Open Document",
         std::nullopt,
         0},
        {"pick_open_path",
         {{"kind", "import"}, {"filters", filters}},
         DialogRequest::Kind::PickFile,
         "Choose a Document to Import",
         std::nullopt,
         2},
        {"pick_open_path",
         {{"kind", "playbook"}, {"filters", filters}},
         DialogRequest::Kind::PickFile,
         "Choose a playbook",
         std::nullopt,
         2},
        {"pick_open_path",
         {{"kind", "table"}},
         DialogRequest::Kind::PickFile,
         "Choose a table",
         std::nullopt,
         0},
        {"pick_save_path",
         {{"kind", "document"}, {"defaultName", "notes.md"}},
         DialogRequest::Kind::SaveFile,
         "Save Document",
         "notes.md",
         0},
        {"pick_save_path",
         {{"kind", "save_as"}, {"defaultName", ""}, {"filters", filters}},
         DialogRequest::Kind::SaveFile,
         "Save As",
         "",
         2},
        {"pick_save_path",
         {{"kind", "export_html"}},
         DialogRequest::Kind::SaveFile,
         "Export as HTML",
         std::nullopt,
         0},
        {"pick_save_path",
         {{"kind", "export_pdf"}},
         DialogRequest::Kind::SaveFile,
         "Export as PDF",
         std::nullopt,
         0},
        {"pick_output_folder", Json::object(), DialogRequest::Kind::PickFolder,
         "Choose output folder", std::nullopt, 0},
    };
    // Counts the dialogs opened so far. Requests pile up in one app, so the first case expects a
    // size of 1 and the ninth a size of 9; a command that opened two dialogs or none would break
    // the count.
    std::size_t shown = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        Json args = c.args;
        // The title makes the folder different for each case, so a request left from an earlier
        // case cannot pass for this one. Nothing creates these folders: the path is expected to
        // reach the dialog as it was sent.
        args["defaultDir"] = "/start/" + c.title;
        auto r = call(c.command, args);  // no answer scripted: the user cancels
        ASSERT_TRUE(r.ok) << r.value;
        // A cancel is a successful call with a null value. A caller has to test for null and
        // cannot rely on ok to know that a path was chosen.
        EXPECT_TRUE(r.value.is_null());
        const auto asked = requests();
        ASSERT_EQ(asked.size(), ++shown);
        const DialogRequest& q = asked.back();
        EXPECT_EQ(q.kind, c.kind);
        EXPECT_EQ(q.title, c.title);
        EXPECT_EQ(q.start_dir, fs::path("/start/" + c.title));
        EXPECT_EQ(q.suggested_name, c.name);
        ASSERT_EQ(q.filters.size(), c.filters);
        if (c.filters == 2) {
            EXPECT_EQ(q.filters[0].name, "Markdown");
            EXPECT_EQ(q.filters[0].extensions, (std::vector<std::string>{"md", "markdown"}));
            EXPECT_EQ(q.filters[1].name, "Text");
        }
    }
    // Nothing was granted by any cancel.
    EXPECT_TRUE(guard_->gesture_entries().empty());
    // Not even an empty registry may appear, so a cancel must leave the disk alone as well as the
    // guard's memory.
    EXPECT_FALSE(fs::exists(registry()));
}

// Arguments are checked before the dialog opens. The kinds belong to each command: "table" is
// valid for pick_open_path but refused by pick_save_path. A filter entry needs both a name and a
// list of string extensions, so a missing list and the number 1 inside it get the same message.
TEST_F(FileDialogCommands, RefusedArgumentsOpenNoDialog) {
    const struct {
        std::string command;
        Json args;
        std::string message;
    } cases[] = {
        {"pick_save_path",
         {{"kind", "document"}, {"defaultName", ".bashrc"}},
         "Default file name may not start with a dot"},
        {"pick_open_path",
         {{"kind", "spreadsheet"}},
         "invalid args `kind` for command `pick_open_path`: unknown variant `spreadsheet`, "
         "expected one of `document`, `import`, `playbook`, `table`"},
        {"pick_save_path",
         {{"kind", "table"}},
         "invalid args `kind` for command `pick_save_path`: unknown variant `table`, expected "
         "one of `document`, `save_as`, `export_html`, `export_pdf`"},
        {"pick_open_path", Json::object(),
         "invalid args `kind` for command `pick_open_path`: command pick_open_path missing "
         "required key kind"},
        {"pick_open_path",
         {{"kind", "document"}, {"filters", {{{"name", "x"}}}}},
         "invalid args `filters` for command `pick_open_path`: expected a sequence of {name: "
         "string, extensions: [string]}"},
        {"pick_open_path",
         {{"kind", "document"}, {"filters", {{{"name", "x"}, {"extensions", {1}}}}}},
         "invalid args `filters` for command `pick_open_path`: expected a sequence of {name: "
         "string, extensions: [string]}"},
        {"pick_save_path",
         {{"kind", "document"}, {"filters", "md"}},
         "invalid args `filters` for command `pick_save_path`: expected a sequence of {name: "
         "string, extensions: [string]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto r = call(c.command, c.args);
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.value, c.message);
        // All cases share one app, so an empty list here also covers the cases that ran before.
        EXPECT_TRUE(requests().empty());
    }
}

TEST_F(FileDialogCommands, AChosenFileIsWritableAtOnceAndAgainAfterARestart) {
    const fs::path file = out_.path() / "picked.md";
    write_file(file, "outside\n");
    // Shows that the path is refused before the choice, so the later success can come from nothing
    // but the dialog.
    ASSERT_FALSE(save(file, "x").ok);

    // The answer is queued for the next dialog and must be pushed before the call; a dialog that
    // finds no answer waiting counts as cancelled.
    app_->dialogs().push_answer({file});
    auto r = call("pick_open_path", {{"kind", "document"}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, file.string());
    auto saved = save(file, "changed\n");
    ASSERT_TRUE(saved.ok) << saved.value;
    EXPECT_EQ(read_file(file), "changed\n");
    EXPECT_NE(read_file(registry()).find(file.string()), std::string::npos);

    // After a restart the file is remembered, and reading it makes it writable again.
    start();
    // Being remembered is not enough to write. The new guard knows the file from the registry, yet
    // it refuses the save until the file has been read in this run.
    EXPECT_EQ(save(file, "x").value, kRefusal);
    ASSERT_TRUE(call("read_document_file", {{"filePath", file.string()}}).ok);
    EXPECT_TRUE(save(file, "again\n").ok);
    EXPECT_EQ(read_file(file), "again\n");
}

TEST_F(FileDialogCommands, ANewSaveTargetIsCreatedByTheNextSave) {
    const fs::path target = out_.path() / "new" / "report.md";
    // The folder is made by the test because a save does not create missing folders.
    fs::create_directories(target.parent_path());
    app_->dialogs().push_answer({target});
    auto r = call("pick_save_path", {{"kind", "save_as"}, {"defaultName", "report.md"}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, target.string());
    EXPECT_FALSE(fs::exists(target));  // the dialog creates nothing
    // The grant is tied to the path and not to an existing file, so the first save may create the
    // target.
    ASSERT_TRUE(save(target, "report\n").ok);
    EXPECT_EQ(read_file(target), "report\n");
    // Its sibling was not chosen.
    EXPECT_EQ(save(target.parent_path() / "other.md", "x").value, kRefusal);
}

TEST_F(FileDialogCommands, AChosenFolderAdmitsWritesBelowItUntilTheProgramExits) {
    const fs::path folder = out_.path() / "exports";
    // The nested folder is there to show that the grant reaches below the first level.
    fs::create_directories(folder / "deep");
    app_->dialogs().push_answer({folder});
    // defaultDir says where the dialog starts and grants nothing: it names out_ here, and a write
    // directly into out_ is still refused further down.
    auto r = call("pick_output_folder", {{"defaultDir", out_.path().string()}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, folder.string());
    EXPECT_TRUE(save(folder / "a.html", "a").ok);
    EXPECT_TRUE(save(folder / "deep" / "b.html", "b").ok);
    EXPECT_EQ(save(out_.path() / "c.html", "c").value, kRefusal);
    EXPECT_FALSE(fs::exists(registry()));  // folders are not remembered

    start();
    EXPECT_EQ(save(folder / "a.html", "again").value, kRefusal);
    // The refused save must leave the text of the first run untouched.
    EXPECT_EQ(read_file(folder / "a.html"), "a");
}

TEST_F(FileDialogCommands, AnswersThatNameNoFileGrantNothing) {
    const struct {
        std::string command;
        Json args;
        std::string message;
    } cases[] = {
        {"pick_open_path",
         {{"kind", "document"}},
         "Open dialog returned a non-path target: the answer is not an absolute file path"},
        {"pick_save_path",
         {{"kind", "document"}},
         "Save dialog returned a non-path target: the answer is not an absolute file path"},
        {"pick_output_folder", Json::object(),
         "Folder dialog returned a non-path target: the answer is not an absolute file path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // A relative path has no fixed meaning for a grant, since it would depend on the current
        // folder. The commands turn it into an error, unlike a cancel, which is a success with
        // null.
        app_->dialogs().push_answer({fs::path("relative.md")});
        auto r = call(c.command, c.args);
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.value, c.message);
    }
    EXPECT_TRUE(guard_->gesture_entries().empty());
}

TEST_F(FileDialogCommands, AChosenPrivateFileStaysRefused) {
    const fs::path settings = config_->app_data() / "settings.yaml";
    // Taken before anything is tried, so the last check can prove that the refused save changed no
    // byte.
    const std::string before = read_file(settings);
    app_->dialogs().push_answer({settings});
    auto r = call("pick_open_path", {{"kind", "document"}});
    // The choice itself succeeds and returns the path. The refusal comes later, from the read and
    // the save, so a grant does not override the rule for private files.
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, settings.string());
    auto read = call("read_document_file", {{"filePath", settings.string()}});
    ASSERT_FALSE(read.ok);
    EXPECT_EQ(read.value, "This file belongs to Tavvel and can't be opened as a document.");
    // One rule for both sides: the private file is refused with the read gate's message.
    EXPECT_EQ(save(settings, "workspaces: {}\n").value,
              "This file belongs to Tavvel and can't be opened as a document.");
    EXPECT_EQ(read_file(settings), before);
}

// A dialog service that breaks down instead of answering.
class BrokenDialogs : public shell::Dialogs {
  public:
    std::vector<fs::path> show(const DialogRequest&) override {
        // The text thrown here must come back at the end of each command's error, after the prefix
        // that names the dialog.
        throw std::runtime_error("the display went away");
    }
};

TEST_F(FileDialogCommands, ADialogThatBreaksDownIsReportedAndGrantsNothing) {
    // A separate app is needed to put these dialogs in place of the scripted ones. It shares the
    // fixture's guard, so a grant made by mistake would show up in the final check.
    shell::App app(shell::Folders::under(home_.path() / "broken"),
                   std::make_shared<shell::RecordingEventSink>(),
                   std::make_shared<BrokenDialogs>());
    app.manage<WriteGuard>(guard_);
    const auto dispatch = tavvel_test::program_dispatch();
    const struct {
        std::string command;
        Json args;
        std::string message;
    } cases[] = {
        {"pick_open_path",
         {{"kind", "document"}},
         "Open dialog task failed: the display went away"},
        {"pick_save_path",
         {{"kind", "document"}},
         "Save dialog task failed: the display went away"},
        {"pick_output_folder", Json::object(), "Folder dialog task failed: the display went away"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // A promise can be fulfilled just once, so each case needs its own.
        std::promise<shell::Response> answered;
        auto reply = answered.get_future();
        dispatch(std::make_shared<shell::Invocation>(
            app, c.command, c.args, shell::Headers{},
            [&answered](shell::Response r) { answered.set_value(std::move(r)); }));
        // The commands are asynchronous and may answer from another thread. The limit turns a
        // reply that does not come, for example because the exception was lost, into a failed test
        // and not an endless wait.
        ASSERT_EQ(reply.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const auto r = reply.get();
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.value, c.message);
    }
    EXPECT_TRUE(guard_->gesture_entries().empty());
    app.shutdown();
}

}  // namespace
