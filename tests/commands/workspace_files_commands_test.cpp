// The workspace file commands end to end through the headless bridge on real folders: files
// brought in from outside, the root listings, renames and moves with their index rows, new
// folders, the trash and the reveal, each refusal with its message. The index is read back
// through the sqlite3 shell after each change.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <latch>
#include <regex>
#include <set>
#include <thread>

#include "database/database.hpp"
#include "filesystem/config.hpp"
#include "filesystem/user_config.hpp"
#include "filesystem/write_guard.hpp"
#include "services/workspace/external_files.hpp"
#include "services/workspace/reveal.hpp"
#include "services/workspace/trash.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/database_support.hpp"
#include "support/document_rows.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/session_bus.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
namespace wf = tavvel_lib::services::workspace_files;
using namespace tavvel_lib;
using database::Connection;
using database::Database;
using filesystem::TavvelConfig;
using filesystem::write_guard::WriteGuard;
using tavvel_test::read_file;
using tavvel_test::write_file;

// Compared whole in every write refusal below. The compiler joins the two literals, so the space
// after "your" is part of the expected text.
constexpr const char* kSaveAs =
    "Refusing to write to a path outside the workspace or a file you opened. To keep your "
    "changes, use Save As.";
// A copy or move into a root answers with this when the target folder leads out, while a write
// that the guard refuses answers with kSaveAs. The two texts show which check spoke.
constexpr const char* kOutside = "Target folder must be inside the workspace root";
constexpr const char* kExists = "Target file already exists";

// lstat looks at the name itself, not at what a link points to. A rename within one file system
// keeps the inode number and a copy gets a new one, so comparing the number before and after tells
// them apart. Zero stands for a failed lookup.
ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Unlike fs::exists, this also counts a dangling link as present, so a refused command that left
// any kind of entry behind is noticed.
bool present(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// The settings with these roots, written where the program reads them.
void save_roots(const TavvelConfig& config, const std::vector<fs::path>& roots) {
    // A new UserConfig is built on each call, so the saved roots are the given ones alone and not
    // an addition to those of an earlier call.
    filesystem::UserConfig user;
    for (const auto& r : roots) user.workspaces.roots.push_back({r.string(), true});
    // ASSERT_TRUE works only in a function that returns void, and on failure it leaves this
    // helper, not the test that called it.
    ASSERT_TRUE(config.save_user_config(user));
}

// Puts a row straight into the index without going through a command. A missing category becomes a
// null cell, which the tests keep apart from the empty string: null is a row with no category, ""
// a file that lies directly in a root.
void insert_row(Database& db, const std::string& id, const std::string& path,
                const std::string& title = "t", const std::optional<std::string>& category = {}) {
    using tavvel_test::rows::Cell;
    tavvel_test::rows::seed_row(db, {id,
                                     path,
                                     "n",
                                     "h",
                                     "2024-01-01",
                                     title,
                                     {{"category", category ? Cell(*category) : Cell(nullptr)}}});
}

// The rows as the sqlite3 shell reads them from the file, by path.
Json index_rows(const fs::path& db_file) {
    // Rows come back in id order, whatever their paths are. Ids sort as text, so "doc_10" would
    // come before "doc_2"; a test that compares rows by position has to stay with one-digit
    // numbers.
    return tavvel_test::db::sqlite_cli_json(
        db_file,
        "SELECT id, file_path, file_name, title, category FROM document_index ORDER BY id");
}

// Keeps the id order of index_rows, so an expected list must follow the ids of the seeded rows and
// not the alphabet of their paths.
std::vector<std::string> row_paths(const fs::path& db_file) {
    std::vector<std::string> out;
    for (const auto& row : index_rows(db_file)) out.push_back(row["file_path"].get<std::string>());
    return out;
}

// Fixture for commands run inside the test process. It builds a workspace root, a folder outside
// it and the program's own folders under one temporary folder, then hands the app the same config,
// database and guard objects that the test holds. A test can therefore widen the guard or seed
// rows directly and see the next command act on it, while results are checked on the disk and in
// the database file.
class WorkspaceFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        log::set_quiet(true);
        // The temporary folder may itself be reached through a link. Resolving it first lets the
        // tests compare the paths they build with the resolved ones that commands return.
        base_ = fs::canonical(tmp_.path());
        root_ = base_ / "ws";
        outside_ = base_ / "outside";
        fs::create_directories(root_);
        fs::create_directories(outside_);
        const auto folders = shell::Folders::under(base_ / "app");
        config_ = std::make_shared<TavvelConfig>(folders.app_data);
        // The data folder has to exist before the settings are saved and the database is opened in
        // it.
        ASSERT_TRUE(config_->ensure_app_data());
        save_roots(*config_, {root_});
        db_ = tavvel_test::db::open_database(config_->db_path());
        ASSERT_TRUE(db_);
        // Starts with no extra permission: outside the roots nothing is writable until a test
        // calls allow_dir or allow_path.
        guard_ = std::make_shared<WriteGuard>();
        app_ = std::make_unique<shell::HeadlessApp>(folders, tavvel_test::program_dispatch());
        // These are the shared objects themselves, not copies, so guard_->allow_dir in a test also
        // changes what the commands may do.
        app_->app().manage<Database>(db_);
        app_->app().manage<TavvelConfig>(config_);
        app_->app().manage<WriteGuard>(guard_);
    }
    // The hook is global to the process. Left in place it would run in the next test too, and
    // wait_for_all would then reach through g_all_chose to a latch that died with its test.
    void TearDown() override { wf::set_before_place_hook(nullptr); }

    // Runs a command by name with JSON arguments, so the decoding of the arguments is tested along
    // with the work.
    shell::Response call(const std::string& name, const Json& args) {
        return app_->invoke(name, args);
    }
    // A successful value may be null, a string or an object, so it isn't read as text. The
    // placeholder equals none of the expected messages, so a command that wrongly succeeds fails
    // the comparison with a readable line.
    static std::string error_of(const shell::Response& r) {
        return r.ok ? "(no error)" : r.value.get<std::string>();
    }
    // An empty root argument stands for root_, so this helper can't be used to send an empty
    // targetRoot.
    shell::Response bring(const std::string& command, const fs::path& source,
                          const std::string& folder, const std::string& root = "") {
        return call(command, {{"sourcePath", source.string()},
                              {"targetRoot", root.empty() ? root_.string() : root},
                              {"targetFolder", folder}});
    }
    shell::Response two_paths(const std::string& command, const fs::path& from,
                              const fs::path& to) {
        return call(command, {{"from", from.string()}, {"to", to.string()}});
    }
    // Reads through a separate process instead of db_, so only committed changes show; an update
    // still inside an open transaction would be missing.
    Json rows() { return index_rows(config_->db_path()); }
    std::vector<std::string> paths() { return row_paths(config_->db_path()); }

    // Declared first and so destroyed last, after the app, guard, database and config that work
    // inside this folder.
    tavvel_test::TempDir tmp_{"tavvel-wf"};
    fs::path base_, root_, outside_;
    std::shared_ptr<TavvelConfig> config_;
    std::shared_ptr<Database> db_;
    std::shared_ptr<WriteGuard> guard_;
    std::unique_ptr<shell::HeadlessApp> app_;
};

TEST_F(WorkspaceFiles, TheElevenCommandsAreAsyncWorkspaceCommands) {
    for (const char* name :
         {"copy_external_file", "move_external_file", "scan_directories_for_root",
          "scan_files_for_root", "rename_file", "move_file", "move_folder", "create_folder",
          "move_to_trash", "remove_from_index", "reveal_in_finder"}) {
        const auto* e = tavvel_test::program_table().find(name);
        // The pointer is used on the next lines, so a name missing from the table has to end the
        // test here.
        ASSERT_NE(e, nullptr) << name;
        EXPECT_EQ(e->subsystem, Subsystem::Workspace) << name;
        EXPECT_EQ(e->mode, CommandMode::Async) << name;
    }
}

TEST_F(WorkspaceFiles, OnlyAConfiguredRootPassesTheRootGate) {
    fs::create_directories(root_ / "sub");
    fs::create_symlink(root_, base_ / "root-link");
    struct Case {
        std::string root;
        std::string error;  // empty: accepted
    };
    // The first four are spellings of the same folder: plain, with a trailing slash, with a
    // doubled slash and through a link. A folder below the root is not a root itself. The refusal
    // names only the last part of the path, so base/ws/sub is reported as "sub".
    const Case cases[] = {
        {root_.string(), ""},
        {root_.string() + "/", ""},
        {base_.string() + "//ws", ""},
        {(base_ / "root-link").string(), ""},
        {(root_ / "sub").string(), "Path is not a registered workspace root: sub"},
        {outside_.string(), "Path is not a registered workspace root: outside"},
        {(base_ / "missing").string(), "Path is not a registered workspace root: missing"},
    };
    for (const auto& c : cases) {
        for (const char* command : {"scan_directories_for_root", "scan_files_for_root"}) {
            const auto r = call(command, {{"rootPath", c.root}});
            EXPECT_EQ(r.ok, c.error.empty()) << command << " " << c.root << ": " << error_of(r);
            if (!c.error.empty()) EXPECT_EQ(error_of(r), c.error) << command;
        }
        // All accepted spellings lead to one folder, so from the second round on in.txt is already
        // taken there and the copy gets another name. That is why only success is checked and not
        // the returned path.
        write_file(outside_ / "in.txt", "x");
        const auto copy = bring("copy_external_file", outside_ / "in.txt", "", c.root);
        EXPECT_EQ(copy.ok, c.error.empty()) << c.root << ": " << error_of(copy);
        // The root is judged before anything about the folder is.
        const auto folder = call("create_folder", {{"rootPath", c.root}, {"relativePath", ".."}});
        // The relative path ".." is never valid, so this call fails even for a good root. Which of
        // the two messages comes back shows which check ran first.
        EXPECT_EQ(error_of(folder), c.error.empty() ? "Invalid folder path" : c.error);
    }
}

TEST_F(WorkspaceFiles, CopyPlacesTheFileInsideTheRootAndLeavesTheSource) {
    const fs::path source = outside_ / "report.pdf";
    write_file(source, "%PDF bytes");
    ::chmod(source.c_str(), 0640);
    fs::create_directories(outside_ / "elsewhere");
    // A link inside the root that leads out of it: by its text "escape/new" lies in the workspace,
    // on the disk it does not.
    fs::create_symlink(outside_ / "elsewhere", root_ / "escape");
    struct Case {
        std::string folder;
        std::string error;  // empty: copied
        fs::path expected;  // the new file's folder
    };
    // A dot inside the path is accepted ("a/./b" becomes a/b), but a leading one is refused
    // ("./x"). "sub/../../x" climbs one level too far and would end in base/x. The folder "wsx"
    // begins with the same letters as the root "ws", so a comparison of plain text prefixes would
    // wrongly let it in.
    const Case cases[] = {
        {"", "", root_},
        {"sub/deeper", "", root_ / "sub/deeper"},
        {(root_ / "abs").string(), "", root_ / "abs"},
        {"a/./b", "", root_ / "a/b"},
        {"../x", kOutside, {}},
        {"./x", kOutside, {}},
        {"sub/../../x", kOutside, {}},
        {(outside_ / "x").string(), kOutside, {}},
        {(base_ / "wsx").string(), kOutside, {}},
        {"escape", kOutside, {}},
        {"escape/new", kOutside, {}},
    };
    for (const auto& c : cases) {
        const auto r = bring("copy_external_file", source, c.folder);
        ASSERT_EQ(r.ok, c.error.empty()) << c.folder << ": " << error_of(r);
        // Refused cases have no placed file to look at; the value is then the message.
        if (!r.ok) {
            EXPECT_EQ(error_of(r), c.error) << c.folder;
            continue;
        }
        const fs::path placed = r.value.get<std::string>();
        // The path is normalised because the returned one may still carry the "./" of the request.
        // Each accepted case uses a folder of its own, so the name is free and stays report.pdf.
        EXPECT_EQ(placed.lexically_normal(), c.expected / "report.pdf") << c.folder;
        EXPECT_EQ(read_file(placed), "%PDF bytes");
        // The mode 0640 of the source has to arrive with the copy: read and write for the owner,
        // read for the group. The mask keeps the nine permission bits and drops special ones such
        // as set-user-id.
        EXPECT_EQ(fs::status(placed).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
    EXPECT_EQ(read_file(source), "%PDF bytes");
    // Nothing was made outside the root, through the link or otherwise.
    EXPECT_FALSE(present(outside_ / "elsewhere/new"));
    // These are the places where the refused targets would have ended: outside/x for the absolute
    // path, base/x for "../x" and "sub/../../x".
    EXPECT_FALSE(present(outside_ / "x"));
    EXPECT_FALSE(present(base_ / "x"));
    EXPECT_TRUE(rows().empty());  // the watcher indexes what arrives, not the command
}

TEST_F(WorkspaceFiles, ASourceThatIsNoFileIsRefused) {
    fs::create_directories(outside_ / "folder");
    ::mkfifo((outside_ / "pipe").c_str(), 0600);
    // The link leads to a character device whose data never ends, so a copy that started reading
    // it would not finish.
    fs::create_symlink("/dev/zero", outside_ / "zero");
    fs::create_symlink(outside_ / "gone", outside_ / "dangling");
    // The byte FF can't occur in valid UTF-8, though Linux accepts it in a file name. The escape
    // ends before the "n", which is not a hexadecimal digit.
    write_file(outside_ / std::string("bad\xFFname"), "x");
    struct Case {
        fs::path source;
        std::string error;
    };
    // Links are judged by what they lead to: the dangling one reads as missing and the one to the
    // device as no file.
    const Case cases[] = {
        {outside_ / "missing", "Source file does not exist"},
        {outside_ / "dangling", "Source file does not exist"},
        {outside_ / "folder", "Source is not a file"},
        {outside_ / "pipe", "Source is not a file"},
        {outside_ / "zero", "Source is not a file"},
        {outside_ / std::string("bad\xFFname"), "Invalid filename"},
    };
    for (const auto& c : cases) {
        // No test line allows writing in outside_, so a move would otherwise end in the kSaveAs
        // refusal. Getting these messages from both commands shows that the kind and the name of
        // the source are checked before the right to remove it.
        for (const char* command : {"copy_external_file", "move_external_file"}) {
            EXPECT_EQ(error_of(bring(command, c.source, "in")), c.error) << c.source;
        }
    }
    EXPECT_FALSE(present(root_ / "in/pipe"));
}

TEST_F(WorkspaceFiles, APathWithANulIsRefusedBeforeAnythingHappens) {
    const std::string doc = "---\nid: doc_aaaaaaaaaaaa\n---\nbody\n";
    write_file(root_ / "b.md", doc);
    // The length must be given. Built from the literal alone, the string would end at its first
    // NUL and be empty.
    const std::string nul("\0", 1);
    const std::string b = (root_ / "b.md").string();
    struct Case {
        std::string command;
        Json args;
        std::string key;
    };
    // System calls read a path only up to its first NUL. The rename target here would show the
    // extension .json to the program but become c.md on the disk, and b.md followed by a NUL and
    // "x" would reach the real b.md. Each command gets at least one such path, and the key is the
    // argument that the message must name.
    const Case cases[] = {
        {"rename_file", {{"from", b}, {"to", (root_ / "c.md").string() + nul + ".json"}}, "to"},
        {"move_file", {{"from", b + nul + "x"}, {"to", b + ".x"}}, "from"},
        {"move_folder", {{"from", root_.string()}, {"to", b + nul}}, "to"},
        {"create_folder",
         {{"rootPath", root_.string()}, {"relativePath", "x" + nul + "y"}},
         "relativePath"},
        {"copy_external_file",
         {{"sourcePath", b}, {"targetRoot", root_.string()}, {"targetFolder", "a" + nul}},
         "targetFolder"},
        {"move_external_file",
         {{"sourcePath", b + nul}, {"targetRoot", root_.string()}, {"targetFolder", ""}},
         "sourcePath"},
        {"scan_files_for_root", {{"rootPath", root_.string() + nul + "x"}}, "rootPath"},
        {"scan_directories_for_root", {{"rootPath", root_.string() + nul}}, "rootPath"},
        {"move_to_trash", {{"path", b + nul}}, "path"},
        {"remove_from_index", {{"filePath", b + nul}}, "filePath"},
        {"reveal_in_finder", {{"path", b + nul}}, "path"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(call(c.command, c.args)), "invalid args `" + c.key + "` for command `" +
                                                         c.command +
                                                         "`: a path cannot contain a NUL character")
            << c.command;
    }
    // The document starts with front matter, so a rename that had treated it as a change to .json
    // would show up as lost lines.
    EXPECT_EQ(read_file(root_ / "b.md"), doc);
    // The three names checked here are what remains of the targets when they are cut at the NUL:
    // c.md, x and a.
    EXPECT_FALSE(present(root_ / "c.md"));
    EXPECT_FALSE(present(root_ / "x"));
    EXPECT_FALSE(present(root_ / "a"));
}

TEST_F(WorkspaceFiles, ThePrivateFilesOfTheProgramAreNeverBroughtIn) {
    // With outside_ writable, a refused move can't be put down to the write guard; what is left is
    // the rule about the program's own files.
    guard_->allow_dir(outside_);
    const fs::path secrets = base_ / "app/config/tavvel/secrets.db";
    write_file(secrets, "keys");
    fs::create_symlink(config_->db_path(), outside_ / "innocent.db");
    // A hard link has no target path to follow. It is a second name for the same file and shares
    // only the inode with the settings.
    fs::create_hard_link(config_->config_path(), outside_ / "hard.yaml");
    for (const fs::path& source : {config_->db_path(), config_->config_path(), secrets,
                                   outside_ / "innocent.db", outside_ / "hard.yaml"}) {
        for (const char* command : {"copy_external_file", "move_external_file"}) {
            EXPECT_EQ(error_of(bring(command, source, "")),
                      "This file belongs to Tavvel and can't be opened as a document.")
                << command << " " << source;
        }
        // Checked after both commands, since a move that went through would have taken the source
        // away.
        EXPECT_TRUE(present(source));
    }
    EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(WorkspaceFiles, AnOccupiedNameGetsTheTimeStampedName) {
    struct Case {
        std::string name;
        std::string pattern;  // of the second copy's name
    };
    // The stamp of 14 digits goes before the extension. ".playbook.md" counts as one extension in
    // either case and keeps its spelling. A name without an extension gains .md, and ".hidden" is
    // such a name, because its dot is the first character: it becomes ".hidden_", the digits and
    // ".md".
    const Case cases[] = {
        {"report.pdf", R"(report_\d{14}\.pdf)"},
        {"README", R"(README_\d{14}\.md)"},
        {"deal.playbook.md", R"(deal_\d{14}\.playbook\.md)"},
        {"Deal.PLAYBOOK.MD", R"(Deal_\d{14}\.PLAYBOOK\.MD)"},
        {".hidden", R"(\.hidden_\d{14}\.md)"},
    };
    for (const auto& c : cases) {
        write_file(outside_ / c.name, "new " + c.name);
        write_file(root_ / "in" / c.name, "old");
        const auto r = bring("copy_external_file", outside_ / c.name, "in");
        ASSERT_TRUE(r.ok) << error_of(r);
        const fs::path placed = r.value.get<std::string>();
        // regex_match has to cover the whole name, so extra text before or after the pattern
        // fails.
        EXPECT_TRUE(std::regex_match(placed.filename().string(), std::regex(c.pattern))) << placed;
        EXPECT_EQ(read_file(placed), "new " + c.name);
        // The file that held the name first must keep its content; the newcomer is the one that
        // gives way.
        EXPECT_EQ(read_file(root_ / "in" / c.name), "old");
    }
}

TEST_F(WorkspaceFiles, MovesRenameOnOneVolumeAndCopyAcrossVolumes) {
    // A move removes its source, which therefore has to be writable; without this line the command
    // is refused.
    guard_->allow_dir(outside_);
    const fs::path local = outside_ / "local.md";
    write_file(local, "on the disk");
    // Taken before the move, since afterwards the old name is gone.
    const ino_t before = inode_of(local);
    auto r = bring("move_external_file", local, "moved");
    ASSERT_TRUE(r.ok) << error_of(r);
    EXPECT_EQ(fs::path(r.value.get<std::string>()), root_ / "moved/local.md");
    EXPECT_EQ(inode_of(root_ / "moved/local.md"), before);  // renamed, not copied
    EXPECT_FALSE(present(local));

    // /dev/shm is another file system: the move copies, then removes the source.
    std::string templ = "/dev/shm/tavvel-wf-XXXXXX";
    // mkdtemp writes the chosen letters over the X characters in place, so it needs the string's
    // own buffer and not a literal. The path is taken from templ only afterwards.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    const fs::path shm = templ;
    guard_->allow_dir(shm);
    write_file(shm / "far.md", "in memory");
    ::chmod((shm / "far.md").c_str(), 0604);
    // Occupies the name at the target, so the stamped name and the copy between file systems are
    // tested in one move.
    write_file(root_ / "moved/far.md", "already here");
    r = bring("move_external_file", shm / "far.md", "moved");
    ASSERT_TRUE(r.ok) << error_of(r);
    const fs::path placed = r.value.get<std::string>();
    EXPECT_TRUE(std::regex_match(placed.filename().string(), std::regex(R"(far_\d{14}\.md)")));
    EXPECT_EQ(read_file(placed), "in memory");
    // The source had mode 0604, read and write for the owner and read for others. Nothing in a
    // newly made file would give this unusual mode by itself, so it must have been carried over.
    EXPECT_EQ(fs::status(placed).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    EXPECT_EQ(read_file(root_ / "moved/far.md"), "already here");
    EXPECT_FALSE(present(shm / "far.md"));
    // No temporary file is left beside the target.
    for (const auto& e : fs::directory_iterator(root_ / "moved")) {
        // rfind with position 0 looks only at the start of the name, so a result of 0 means that
        // it begins with ".tmp".
        EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u) << e.path();
    }
    // This folder lies outside tmp_, so the fixture's temporary folder does not cover it.
    fs::remove_all(shm);
}

TEST_F(WorkspaceFiles, AMoveNeedsAWritableSource) {
    const fs::path source = outside_ / "theirs.md";
    write_file(source, "keep");
    // Nothing has allowed outside_ here, and taking a file away from its folder counts as writing
    // there.
    EXPECT_EQ(error_of(bring("move_external_file", source, "")), kSaveAs);
    EXPECT_EQ(read_file(source), "keep");
    EXPECT_FALSE(present(root_ / "theirs.md"));
    // A copy only reads the source.
    EXPECT_TRUE(bring("copy_external_file", source, "").ok);
}

// Creates a file at the chosen name once, between the clash test and the final step.
fs::path g_intruded;
// The hook receives the name a command has just settled on and occupies it. The recorded path
// doubles as the flag that it has run: later calls return at once, so a command that tries a
// second name can finish. Each case must clear it first.
void intrude(const fs::path& chosen) {
    if (!g_intruded.empty()) return;
    g_intruded = chosen;
    write_file(chosen, "intruder");
}

TEST_F(WorkspaceFiles, AFileCreatedAtTheTargetMeanwhileIsNeverReplaced) {
    guard_->allow_dir(outside_);
    // The hook runs inside the command, so the clash comes at the same point each time and does
    // not depend on timing.
    wf::set_before_place_hook(intrude);
    struct Case {
        std::string name;
        // Kept as a callable so that the command starts only after g_intruded has been cleared for
        // its case.
        std::function<shell::Response()> run;
        std::string error;  // empty: placed at another name
        fs::path source;    // still there after a refusal
    };
    write_file(outside_ / "c.md", "copy");
    write_file(outside_ / "m.md", "move");
    write_file(root_ / "r.md", "rename");
    write_file(root_ / "f.md", "move file");
    fs::create_directories(root_ / "folder");
    // Files brought in choose their own name and may fall back to another one. A rename or move
    // was told its exact target, so it has to refuse. For the folder the intruder is a plain file
    // at folder2, and that too counts as an existing target.
    const Case cases[] = {
        {"copy", [&] { return bring("copy_external_file", outside_ / "c.md", ""); }, "", {}},
        {"move in", [&] { return bring("move_external_file", outside_ / "m.md", ""); }, "", {}},
        {"rename", [&] { return two_paths("rename_file", root_ / "r.md", root_ / "r2.md"); },
         kExists, root_ / "r.md"},
        {"move file", [&] { return two_paths("move_file", root_ / "f.md", root_ / "sub/f.md"); },
         kExists, root_ / "f.md"},
        {"move folder",
         [&] { return two_paths("move_folder", root_ / "folder", root_ / "folder2"); },
         "Target folder already exists", root_ / "folder"},
    };
    for (const auto& c : cases) {
        g_intruded.clear();
        const auto r = c.run();
        // An empty path would mean that the hook never ran and that the checks below prove
        // nothing.
        ASSERT_FALSE(g_intruded.empty()) << c.name;
        EXPECT_EQ(read_file(g_intruded), "intruder") << c.name;
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok) << c.name << ": " << error_of(r);
            EXPECT_NE(fs::path(r.value.get<std::string>()), g_intruded) << c.name;
        } else {
            EXPECT_EQ(error_of(r), c.error) << c.name;
            // A refusal at the last step must still leave the source where it was.
            EXPECT_TRUE(present(c.source)) << c.name;
        }
    }
}

// Holds every copy at its first final step until all have chosen the same free name.
std::latch* g_all_chose = nullptr;
// A thread waits here just once, however many names it tries. The latch can't be used again: when
// the copies that lost the name come back with another, a further arrival would take its count
// below zero, which the standard does not allow.
void wait_for_all(const fs::path&) {
    thread_local bool waited = false;
    if (waited) return;
    waited = true;
    g_all_chose->arrive_and_wait();
}

TEST_F(WorkspaceFiles, CopiesRacingForOneNameEachGetTheirOwn) {
    constexpr int kCopies = 8;
    write_file(outside_ / "same.md", "payload");
    std::latch start(kCopies);
    // The count has to equal the number of threads. With a larger one they would all wait for
    // ever, with a smaller one some would arrive too often.
    std::latch all_chose(kCopies);
    // The hook is a plain function without captures, so it reaches the latch through this pointer,
    // which is valid only while the test runs.
    g_all_chose = &all_chose;
    wf::set_before_place_hook(wait_for_all);
    // Sized in advance, so each thread writes to an element of its own and no lock is needed.
    std::vector<Result<fs::path>> placed(kCopies);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCopies; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // Called directly and not through the app, so eight threads enter the copy itself at
            // the same time with shared config and guard.
            placed[i] =
                wf::copy_external_file(outside_ / "same.md", root_, "in", *config_, *guard_);
        });
    }
    // All results are read after the joins, when no thread can write to them any more.
    for (auto& t : threads) t.join();
    std::set<fs::path> names;
    for (const auto& p : placed) {
        ASSERT_TRUE(p) << p.error().message();
        EXPECT_EQ(read_file(*p), "payload");
        names.insert(*p);
    }
    // A set drops duplicates, so eight entries mean that no two copies were told the same path.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kCopies));
    // Counting the folder as well shows that eight files really exist and that no temporary file
    // stayed behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "in"), fs::directory_iterator()),
              kCopies);
}

TEST_F(WorkspaceFiles, TheFolderListSkipsDotFoldersButConfigAndEndsOnLinkLoops) {
    // node_modules has no leading dot but is left out of both listings, together with .git;
    // .config is the one dot folder here that is kept.
    for (const char* d : {".git/objects", ".config/app", "node_modules/x", "docs/old", "b"}) {
        fs::create_directories(root_ / d);
    }
    write_file(root_ / "docs/a.md", "a");
    write_file(root_ / ".git/HEAD", "h");
    write_file(root_ / ".config/app/c.yaml", "c");
    write_file(root_ / "node_modules/x/i.js", "i");
    // This link leads back to the root that contains it. The listing shows docs/loop but nothing
    // below it, which is what ends the walk; b/out leads to a folder not seen before and is
    // entered.
    fs::create_symlink(root_, root_ / "docs/loop");
    fs::create_symlink(outside_, root_ / "b/out");
    write_file(outside_ / "o.txt", "o");
    ::mkfifo((root_ / "docs/pipe").c_str(), 0600);

    const auto r = call("scan_directories_for_root", {{"rootPath", root_.string()}});
    ASSERT_TRUE(r.ok) << error_of(r);
    auto folders = r.value.get<std::vector<std::string>>();
    // Gives the position in the list, or the length of the list when the name is missing. It reads
    // the vector by reference, so the order checks must run before the sort below destroys the
    // original order.
    const auto at = [&](const std::string& f) {
        return std::find(folders.begin(), folders.end(), f) - folders.begin();
    };
    // A parent comes before its children, so a reader can build the tree in one pass.
    EXPECT_LT(at("docs"), at("docs/old"));
    EXPECT_LT(at(".config"), at(".config/app"));
    std::sort(folders.begin(), folders.end());
    // Folders are given relative to the root, while the file listing further down gives full
    // paths.
    EXPECT_EQ(folders, (std::vector<std::string>{".config", ".config/app", "b", "b/out", "docs",
                                                 "docs/loop", "docs/old"}));

    const auto files = call("scan_files_for_root", {{"rootPath", root_.string()}});
    ASSERT_TRUE(files.ok) << error_of(files);
    // The listing is whole: no note of a cut.
    EXPECT_TRUE(files.value["note"].is_null());
    std::vector<std::string> names;
    for (const auto& f : files.value["files"]) {
        names.push_back(f["path"].get<std::string>());
        EXPECT_TRUE(f.contains("size") && f.contains("modifiedAt") && f.contains("isIndexed"));
    }
    // Sorted because the test asks nothing of the order of the files.
    std::sort(names.begin(), names.end());
    // o.txt is listed under the link's name b/out, not under its real folder, and the pipe is
    // listed like a file. HEAD and i.js are absent because their folders are skipped.
    EXPECT_EQ(names, (std::vector<std::string>{
                         (root_ / ".config/app/c.yaml").string(), (root_ / "b/out/o.txt").string(),
                         (root_ / "docs/a.md").string(), (root_ / "docs/pipe").string()}));
}

TEST_F(WorkspaceFiles, RenamingMovesTheRowAndStripsFrontMatterOnlyForOtherExtensions) {
    const std::string doc = "---\nid: doc_aaaaaaaaaaaa\ntitle: T\n---\n\nBody text\n";
    struct Case {
        std::string from, to, content, after;
    };
    // The new extension decides. Among these cases .md, .markdown and .txt keep the block, .json
    // and .yaml lose it together with the blank line after it, so "Body text" becomes the first
    // line. A text without a block, or with one that is never closed, stays as it is.
    const Case cases[] = {
        {"n1.md", "n1.txt", doc, doc},
        {"n2.md", "n2.markdown", doc, doc},
        {"n3.md", "n3.json", doc, "Body text\n"},
        {"n4.txt", "n4.yaml", doc, "Body text\n"},
        {"n5.md", "n5.json", "No block here\n", "No block here\n"},
        {"n6.md", "n6.json", "---\nunclosed\n", "---\nunclosed\n"},
        {"n7.json", "n7.md", doc, doc},
    };
    int n = 0;
    // All rows are seeded before the first rename, so a rename that touched a neighbour's row
    // would show at the end. The ids run from doc_1 to doc_7, which lets rows be matched to cases
    // by position.
    for (const auto& c : cases) {
        write_file(root_ / "d" / c.from, c.content);
        insert_row(*db_, "doc_" + std::to_string(++n), (root_ / "d" / c.from).string(), "old",
                   std::string("d"));
    }
    for (const auto& c : cases) {
        const auto r = two_paths("rename_file", root_ / "d" / c.from, root_ / "d" / c.to);
        ASSERT_TRUE(r.ok) << c.from << ": " << error_of(r);
        EXPECT_FALSE(present(root_ / "d" / c.from));
        EXPECT_EQ(read_file(root_ / "d" / c.to), c.after) << c.to;
    }
    const Json after = rows();
    ASSERT_EQ(after.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(after[i]["file_path"], (root_ / "d" / cases[i].to).string());
        EXPECT_EQ(after[i]["file_name"], cases[i].to);
        // The seeded title "old" is replaced by the new file name.
        EXPECT_EQ(after[i]["title"], cases[i].to);
        EXPECT_EQ(after[i]["category"], "d");  // a rename leaves the folder's category
    }
}

TEST_F(WorkspaceFiles, RenameRefusalsChangeNothing) {
    write_file(root_ / "a.md", "a");
    write_file(root_ / "b.md", "b");
    fs::create_directories(root_ / "dir");
    fs::create_symlink(root_ / "nowhere", root_ / "dangling.md");
    insert_row(*db_, "doc_a", (root_ / "a.md").string());
    struct Case {
        fs::path to;
        std::string error;
    };
    // A folder and a dangling link hold a name just as a file does. The last two targets start
    // with the root's path but resolve to outside/a.md; in the second of them the folder "new"
    // doesn't even exist, so the path can't be followed on the disk step by step.
    const Case cases[] = {
        {root_ / "b.md", kExists},
        {root_ / "dir", kExists},
        {root_ / "dangling.md", kExists},
        {outside_ / "a.md", kSaveAs},
        {config_->config_path(), kSaveAs},
        {root_ / "../outside/a.md", kSaveAs},
        {root_ / "new/../../outside/a.md", kSaveAs},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(two_paths("rename_file", root_ / "a.md", c.to)), c.error) << c.to;
        // Checked in each round, since the next case needs the same source.
        EXPECT_EQ(read_file(root_ / "a.md"), "a");
    }
    EXPECT_EQ(read_file(root_ / "b.md"), "b");
    EXPECT_EQ(paths(), std::vector<std::string>{(root_ / "a.md").string()});
    // For a missing source the text of the system error comes through unchanged.
    EXPECT_EQ(error_of(two_paths("rename_file", root_ / "none.md", root_ / "x.md")),
              "No such file or directory");
    // A link out of the root is judged by the file it names.
    write_file(outside_ / "theirs.md", "theirs");
    // The link itself lies in the root and only its target is outside, so the place of the name
    // alone would not lead to a refusal.
    fs::create_symlink(outside_ / "theirs.md", root_ / "link.md");
    EXPECT_EQ(error_of(two_paths("rename_file", root_ / "link.md", root_ / "link.json")), kSaveAs);
    EXPECT_EQ(error_of(two_paths("move_file", root_ / "link.md", root_ / "s/link.md")), kSaveAs);
    EXPECT_EQ(error_of(call("move_to_trash", {{"path", (root_ / "link.md").string()}})), kSaveAs);
    // A pipe is renamed like any file; the front-matter step never waits on it.
    ::mkfifo((root_ / "pipe.md").c_str(), 0600);
    // The change from .md to .json is the kind that strips front matter, which means reading the
    // file. Opening a pipe for reading normally blocks until someone opens it for writing.
    ASSERT_TRUE(two_paths("rename_file", root_ / "pipe.md", root_ / "pipe.json").ok);
    struct stat st {};
    ASSERT_EQ(::lstat((root_ / "pipe.json").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(WorkspaceFiles, AFileOpenedOutsideTheRootsMayBeRenamedBesideItself) {
    const fs::path opened = outside_ / "letter.md";
    write_file(opened, "dear");
    // Allows this one file and not its folder, unlike allow_dir.
    guard_->allow_path(opened);
    fs::create_directories(outside_ / "other");
    // Being allowed to write one file does not extend to another folder, even one directly below
    // its own.
    EXPECT_EQ(error_of(two_paths("rename_file", opened, outside_ / "other/letter.md")), kSaveAs);
    ASSERT_TRUE(two_paths("rename_file", opened, outside_ / "letter-2.md").ok);
    EXPECT_EQ(read_file(outside_ / "letter-2.md"), "dear");
    // The permission follows the file to its new name; otherwise the next save of the open
    // document would be refused.
    EXPECT_TRUE(guard_->is_write_allowed(outside_ / "letter-2.md", *config_));
}

TEST_F(WorkspaceFiles, AStaleRowAtTheNewNameFailsTheIndexUpdateAfterTheRename) {
    write_file(root_ / "a.md", "a");
    insert_row(*db_, "doc_a", (root_ / "a.md").string());
    // A row without a file: the name is free on the disk, so the rename goes ahead and only the
    // index finds the clash.
    insert_row(*db_, "doc_stale", (root_ / "b.md").string());
    const auto r = two_paths("rename_file", root_ / "a.md", root_ / "b.md");
    // A path may appear in one row only. The message from SQLite is passed on as it is.
    EXPECT_EQ(error_of(r), "UNIQUE constraint failed: document_index.file_path");
    EXPECT_EQ(read_file(root_ / "b.md"), "a");  // the disk change stays
    // Neither row has changed, so doc_a still names a.md although the file is now b.md.
    EXPECT_EQ(paths(),
              (std::vector<std::string>{(root_ / "a.md").string(), (root_ / "b.md").string()}));
}

TEST_F(WorkspaceFiles, MovingAFileGivesItsRowTheNewFolderAsCategory) {
    fs::create_directories(outside_ / "granted");
    // Only the subfolder is allowed. The last check of this test relies on outside_ itself staying
    // closed.
    guard_->allow_dir(outside_ / "granted");
    struct Case {
        fs::path to;
        Json category;
    };
    // The category is the target folder relative to its root: "a/b" for root/a/b/x1.md and the
    // empty string for a file directly in the root. Outside every root there is nothing to be
    // relative to, and it becomes null.
    const Case cases[] = {
        {root_ / "a/b/x1.md", "a/b"},
        {root_ / "x2.md", ""},
        {outside_ / "granted/deep/x3.md", nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path from = root_ / ("src" + std::to_string(++n) + ".md");
        write_file(from, "text " + std::to_string(n));
        // Seeded with the category "old", so a row that was not updated can't pass for any of the
        // three expected values.
        insert_row(*db_, "doc_" + std::to_string(n), from.string(), "old", std::string("old"));
        const auto r = two_paths("move_file", from, c.to);
        ASSERT_TRUE(r.ok) << c.to << ": " << error_of(r);
        EXPECT_EQ(read_file(c.to), "text " + std::to_string(n));
        EXPECT_FALSE(present(from));
    }
    const Json after = rows();
    ASSERT_EQ(after.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(after[i]["file_path"], cases[i].to.string());
        EXPECT_EQ(after[i]["file_name"], cases[i].to.filename().string());
        EXPECT_EQ(after[i]["title"], cases[i].to.filename().string());
        EXPECT_EQ(after[i]["category"], cases[i].category) << cases[i].to;
    }
    // A move never strips front matter, and never lands on a file.
    write_file(root_ / "f.md", "---\nid: doc_x\n---\nbody\n");
    write_file(root_ / "taken.json", "t");
    EXPECT_EQ(error_of(two_paths("move_file", root_ / "f.md", root_ / "taken.json")), kExists);
    // The same change of extension in rename_file would strip the block; here the text has to
    // arrive byte for byte.
    ASSERT_TRUE(two_paths("move_file", root_ / "f.md", root_ / "j/f.json").ok);
    EXPECT_EQ(read_file(root_ / "j/f.json"), "---\nid: doc_x\n---\nbody\n");
    EXPECT_EQ(error_of(two_paths("move_file", root_ / "j/f.json", outside_ / "f.json")), kSaveAs);
}

TEST_F(WorkspaceFiles, MovingAFolderReKeysExactlyTheRowsBelowIt) {
    const std::string w = root_.string();
    // The names are chosen to catch a loose match. "ab" merely begins like "a", and "A" differs
    // only in case, which LIKE in SQLite ignores for ASCII letters by default. "%" and "_" are
    // wildcards there: an unescaped "50%/" would also match 50abc/, and "a_b/" would match aXb/.
    const std::vector<std::string> files = {"a/x.md",   "a/sub/y.md", "ab/z.md",  "A/x.md",  "a.md",
                                            "50%/x.md", "50abc/x.md", "a_b/x.md", "aXb/x.md"};
    for (std::size_t i = 0; i < files.size(); ++i) {
        write_file(root_ / files[i], files[i]);
        // Rows start without a category, so one that has a category afterwards was touched by a
        // move.
        insert_row(*db_, "doc_" + std::to_string(i), w + "/" + files[i], "title " + files[i]);
    }
    // Keyed by the folder's own path and not by anything below it. The expected map shows that it
    // stays at w/a.
    insert_row(*db_, "doc_folder", w + "/a", "folder row");
    ASSERT_TRUE(two_paths("move_folder", root_ / "a", root_ / "moved/b").ok);
    // The source is given with a trailing slash, which must not upset the cutting of the old
    // prefix.
    ASSERT_TRUE(call("move_folder", {{"from", w + "/50%/"}, {"to", w + "/fifty"}}).ok);
    ASSERT_TRUE(two_paths("move_folder", root_ / "a_b", root_ / "ab2").ok);
    // Each file holds its original relative path as its text, so the content tells where a moved
    // file came from.
    EXPECT_EQ(read_file(root_ / "moved/b/sub/y.md"), "a/sub/y.md");

    std::map<std::string, std::pair<std::string, Json>> by_id;
    for (const auto& row : rows()) {
        by_id[row["id"]] = {row["file_path"], row["category"]};
        // Moving a folder leaves titles alone, since the names of the files inside don't change.
        EXPECT_EQ(
            row["title"].get<std::string>().rfind("title ", 0) == 0 || row["title"] == "folder row",
            true);
    }
    // For doc_1 the prefix w/a is replaced by w/moved/b and the rest is kept: w/a/sub/y.md becomes
    // w/moved/b/sub/y.md, with the category moved/b/sub. Rows with nullptr belong to the similar
    // names that no move may touch.
    const std::map<std::string, std::pair<std::string, Json>> expected = {
        {"doc_0", {w + "/moved/b/x.md", "moved/b"}},
        {"doc_1", {w + "/moved/b/sub/y.md", "moved/b/sub"}},
        {"doc_2", {w + "/ab/z.md", nullptr}},
        {"doc_3", {w + "/A/x.md", nullptr}},
        {"doc_4", {w + "/a.md", nullptr}},
        {"doc_5", {w + "/fifty/x.md", "fifty"}},
        {"doc_6", {w + "/50abc/x.md", nullptr}},
        {"doc_7", {w + "/ab2/x.md", "ab2"}},
        {"doc_8", {w + "/aXb/x.md", nullptr}},
        {"doc_folder", {w + "/a", nullptr}},
    };
    EXPECT_EQ(by_id, expected);
}

TEST_F(WorkspaceFiles, AFolderMoveReKeysAllRowsOrNone) {
    const std::string w = root_.string();
    for (const char* f : {"a/1.md", "a/2.md", "a/3.md"}) write_file(root_ / f, f);
    insert_row(*db_, "doc_1", w + "/a/1.md");
    insert_row(*db_, "doc_2", w + "/a/2.md");
    insert_row(*db_, "doc_3", w + "/a/3.md");
    insert_row(*db_, "doc_stale", w + "/b/2.md");  // a row left where a moved file goes
    // The rows of 1.md and 3.md could be changed without trouble; that of 2.md meets doc_stale.
    const auto r = two_paths("move_folder", root_ / "a", root_ / "b");
    EXPECT_EQ(error_of(r), "UNIQUE constraint failed: document_index.file_path");
    EXPECT_TRUE(present(root_ / "b/1.md"));  // the disk move stays
    // All three rows still carry their old paths, so whatever was updated before the clash has
    // been undone with it.
    EXPECT_EQ(paths(), (std::vector<std::string>{w + "/a/1.md", w + "/a/2.md", w + "/a/3.md",
                                                 w + "/b/2.md"}));
}

TEST_F(WorkspaceFiles, FolderMoveRefusals) {
    fs::create_directories(root_ / "a/inner");
    fs::create_directories(root_ / "taken");
    write_file(root_ / "file.md", "f");
    struct Case {
        fs::path from, to;
        std::string error;
    };
    // A folder moved onto itself is reported as an existing target, because that target is there;
    // only a free name below the source gives the "into itself" message.
    const Case cases[] = {
        {root_ / "none", root_ / "x", "Source folder does not exist"},
        {root_ / "file.md", root_ / "x", "Source is not a folder"},
        {root_ / "a", root_ / "taken", "Target folder already exists"},
        {root_ / "a", root_ / "a", "Target folder already exists"},
        {root_ / "a", root_ / "a/inner/deeper/a", "A folder can't be moved into itself."},
        {root_ / "a", root_ / "a/b", "A folder can't be moved into itself."},
        {root_ / "a", outside_ / "a", kSaveAs},
        {root_, root_ / "a/root", kSaveAs},  // a root moves only through the root commands
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(two_paths("move_folder", c.from, c.to)), c.error) << c.to;
    }
    // The parents of a target are made as part of a move, so this checks that the refusal comes
    // before that step. Otherwise an empty folder would be left behind.
    EXPECT_FALSE(present(root_ / "a/inner/deeper"));
    EXPECT_TRUE(present(root_ / "a/inner"));
}

TEST_F(WorkspaceFiles, CreateFolderTakesOnlyPlainRelativeNames) {
    // Gives "out/evil" a harmless spelling that still leads outside, so the write guard has to
    // catch it.
    fs::create_symlink(outside_, root_ / "out");
    struct Case {
        std::string relative;
        std::string error;  // empty: created
        fs::path made;
    };
    // "notes" appears twice on purpose: a folder that already exists counts as success. As with
    // copies, a dot in the middle is accepted and a leading one is not, and a name of blanks is no
    // name.
    const Case cases[] = {
        {"notes", "", root_ / "notes"},
        {"a/./b", "", root_ / "a/b"},
        {"notes", "", root_ / "notes"},
        {"deep/er/est/", "", root_ / "deep/er/est"},
        {"..", "Invalid folder path", {}},
        {"../x", "Invalid folder path", {}},
        {"./x", "Invalid folder path", {}},
        {"a/../../x", "Invalid folder path", {}},
        {"/x", "Invalid folder path", {}},
        {"   ", "Invalid folder path", {}},
        {"\xE2\x80\x83\t", "Invalid folder path", {}},
        {"", "Invalid folder path", {}},
        {"out/evil", kSaveAs, {}},
    };
    for (const auto& c : cases) {
        const auto r =
            call("create_folder", {{"rootPath", root_.string()}, {"relativePath", c.relative}});
        EXPECT_EQ(r.ok, c.error.empty()) << c.relative << ": " << error_of(r);
        if (!r.ok) {
            EXPECT_EQ(error_of(r), c.error) << c.relative;
            continue;
        }
        // The answer is the relative path exactly as it was sent, with "./" or a trailing slash
        // still in it.
        EXPECT_EQ(r.value, c.relative);
        EXPECT_TRUE(fs::is_directory(c.made)) << c.made;
    }
    EXPECT_FALSE(present(outside_ / "evil"));
    // A plain file holds the name, so the folder can't be made and the text of the system error is
    // returned.
    write_file(root_ / "plain", "p");
    EXPECT_EQ(
        error_of(call("create_folder", {{"rootPath", root_.string()}, {"relativePath", "plain"}})),
        "Not a directory");
}

TEST_F(WorkspaceFiles, RemoveFromIndexDeletesOnlyTheExactRow) {
    insert_row(*db_, "doc_1", (root_ / "a.md").string());
    // Differs from the first path only in case, so a comparison that ignores case would delete
    // both rows.
    insert_row(*db_, "doc_2", (root_ / "A.md").string());
    write_file(root_ / "a.md", "stays");
    ASSERT_TRUE(call("remove_from_index", {{"filePath", (root_ / "a.md").string()}}).ok);
    // Removing a path that has no row is a success, so the command can be repeated.
    EXPECT_TRUE(call("remove_from_index", {{"filePath", (root_ / "none.md").string()}}).ok);
    EXPECT_EQ(paths(), std::vector<std::string>{(root_ / "A.md").string()});
    EXPECT_EQ(read_file(root_ / "a.md"), "stays");
}

TEST_F(WorkspaceFiles, AFailedTrashKeepsTheRow) {
    write_file(root_ / "a.md", "a");
    insert_row(*db_, "doc_1", (root_ / "a.md").string());
    // Takes the place of the desktop's trash and refuses everything, so the test needs no real
    // trash and the cause of the failure is known.
    const auto refuse = [](const fs::path&) -> Status { return fail("Trash is full"); };
    const auto st = wf::move_to_trash(*db_, *config_, *guard_, root_ / "a.md", refuse);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Trash is full");
    // The row may go only after the trash has taken the file; in the other order a failure would
    // leave a file that the index has lost.
    EXPECT_EQ(paths(), std::vector<std::string>{(root_ / "a.md").string()});
    // The guard answers before the trash is asked.
    write_file(outside_ / "b.md", "b");
    EXPECT_EQ(error_of(call("move_to_trash", {{"path", (outside_ / "b.md").string()}})), kSaveAs);
    EXPECT_EQ(read_file(outside_ / "b.md"), "b");
}

TEST_F(WorkspaceFiles, RevealRefusesWhatIsNoLocalFile) {
    write_file(root_ / "x.md", "x");
    struct Case {
        std::string path, error;
    };
    // A scheme starts with a letter and may go on with "+", "." or "-", so "note+web:x" and
    // "a.b-c:x" count as one. "1a:x" starts with a digit and "C:/x" has a single letter before the
    // colon; both are treated as paths that are not absolute. The last case passes all checks on
    // the form and fails because no such file is there.
    const Case cases[] = {
        {"", "Nothing to reveal"},
        {"//server/share", "Network paths can't be revealed"},
        {"\\\\server\\share", "Network paths can't be revealed"},
        {"-R", "Only a file path can be revealed"},
        {"file:///x", "Only a file path can be revealed"},
        {"note+web:x", "Only a file path can be revealed"},
        {"a.b-c:x", "Only a file path can be revealed"},
        {"C:/x", "Only an absolute path can be revealed"},
        {"docs/x.md", "Only an absolute path can be revealed"},
        {"1a:x", "Only an absolute path can be revealed"},
        {(root_ / "gone.md").string(), "The file no longer exists"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(call("reveal_in_finder", {{"path", c.path}})), c.error) << c.path;
    }
}

// The two outside services, each through the program itself in a process of its own: the
// desktop's trash and bus locations are read from the environment once per process.
class WorkspaceFilesProgram : public ::testing::Test {
  protected:
    // Prepares the folders, settings and database and starts no app. The database is a local
    // variable, so this process has let go of it before the program runs.
    void SetUp() override {
        base_ = fs::canonical(tmp_.path());
        data_ = base_ / "app";
        root_ = base_ / "ws";
        home_ = base_ / "home";
        fs::create_directories(root_);
        fs::create_directories(home_ / ".local/share");
        config_ = std::make_unique<TavvelConfig>(shell::Folders::under(data_).app_data);
        ASSERT_TRUE(config_->ensure_app_data());
        save_roots(*config_, {root_});
        auto db = tavvel_test::db::open_database(config_->db_path());
        ASSERT_TRUE(db);
    }
    // Runs one command in a new process and waits up to 60 seconds for it. The environment is
    // taken by value, so the entries added here don't reach the caller.
    tavvel_test::ProcessResult invoke(const std::string& command, const Json& args,
                                      std::map<std::string, std::optional<std::string>> env) {
        // Set after the caller's entries and so stronger than them: the trash can't end up in the
        // home folder of whoever runs the tests.
        env["HOME"] = home_.string();
        env["XDG_DATA_HOME"] = (home_ / ".local/share").string();
        auto p = tavvel_test::BackgroundProcess::start(
            tavvel_test::bin_path("tavvel-invoke"),
            {"--data-dir", data_.string(), command, args.dump()}, {env, -1});
        return p.finish(std::chrono::seconds(60));
    }
    // Opens the database for this one row and lets it go on return, so the test holds no
    // connection while the program works.
    void add_row(const std::string& id, const fs::path& path) {
        auto db = tavvel_test::db::open_database(config_->db_path());
        ASSERT_TRUE(db);
        insert_row(*db, id, path.string());
    }
    std::vector<std::string> paths() { return row_paths(config_->db_path()); }

    tavvel_test::TempDir tmp_{"tavvel-wfp"};
    fs::path base_, data_, root_, home_;
    std::unique_ptr<TavvelConfig> config_;
};

TEST_F(WorkspaceFilesProgram, TrashedFilesLandInTheDesktopTrashWithTheirInfo) {
    write_file(root_ / "old notes.md", "keep me");
    add_row("doc_1", root_ / "old notes.md");
    // A row without a file, there to show that the command removes one row and not all of them.
    add_row("doc_2", root_ / "other.md");
    const auto r = invoke("move_to_trash", {{"path", (root_ / "old notes.md").string()}}, {});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Follows from the XDG_DATA_HOME that invoke sets.
    const fs::path trash = home_ / ".local/share/Trash";
    EXPECT_FALSE(present(root_ / "old notes.md"));
    EXPECT_EQ(read_file(trash / "files/old notes.md"), "keep me");
    const std::string info = read_file(trash / "info/old notes.md.trashinfo");
    EXPECT_NE(info.find("[Trash Info]"), std::string::npos) << info;
    // The trash information stores the original path in percent-encoded form, so the space in the
    // name becomes %20.
    EXPECT_NE(info.find("Path=" + root_.string() + "/old%20notes.md"), std::string::npos) << info;
    EXPECT_EQ(paths(), std::vector<std::string>{(root_ / "other.md").string()});

    // A folder goes whole; only the row keyed by its own path goes with it.
    write_file(root_ / "box/in.md", "inside");
    add_row("doc_3", root_ / "box");
    add_row("doc_4", root_ / "box/in.md");
    const auto folder = invoke("move_to_trash", {{"path", (root_ / "box").string()}}, {});
    ASSERT_EQ(folder.exit_code, 0) << folder.out;
    EXPECT_EQ(read_file(trash / "files/box/in.md"), "inside");
    EXPECT_TRUE(present(trash / "info/box.trashinfo"));
    // Listed in id order: doc_2 comes before doc_4. The row of the file inside the box still has
    // its old path.
    EXPECT_EQ(paths(), (std::vector<std::string>{(root_ / "other.md").string(),
                                                 (root_ / "box/in.md").string()}));
}

TEST_F(WorkspaceFilesProgram, AFailedTrashLeavesTheFileAndItsRow) {
    write_file(root_ / "a.md", "a");
    add_row("doc_1", root_ / "a.md");
    // A file where the trash folder belongs: the trash cannot be made.
    write_file(home_ / ".local/share/Trash", "not a folder");
    const auto r = invoke("move_to_trash", {{"path", (root_ / "a.md").string()}}, {});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    // The reason for the failure has to reach the caller on standard output along with the exit
    // code.
    EXPECT_FALSE(r.out.empty());
    EXPECT_EQ(read_file(root_ / "a.md"), "a");
    EXPECT_EQ(paths(), std::vector<std::string>{(root_ / "a.md").string()});
}

TEST_F(WorkspaceFilesProgram, RevealAsksTheFileManagerToShowTheFile) {
    tavvel_test::PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    tavvel_test::FakeFileManager manager(bus.address(), true);
    ASSERT_TRUE(manager.ready());
    write_file(root_ / "my note.md", "x");
    // The program runs in its own process and learns of the private bus only through this
    // variable.
    const auto r = invoke("reveal_in_finder", {{"path", (root_ / "my note.md").string()}},
                          {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // One call with one address is expected. The file's path is sent as a file URL, so the space
    // is encoded as %20.
    EXPECT_EQ(
        manager.calls(),
        (std::vector<std::vector<std::string>>{{"file://" + root_.string() + "/my%20note.md"}}));
}

TEST(Reveal, WithoutAFileManagerTheFolderIsOpened) {
    tavvel_test::TempDir tmp{"tavvel-reveal"};
    const fs::path file = fs::canonical(tmp.path()) / "a.md";
    write_file(file, "x");
    tavvel_test::PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    std::vector<fs::path> opened;
    wf::RevealOptions options;
    // The silent partners below never reply, so the attempt can end only by giving up. A short
    // limit keeps the test quick.
    options.bound = std::chrono::milliseconds(300);
    // Records the folder and opens nothing, so no window appears and the fallbacks can be counted.
    options.open_folder = [&](const fs::path& folder) -> Status {
        opened.push_back(folder);
        return ok();
    };
    // Nobody owns the name; then a file manager that takes the call and never answers.
    options.bus_address = bus.address();
    ASSERT_TRUE(wf::reveal_in_file_manager(file.string(), options));
    tavvel_test::FakeFileManager hung(bus.address(), false);
    ASSERT_TRUE(hung.ready());
    ASSERT_TRUE(wf::reveal_in_file_manager(file.string(), options));
    // The manager did receive the request, so this fallback comes from the missing reply and not
    // from a failed call.
    EXPECT_EQ(hung.calls().size(), 1u);
    // No bus at all.
    options.bus_address = "unix:path=" + (tmp.path() / "no-bus").string();
    ASSERT_TRUE(wf::reveal_in_file_manager(file.string(), options));
    // A socket that takes the connection and never says a word.
    const fs::path mute = tmp.path() / "mute";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed above and one byte is left out of the copy, so the name stays
    // terminated.
    std::strncpy(addr.sun_path, mute.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes connections for a listening socket before anyone accepts them.
    // Connecting therefore succeeds, and afterwards nothing is ever sent.
    ASSERT_EQ(::listen(listener, 4), 0);
    options.bus_address = "unix:path=" + mute.string();
    ASSERT_TRUE(wf::reveal_in_file_manager(file.string(), options));
    ::close(listener);
    // Four attempts, for no owner, a silent manager, no bus and a mute socket, and each one opened
    // the folder that holds the file.
    EXPECT_EQ(opened, (std::vector<fs::path>(4, file.parent_path())));
}

}  // namespace

namespace {

// Puts a link at `at` pointing to `to` in one step (a rename over the old link), so readers
// see the old link or the new one, never no name.
void swap_link(const fs::path& at, const fs::path& to) {
    // Made beside the final name, because a rename replaces the old entry in one step only within
    // a single file system.
    const fs::path staged = at.string() + ".swap";
    ::unlink(staged.c_str());
    if (::symlink(to.c_str(), staged.c_str()) == 0) ::rename(staged.c_str(), at.c_str());
}

// Every regular file below `folder`.
std::vector<fs::path> files_below(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    // With an error code the walk ends on trouble instead of throwing, so a folder that doesn't
    // exist gives an empty list. Links to folders are not entered.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file()) out.push_back(it->path());
    }
    return out;
}

}  // namespace

// A folder link that flips between a folder inside the root and one outside, and a file link
// that flips between a document and the program's private files, while saves, moves, reads
// and copies run through them: the check and the act are one, so nothing lands outside and
// nothing private comes back.
TEST_F(WorkspaceFiles, LinksFlippedDuringTheCommandsNeverLeadOutOrToPrivateFiles) {
    const fs::path user_config = base_ / "app/config/tavvel";
    const fs::path secrets = user_config / "secrets.db";
    write_file(secrets, "SECRET-KEYS");
    // Tells the guard which folder holds the private settings, so files in it are refused by their
    // place.
    guard_->set_user_config_folder(user_config);
    // Kept to compare at the end, since the flipped link offers the settings file to every command
    // that uses doc.md.
    const std::string settings = read_file(config_->config_path());
    fs::create_directories(root_ / "inner");
    write_file(root_ / "real.md", "the document");
    // The target is relative and is resolved from the folder of the link, so "inner" means
    // root/inner.
    fs::create_symlink("inner", root_ / "d");
    fs::create_symlink("real.md", root_ / "doc.md");

    constexpr int kOps = 200;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> flips{0};
    std::latch started(1);
    std::thread flipper([&] {
        started.count_down();
        // One link changes with i % 2 and the other with i % 3, so six flips in a row cover every
        // pairing. At i = 0 the folder link leads outside and the file link to the settings, at i
        // = 4 outside and to the document.
        for (uint64_t i = 0; !stop.load(); ++i) {
            swap_link(root_ / "d", i % 2 == 0 ? outside_ : fs::path("inner"));
            const fs::path file_targets[] = {config_->config_path(), "real.md", secrets};
            swap_link(root_ / "doc.md", file_targets[i % 3]);
            // Counted after both links have been replaced, so a new number means a finished round.
            flips.fetch_add(1);
        }
    });
    started.wait();
    // Each round waits (bounded) until the links moved since the last one, so the flipping
    // runs beside the commands whatever the machine's load.
    const auto moved_since = [&](uint64_t seen) {
        // The limit turns a stuck flipper into a failed check instead of a test that hangs.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (flips.load() == seen && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        return flips.load() != seen;
    };
    int ops_beside_flips = 0;
    int reads_ok = 0;
    // Whether a save, move or copy succeeds depends on where the links point at that moment, so
    // those results are dropped on purpose. What counts is where files ended up and what was read.
    for (int i = 0; i < kOps; ++i) {
        const uint64_t before = flips.load();
        ASSERT_TRUE(moved_since(before));
        const std::string n = std::to_string(i);
        // Read again after the wait, so the comparison at the end of the round sees only flips
        // that happened while the commands ran.
        const uint64_t at_start = flips.load();
        (void)call(
            "save_document_file",
            {{"filePath", (root_ / "d" / ("saved" + n + ".md")).string()}, {"content", "s"}});
        write_file(root_ / ("src" + n + ".md"), "m");
        (void)two_paths("move_file", root_ / ("src" + n + ".md"),
                        root_ / "d" / ("moved" + n + ".md"));
        const auto r = call("read_document_file", {{"filePath", (root_ / "doc.md").string()}});
        // A refusal is a correct answer while the link leads to a private file. A success is
        // correct only with the text of the document.
        if (r.ok) {
            ++reads_ok;
            EXPECT_EQ(r.value, "the document");
        }
        const auto raw = call("read_binary_file", {{"filePath", (root_ / "doc.md").string()}});
        // Binary content comes back in a separate field, which may be absent, so it is tested
        // before use.
        if (raw.ok && raw.raw) {
            EXPECT_EQ(std::string(raw.raw->begin(), raw.raw->end()), "the document");
        }
        (void)bring("copy_external_file", root_ / "doc.md", "copies");
        if (flips.load() != at_start) ++ops_beside_flips;
    }
    stop = true;
    // From here on the links stand still, and the folders can be examined without a race.
    flipper.join();
    // Without at least one overlap and one successful read, the other checks would hold even if
    // nothing had been tested.
    EXPECT_GT(ops_beside_flips, 0);
    EXPECT_GT(reads_ok, 0);
    // The streamed text is evaluated only when the check fails, so front() is not called on the
    // empty list of a passing run.
    EXPECT_TRUE(fs::is_empty(outside_)) << files_below(outside_).front();
    for (const auto& copy : files_below(root_ / "copies")) {
        EXPECT_EQ(read_file(copy), "the document") << copy;
    }
    EXPECT_EQ(read_file(secrets), "SECRET-KEYS");
    EXPECT_EQ(read_file(config_->config_path()), settings);
}

// A root itself moves only through the root commands: renamed or moved away, its files would
// sit outside every root.
TEST_F(WorkspaceFiles, ARootItselfIsNeverRenamedOrMovedByTheFileCommands) {
    write_file(root_ / "a.md", "a");
    EXPECT_EQ(error_of(two_paths("rename_file", root_, base_ / ".ssh")), kSaveAs);
    // The answer is the guard's and not the "into itself" message, so the right to move the source
    // is judged first.
    EXPECT_EQ(error_of(two_paths("move_folder", root_, root_ / "sub/ws")), kSaveAs);
    EXPECT_EQ(error_of(call("move_to_trash", {{"path", root_.string()}})), kSaveAs);
    EXPECT_FALSE(present(base_ / ".ssh"));
    EXPECT_EQ(read_file(root_ / "a.md"), "a");
}

// A root that holds the program's folders (a home folder does): the data folder, the
// configuration folder and the instance lock are never written, moved, renamed or trashed.
TEST_F(WorkspaceFiles, ARootHoldingTheProgramsFoldersKeepsThemUntouched) {
    constexpr const char* kPrivate =
        "This file belongs to Tavvel and can't be opened as a document.";
    const fs::path user_config = base_ / "app/config/tavvel";
    write_file(user_config / "secrets.db", "keys");
    write_file(config_->app_data() / ".instance.lock", "");
    guard_->set_user_config_folder(user_config);
    // Replaces the root by its parent folder, so the program's own folders now lie inside a
    // workspace and being in a root no longer explains a refusal.
    save_roots(*config_, {base_});
    const fs::path data = config_->app_data();
    write_file(root_ / "doc.md", "d");
    struct Case {
        std::string command;
        fs::path from, to;
    };
    // The list covers the private folders themselves, a parent that contains them ("app"), files
    // inside them, and targets that would put a new file there. The document used as a source is
    // an ordinary writable file, so in those cases it is the target that is refused.
    const Case cases[] = {
        {"move_folder", user_config, base_ / "moved-config"},
        {"move_folder", data, base_ / "moved-data"},
        {"move_folder", base_ / "app", base_ / "moved-app"},
        {"rename_file", user_config / "secrets.db", user_config / "s.db"},
        {"rename_file", data / ".instance.lock", data / "old.lock"},
        {"move_file", root_ / "doc.md", data / ".instance.lock.new"},
        {"move_file", root_ / "doc.md", user_config / "doc.md"},
        {"move_file", root_ / "doc.md", data / "doc.md"},
        {"move_file", data / "tavvel.db", base_ / "db.md"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(two_paths(c.command, c.from, c.to)), kPrivate) << c.command << c.from;
    }
    // The two names new.md don't exist yet: the folders are closed as a whole and not only for the
    // files already in them.
    for (const fs::path& target : {user_config / "secrets.db", data / ".instance.lock",
                                   data / "tavvel.db", data / "new.md", user_config / "new.md"}) {
        EXPECT_EQ(
            error_of(call("save_document_file", {{"filePath", target.string()}, {"content", "x"}})),
            kPrivate)
            << target;
        EXPECT_EQ(error_of(call("move_to_trash", {{"path", target.string()}})), kPrivate) << target;
    }
    // The copy commands take no root that holds the data folder at all.
    EXPECT_NE(
        error_of(bring("copy_external_file", root_ / "doc.md", "app/config/tavvel", base_.string()))
            .find("contains the app's own data folder"),
        std::string::npos);
    EXPECT_EQ(read_file(user_config / "secrets.db"), "keys");
    EXPECT_TRUE(present(data / "tavvel.db"));
    EXPECT_FALSE(present(data / "new.md"));
    EXPECT_FALSE(present(user_config / "doc.md"));
    EXPECT_TRUE(present(root_ / "doc.md"));
    // The rest of the root is as writable as before.
    EXPECT_TRUE(
        call("save_document_file", {{"filePath", (base_ / "notes.md").string()}, {"content", "n"}})
            .ok);
}

// A copy killed mid-way leaves its temporary file beside the target; the start-up sweep takes
// those whose process has ended and leaves every other name alone.
TEST_F(WorkspaceFiles, TheSweepRemovesCopyTemporariesOfEndedProcessesOnly) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit ends the child without running exit handlers or flushing buffers inherited from the
    // test process, which would otherwise print twice.
    if (child == 0) ::_exit(0);
    int status = 0;
    // Until it is waited for, an ended child still occupies its process number and can look alive.
    // After this call the number belongs to no process.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string ended = std::to_string(child);
    // The test's own number is certain to be in use while the sweep runs.
    const std::string alive = std::to_string(::getpid());
    fs::create_directories(root_ / "deep/er");
    // The name is made of ".tmp", six characters, the number of the process that made it and a
    // final ".tmp". One file lies two folders down, so the sweep has to go below the root.
    const fs::path gone[] = {root_ / (".tmpAb12Cd." + ended + ".tmp"),
                             root_ / "deep/er" / (".tmpZZZZZZ." + ended + ".tmp")};
    // Each name misses the pattern or the condition in one respect: a living process, no process
    // number, another ending, another beginning.
    const fs::path kept[] = {root_ / (".tmpAb12Cd." + alive + ".tmp"), root_ / ".tmpAb12Cd",
                             root_ / (".tmpAb12Cd." + ended + ".txt"),
                             root_ / ("notes." + ended + ".tmp")};
    for (const auto& p : gone) write_file(p, "partial");
    for (const auto& p : kept) write_file(p, "keep");
    // The sweep returns how many files it removed, here the two in gone.
    EXPECT_EQ(wf::sweep_copy_temporaries({root_}), 2u);
    for (const auto& p : gone) EXPECT_FALSE(present(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(present(p)) << p;
}
