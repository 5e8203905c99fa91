// The Files view as a user meets it: a folder chosen in the native folder dialog becomes a
// root of the tree and of settings.yaml; with its indexing on, a document renamed in place
// (F2) and another dragged onto a folder move on disk and the index follows them with the
// same ids; a settings file that could not be read shows a banner whose Restore brings the
// old settings back.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "window/desktop_session.hpp"
#include "window/keyboard.hpp"
#include "window/page.hpp"

using tavvel_lib::Json;
using namespace tavvel_window_test;

namespace {

namespace fs = std::filesystem;

const fs::path kBinary = fs::path(TAVVEL_BIN_DIR) / "tavvel";
const std::string kPickTitle = "Add a folder to the workspace";

fs::path docs_of(const fs::path& root) { return root / "home" / "docs"; }
fs::path settings_of(const fs::path& root) {
    return root / "data" / "com.tavvel.app" / "settings.yaml";
}

// What a suite's tests share: the session, its page and the screenshot of a failure.
class FlowTest : public ::testing::Test {
  protected:
    static void start(const std::function<void(const fs::path&)>& prepare) {
        desktop = std::make_unique<DesktopSession>(kBinary, prepare);
    }
    static void stop() { desktop.reset(); }

    void SetUp() override {
        ASSERT_TRUE(desktop->ok()) << desktop->error();
        ASSERT_TRUE(page.ready()) << "the page never became ready";
    }

    void TearDown() override { report_failure(*desktop); }

    static std::string item(const fs::path& path) {
        return ".ws-item[data-path=\"" + path.string() + "\"]";
    }

    static Json focused_path() {
        return desktop->execute(
            "const e = document.activeElement; return e && e.dataset ? e.dataset.path ?? null : "
            "null;");
    }

    // The index row of a path through the program's own command; null when there is none.
    static Json indexed(const fs::path& path) {
        Json answer = desktop->invoke("get_document_by_path", {{"filePath", path.string()}});
        EXPECT_EQ(answer["ok"], true) << answer.dump();
        return answer["value"];
    }

    static bool listed(const fs::path& path) {
        Json answer = desktop->invoke("list_indexed_documents");
        if (answer["ok"] != true || !answer["value"].is_array()) return false;
        for (const auto& row : answer["value"])
            if (row.value("filePath", "") == path.string()) return true;
        return false;
    }

    static std::unique_ptr<DesktopSession> desktop;
    static inline const Page page{desktop};
};
std::unique_ptr<DesktopSession> FlowTest::desktop;

// The folder both workspace suites start from. Two folders below it: the chooser completes a
// typed path with a sole sub-folder, which would then be chosen instead of the folder.
void write_docs(const fs::path& root) {
    const auto docs = docs_of(root);
    fs::create_directories(docs / "archive");
    fs::create_directories(docs / "notes");
    tavvel_test::write_file(docs / "alpha.md", "# Alpha\n\nfirst\n");
    tavvel_test::write_file(docs / "beta.md", "# Beta\n");
    tavvel_test::write_file(docs / "archive" / "old.md", "# Old\n");
}

class WorkspaceFlowTest : public FlowTest {
  protected:
    static void SetUpTestSuite() {
        start([](const fs::path& root) { write_docs(root); });
    }
    static void TearDownTestSuite() { stop(); }
};

// The same folder, already a root (with its indexing off) when the program starts: ctest
// runs each test in a program of its own, so these cannot start from the dialog test's root.
class WorkspaceTreeFlowTest : public FlowTest {
  protected:
    static void SetUpTestSuite() {
        start([](const fs::path& root) {
            write_docs(root);
            const auto docs = docs_of(root);
            const auto settings = settings_of(root);
            fs::create_directories(settings.parent_path());
            std::ofstream(settings) << "workspaces:\n  roots:\n    - path: \"" << docs.string()
                                    << "\"\n      indexing: false\n";
        });
    }
    static void TearDownTestSuite() { stop(); }
};

TEST_F(WorkspaceFlowTest, FolderChosenInTheDialogBecomesARoot) {
    const auto docs = docs_of(desktop->root());
    Keyboard keyboard(desktop->env().at("DISPLAY"));
    ASSERT_TRUE(keyboard.ok());
    ASSERT_TRUE(page.click("#add-root"));
    ASSERT_TRUE(eventually([&] { return keyboard.find_window(kPickTitle).has_value(); }))
        << desktop->app_log();
    // The chooser starts on its recent files, where no folder can be chosen: it is sent home
    // (Alt+Home) first. Keys sent before its location field exists are lost, so the field is
    // opened (Ctrl+L) before the path is typed into it; a chooser that went into the folder
    // instead of taking it takes it with Return alone.
    int step = 0;
    ASSERT_TRUE(eventually(
        [&] {
            if (auto shown = keyboard.find_window(kPickTitle)) {
                keyboard.focus(*shown);
                if (step == 0)
                    keyboard.alt_home();
                else if (step == 1)
                    keyboard.control('l');
                else if (step == 2)
                    keyboard.replace_and_enter(docs.string());
                else
                    keyboard.enter();
                ++step;
            }
            return eventually(
                [&] {
                    return desktop->execute("return !!document.querySelector(arguments[0]);",
                                            Json::array({item(docs)})) == true;
                },
                std::chrono::seconds(2));
        },
        std::chrono::seconds(40)))
        << desktop->app_log();

    // The root shows its documents, those of its sub-folder too, and it is in the settings.
    EXPECT_FALSE(page.find(item(docs / "alpha.md")).empty());
    EXPECT_FALSE(page.find(item(docs / "archive" / "old.md")).empty());
    const std::string settings = tavvel_test::read_file(settings_of(desktop->root()));
    EXPECT_NE(settings.find(docs.string()), std::string::npos) << settings;
    EXPECT_EQ(desktop->execute("return document.querySelector(arguments[0]).dataset.indexing;",
                               Json::array({item(docs)})),
              "false");
}

TEST_F(WorkspaceTreeFlowTest, RenamedAndDraggedDocumentsMoveOnDiskAndInTheIndex) {
    const auto docs = docs_of(desktop->root());
    ASSERT_FALSE(page.find(item(docs)).empty()) << "the root does not show in the tree";
    ASSERT_TRUE(page.click(item(docs) + " .ws-indexing"));
    ASSERT_FALSE(page.find("#dialog-ok").empty()) << "no question before indexing";
    ASSERT_TRUE(page.click("#dialog-ok"));
    ASSERT_TRUE(eventually([&] {
        return desktop->execute("return document.querySelector(arguments[0]).dataset.indexing;",
                                Json::array({item(docs)})) == "true";
    }));
    Json alpha, beta;
    ASSERT_TRUE(eventually([&] {
        alpha = indexed(docs / "alpha.md");
        beta = indexed(docs / "beta.md");
        return alpha.is_object() && beta.is_object();
    })) << "turning the indexing on did not index the documents";

    // Rename: the focus is walked to the document with the arrow keys, F2, a new name, Enter.
    ASSERT_TRUE(page.click(item(docs) + " > .ws-row .ws-label"));  // collapses the root
    ASSERT_TRUE(page.click(item(docs) + " > .ws-row .ws-label"));  // and opens it again
    ASSERT_EQ(focused_path(), docs.string());
    for (int i = 0; i < 6 && focused_path() != (docs / "alpha.md").string(); ++i)
        ASSERT_TRUE(page.keys(kArrowDown));
    ASSERT_EQ(focused_path(), (docs / "alpha.md").string());
    ASSERT_TRUE(page.keys(kF2));
    ASSERT_FALSE(page.find("#tree-rename").empty()) << "F2 gave no name field";
    // The field holds the name with the part before the extension selected.
    ASSERT_TRUE(page.keys("gamma" + kEnter));
    const auto gamma = docs / "gamma.md";
    EXPECT_TRUE(eventually([&] { return fs::exists(gamma) && !fs::exists(docs / "alpha.md"); }));
    EXPECT_NE(tavvel_test::read_file(gamma).find("# Alpha"), std::string::npos);
    EXPECT_FALSE(page.find(item(gamma)).empty()) << "the tree does not show the new name";

    // Move: the other document is dragged onto the folder.
    const auto moved = docs / "archive" / "beta.md";
    ASSERT_TRUE(
        page.drag(item(docs / "beta.md") + " > .ws-row", item(docs / "archive") + " > .ws-row"));
    EXPECT_TRUE(eventually([&] { return fs::exists(moved) && !fs::exists(docs / "beta.md"); }))
        << "the drag moved nothing";
    EXPECT_FALSE(page.find(item(moved)).empty()) << "the tree does not show the moved file";

    // The index follows both, with the ids kept, and the old paths are gone.
    Json renamed_row = indexed(gamma), moved_row = indexed(moved);
    ASSERT_TRUE(renamed_row.is_object()) << renamed_row.dump();
    ASSERT_TRUE(moved_row.is_object()) << moved_row.dump();
    EXPECT_EQ(renamed_row["id"], alpha["id"]);
    EXPECT_EQ(moved_row["id"], beta["id"]);
    EXPECT_TRUE(indexed(docs / "alpha.md").is_null());
    EXPECT_TRUE(indexed(docs / "beta.md").is_null());
    EXPECT_TRUE(listed(gamma));
    EXPECT_TRUE(listed(moved));
    EXPECT_FALSE(listed(docs / "alpha.md"));
    EXPECT_TRUE(page.keep_screen("workspace"));
}

// A change on disk rescans the tree while the user is busy in it: the rows of the paths still
// there stay the same elements, and the focus, the selection, a folded folder, a drag under
// way and a name being typed all live through it.
TEST_F(WorkspaceTreeFlowTest, ARescanKeepsTheRowsAndWhatTheUserIsDoing) {
    const auto docs = docs_of(desktop->root());
    const auto archive = docs / "archive", notes = docs / "notes", beta = docs / "beta.md";
    ASSERT_FALSE(page.find(item(docs)).empty()) << "the root does not show in the tree";
    int outside = 0;
    // Another program writes a file into the root; true once the rescan shows it in the tree.
    const auto written_outside = [&] {
        const auto file = docs / ("outside-" + std::to_string(++outside) + ".md");
        tavvel_test::write_file(file, "# Outside\n");
        return !page.find(item(file)).empty();
    };
    // The rows of these paths are kept in the page before a rescan and compared after it.
    Json paths = Json::array();
    for (const auto& p : {docs, archive, archive / "old.md", notes, beta})
        paths.push_back(p.string());
    const std::string row = "(p) => document.querySelector(`.ws-item[data-path=\"${p}\"]`)";
    const auto keep_rows = [&] {
        page.execute("window.keptRows = arguments[0].map(" + row + ");", Json::array({paths}));
    };
    const auto same_rows = [&] {
        return page.execute("const row = " + row +
                                "; return arguments[0].every((p, i) => "
                                "window.keptRows[i] && window.keptRows[i].isConnected && "
                                "window.keptRows[i] === row(p));",
                            Json::array({paths})) == true;
    };
    const auto attribute = [&](const fs::path& path, const std::string& name) {
        return page.execute(
            "const e = document.querySelector(arguments[0]);"
            "return e ? e.getAttribute(arguments[1]) : null;",
            Json::array({item(path), name}));
    };

    // The focus on a document, a folder folded: both as they were after the rescan.
    ASSERT_TRUE(page.click(item(notes) + " > .ws-row .ws-label"));  // folds it
    ASSERT_EQ(attribute(notes, "aria-expanded"), "false");
    for (int i = 0; i < 4 && focused_path() != beta.string(); ++i)
        ASSERT_TRUE(page.keys(kArrowDown));
    ASSERT_EQ(focused_path(), beta.string());
    keep_rows();
    ASSERT_TRUE(written_outside()) << "the tree did not show a file made outside";
    EXPECT_TRUE(same_rows()) << "the rescan replaced rows whose paths are still there";
    EXPECT_EQ(focused_path(), beta.string());
    EXPECT_EQ(attribute(beta, "aria-selected"), "true");
    EXPECT_EQ(attribute(notes, "aria-expanded"), "false");

    // A drag under way: the dragged row stays marked and the drop still lands.
    ASSERT_TRUE(page.drag_start(item(beta) + " > .ws-row"));
    ASSERT_EQ(attribute(beta, "data-dragging"), "true") << "the press and move started no drag";
    keep_rows();
    ASSERT_TRUE(written_outside()) << "the tree did not show a file made outside";
    EXPECT_TRUE(same_rows()) << "the rescan replaced rows during the drag";
    EXPECT_EQ(attribute(beta, "data-dragging"), "true") << "the rescan lost the drag's row";
    ASSERT_TRUE(page.drag_end(item(archive) + " > .ws-row"));
    const auto moved = archive / "beta.md";
    ASSERT_TRUE(eventually([&] { return fs::exists(moved) && !fs::exists(beta); }))
        << "the drag moved nothing";

    // A name being typed (F2): the field stays, with its text and the focus, and Enter renames.
    ASSERT_TRUE(eventually([&] { return focused_path() == moved.string(); }));
    ASSERT_TRUE(page.keys(kF2));
    ASSERT_FALSE(page.find("#tree-rename").empty()) << "F2 gave no name field";
    ASSERT_TRUE(page.keys("kept"));
    ASSERT_TRUE(written_outside()) << "the tree waited for the rename to end before it rescanned";
    EXPECT_EQ(page.value_of("#tree-rename"), "kept.md") << "the rescan lost the typed name";
    EXPECT_EQ(page.execute("return document.activeElement && document.activeElement.id;"),
              "tree-rename");
    ASSERT_TRUE(page.keys(kEnter));
    EXPECT_TRUE(eventually([&] { return fs::exists(archive / "kept.md") && !fs::exists(moved); }))
        << "the rename after the rescan renamed nothing";
}

TEST_F(WorkspaceTreeFlowTest, FolderAndDocumentMadeMovedAndTrashedFromTheContextMenu) {
    const auto docs = docs_of(desktop->root());
    ASSERT_FALSE(page.find(item(docs)).empty()) << "the root does not show in the tree";
    const auto focus_item = [](const fs::path& folder) {
        // A click on a folder folds it; a second click opens it again, the focus stays.
        return page.click(item(folder) + " > .ws-row .ws-label") &&
               page.click(item(folder) + " > .ws-row .ws-label") &&
               focused_path() == folder.string();
    };
    const auto menu_item = [](const std::string& id) {
        return page.keys(kF10, kShift) && page.click("#tree-menu #menu-" + id);
    };
    // The menu's item of a folder, then a name typed into the dialog it opens.
    const auto make_in = [&](const fs::path& folder, const std::string& what,
                             const std::string& name) {
        return focus_item(folder) && menu_item(what) && !page.find("#dialog-input").empty() &&
               page.keys(name + kEnter);
    };

    // A new folder in the root, named in the dialog.
    ASSERT_TRUE(make_in(docs, "new-folder", "drafts"));
    const auto drafts = docs / "drafts";
    ASSERT_TRUE(eventually([&] { return fs::is_directory(drafts); })) << "no folder made";
    ASSERT_FALSE(page.find(item(drafts)).empty()) << "the tree does not show the new folder";

    // A new document in it: ".md" is kept, the name before it replaced.
    ASSERT_TRUE(make_in(drafts, "new-document", "plan"));
    const auto plan = drafts / "plan.md";
    ASSERT_TRUE(eventually([&] { return fs::exists(plan); })) << "no document made";
    // The indexed root may have given it an id in front matter by now.
    EXPECT_TRUE(tavvel_test::read_file(plan).ends_with("# plan\n")) << tavvel_test::read_file(plan);
    // A second document of the same name does not overwrite the first.
    tavvel_test::write_file(plan, "# plan\n\nkept\n");
    ASSERT_TRUE(make_in(drafts, "new-document", "plan"));
    EXPECT_TRUE(eventually([] {
        return desktop->execute(
                   "const t = document.querySelector('#messages .toast-error .toast-text');"
                   "return !!t && t.textContent.includes('already exists');") == true;
    })) << "no word of the name taken";
    EXPECT_TRUE(tavvel_test::read_file(plan).ends_with("kept\n")) << tavvel_test::read_file(plan);

    // Move to another folder through the menu's folder list.
    ASSERT_TRUE(focus_item(drafts));
    ASSERT_TRUE(page.keys(kArrowDown));
    ASSERT_EQ(focused_path(), plan.string());
    ASSERT_TRUE(menu_item("move-to"));
    ASSERT_FALSE(page.find("#dialog-choice").empty());
    ASSERT_TRUE(desktop->execute("return [...document.querySelectorAll('#dialog-choice option')]"
                                 ".findIndex((o) => o.value === arguments[0]);",
                                 Json::array({(docs / "archive").string()})) == 1)
        << "the folders are not offered root first";
    ASSERT_TRUE(page.keys(kArrowDown));
    ASSERT_TRUE(page.click("#dialog-ok"));
    const auto moved = docs / "archive" / "plan.md";
    ASSERT_TRUE(eventually([&] { return fs::exists(moved) && !fs::exists(plan); }))
        << "Move to moved nothing";

    // Delete asks first, then the document goes to the desktop trash.
    ASSERT_TRUE(eventually([&] { return focused_path() == moved.string(); }));
    ASSERT_TRUE(page.keys(kDelete));
    ASSERT_FALSE(page.find("#dialog-ok").empty()) << "no question before the trash";
    EXPECT_TRUE(fs::exists(moved));
    ASSERT_TRUE(page.keys(kEnter));
    EXPECT_TRUE(eventually([&] { return !fs::exists(moved); })) << "not trashed";
    EXPECT_TRUE(fs::exists(desktop->root() / "data" / "Trash" / "files" / "plan.md"));
    EXPECT_TRUE(eventually([&] {
        return desktop->execute("return !!document.querySelector(arguments[0]);",
                                Json::array({item(moved)})) == false;
    })) << "the trashed document is still in the tree";
}

class WorkspaceRootsFlowTest : public FlowTest {
  protected:
    static void SetUpTestSuite() {
        start([](const fs::path& root) {
            for (const char* name : {"one", "two"})
                tavvel_test::write_file(root / "home" / name / "note.md", "# Note\n");
            const auto settings = settings_of(root);
            fs::create_directories(settings.parent_path());
            std::ofstream out(settings);
            out << "workspaces:\n  roots:\n";
            for (const char* name : {"one", "two"})
                out << "    - path: \"" << (root / "home" / name).string()
                    << "\"\n      indexing: false\n";
        });
    }
    static void TearDownTestSuite() { stop(); }

    // The roots as settings.yaml lists them, in order.
    static std::vector<std::string> stored_roots() {
        std::vector<std::string> out;
        std::ifstream in(settings_of(desktop->root()));
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find("path: ");
            if (at == std::string::npos) continue;
            std::string path = line.substr(at + 6);
            if (path.size() >= 2 && path.front() == '"') path = path.substr(1, path.size() - 2);
            out.push_back(path);
        }
        return out;
    }
};

TEST_F(WorkspaceRootsFlowTest, RootsAreReorderedSwitchedAndRemoved) {
    const auto one = desktop->root() / "home" / "one", two = desktop->root() / "home" / "two";
    const std::vector<std::string> first{one.string(), two.string()};
    const std::vector<std::string> swapped{two.string(), one.string()};
    ASSERT_EQ(stored_roots(), first);
    ASSERT_TRUE(page.click(item(one) + " > .ws-row .ws-label"));
    ASSERT_TRUE(page.click(item(one) + " > .ws-row .ws-label"));
    ASSERT_EQ(focused_path(), one.string());

    // Alt+Down moves the focused root down; a drag of it onto the other moves it back.
    ASSERT_TRUE(page.keys(kArrowDown, kAlt));
    EXPECT_TRUE(eventually([&] { return stored_roots() == swapped; })) << stored_roots().size();
    EXPECT_TRUE(eventually([&] {
        return desktop->execute(
                   "return [...document.querySelectorAll('#workspace-tree > "
                   ".ws-root')].map((e) => e.dataset.path);") == Json(swapped);
    })) << "the tree kept the old order";
    ASSERT_TRUE(page.drag(item(one) + " > .ws-row .ws-label", item(two) + " > .ws-row .ws-label"));
    EXPECT_TRUE(eventually([&] { return stored_roots() == first; }))
        << "the drag reordered nothing";

    // Indexing is switched from the root's menu, after a question that says what it writes;
    // Cancel leaves the settings and the file as they were.
    const std::string note_before = tavvel_test::read_file(one / "note.md");
    const std::string settings_before = tavvel_test::read_file(settings_of(desktop->root()));
    for (const bool accept : {false, true}) {
        ASSERT_TRUE(eventually([&] { return focused_path() == one.string(); }));
        ASSERT_TRUE(page.keys(kF10, kShift));
        ASSERT_TRUE(page.click("#tree-menu #menu-indexing"));
        ASSERT_FALSE(page.find("#dialog-ok").empty()) << "no question before indexing";
        const Json words = desktop->execute(
            "const d = document.querySelector('dialog[open] p'); return d ? d.textContent : null;");
        ASSERT_TRUE(words.is_string()) << words.dump();
        EXPECT_NE(words.get<std::string>().find("1 document will be added to the index"),
                  std::string::npos)
            << words.dump();
        ASSERT_TRUE(page.click(accept ? "#dialog-ok" : "#dialog-cancel"));
        if (!accept) {
            ASSERT_TRUE(eventually([&] {
                return desktop->execute("return !document.querySelector('dialog[open]');") == true;
            }));
            EXPECT_EQ(tavvel_test::read_file(settings_of(desktop->root())), settings_before);
            EXPECT_EQ(tavvel_test::read_file(one / "note.md"), note_before);
        }
    }
    // The queued document cannot be indexed with semantic search off: the status bar says so,
    // with the button to the Models page.
    EXPECT_TRUE(eventually([&] {
        return desktop->execute(
                   "const b = document.getElementById('status-index-blocked');"
                   "return b && !b.hidden ? b.textContent : null;") ==
               "Semantic search is off: switch it on to index. Models";
    })) << "the status bar did not say why the document waits";
    EXPECT_TRUE(eventually([&] {
        const std::string now = tavvel_test::read_file(one / "note.md");
        return now.rfind("---\nid: doc_", 0) == 0 && now.ends_with("---\n\n" + note_before);
    })) << tavvel_test::read_file(one / "note.md");
    EXPECT_TRUE(eventually([&] {
        return tavvel_test::read_file(settings_of(desktop->root())).find("indexing: true") !=
               std::string::npos;
    }));
    EXPECT_TRUE(eventually([&] {
        return desktop->execute("return document.querySelector(arguments[0]).dataset.indexing;",
                                Json::array({item(one)})) == "true";
    }));

    // Delete on a root asks, then removes it from the workspace; its files stay.
    ASSERT_TRUE(eventually([&] { return focused_path() == one.string(); }));
    ASSERT_TRUE(page.keys(kDelete));
    ASSERT_FALSE(page.find("#dialog-ok").empty()) << "no question before the removal";
    ASSERT_TRUE(page.click("#dialog-ok"));
    EXPECT_TRUE(
        eventually([&] { return stored_roots() == std::vector<std::string>{two.string()}; }));
    EXPECT_TRUE(fs::exists(one / "note.md"));
    EXPECT_TRUE(eventually([&] {
        return desktop->execute("return !!document.querySelector(arguments[0]);",
                                Json::array({item(one)})) == false;
    }));
}

TEST_F(WorkspaceRootsFlowTest, FileGivenToASecondLaunchOpensInTheEditor) {
    const auto note = desktop->root() / "home" / "two" / "note.md";
    Child second = spawn({kBinary.string(), note.string()}, desktop->env(),
                         desktop->root() / "second-launch.log");
    ASSERT_GT(second.pid, 0);
    EXPECT_EQ(wait_exit(second, std::chrono::seconds(20)), 0)
        << "the second launch did not hand over and end";
    EXPECT_TRUE(eventually([&] {
        return desktop->execute(
                   "return [...document.querySelectorAll('#editor-tabs .tab')]"
                   ".some((t) => t.dataset.path === arguments[0]);",
                   Json::array({note.string()})) == true;
    })) << "no editor tab for the file";
}

class WorkspaceRecoveryFlowTest : public FlowTest {
  protected:
    static void SetUpTestSuite() {
        start([](const fs::path& root) {
            const auto docs = docs_of(root);
            fs::create_directories(docs);
            tavvel_test::write_file(docs / "kept.md", "# Kept\n");
            // A value of the wrong type makes the whole file unreadable; its root can be saved.
            const auto settings = settings_of(root);
            fs::create_directories(settings.parent_path());
            std::ofstream(settings)
                << "embeddings_enabled: perhaps\nworkspaces:\n  roots:\n"
                << "    - path: \"" << docs.string() << "\"\n      indexing: false\n";
        });
    }
    static void TearDownTestSuite() { stop(); }
};

TEST_F(WorkspaceRecoveryFlowTest, BannerRestoresTheSettingsFromTheBackup) {
    const auto docs = docs_of(desktop->root());
    const auto settings = settings_of(desktop->root());
    ASSERT_TRUE(eventually([] {
        return desktop->execute("return !document.getElementById('workspace-banner').hidden;") ==
               true;
    })) << "no recovery banner";
    // The defaults are in use meanwhile: the root of the broken file is not shown.
    EXPECT_EQ(desktop->execute("return !!document.querySelector(arguments[0]);",
                               Json::array({item(docs)})),
              false);
    EXPECT_TRUE(fs::exists(settings.string() + ".backup"));
    EXPECT_TRUE(page.keep_screen("workspace-recovery"));

    ASSERT_TRUE(page.click("#recovery-restore"));
    EXPECT_TRUE(eventually([] {
        return desktop->execute("return document.getElementById('workspace-banner').hidden;") ==
               true;
    })) << "the banner stayed";
    EXPECT_FALSE(page.find(item(docs / "kept.md")).empty())
        << "the restored root is not in the tree";
    const std::string restored = tavvel_test::read_file(settings);
    EXPECT_NE(restored.find(docs.string()), std::string::npos) << restored;
    EXPECT_EQ(restored.find("perhaps"), std::string::npos) << restored;
    EXPECT_TRUE(fs::exists(settings.string() + ".backup.restored"));
    EXPECT_FALSE(fs::exists(settings.string() + ".backup"));
    // Nothing is pending any more.
    Json state = desktop->invoke("get_config_recovery_state");
    EXPECT_EQ(state, (Json{{"ok", true}, {"value", nullptr}}));
}

}  // namespace
