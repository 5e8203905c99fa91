// Every command that takes a path, through the program's command table: a path holding a NUL
// is refused where the arguments are read, before anything is looked at or written. The
// system ends a path at its first NUL, so `a.md\0.copy` would otherwise act on `a.md`.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "engine/hub_client.hpp"
#include "filesystem/config.hpp"
#include "filesystem/user_config.hpp"
#include "filesystem/write_guard.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/database_support.hpp"
#include "support/document_rows.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib;
using database::Connection;
using database::Database;
using filesystem::TavvelConfig;
using filesystem::write_guard::WriteGuard;
using tavvel_test::read_file;
using tavvel_test::write_file;

using namespace std::string_literals;

// Sets up a small workspace on disk, an index database and a headless app around them, then sends
// the app one bad call after another and checks that nothing moved. SetUp must finish first,
// because the app is handed the same config, database and guard objects that the fixture keeps.
// The test takes one snapshot with everything(), invokes each case by command name, and compares
// the refusal text and a fresh snapshot after each call. A new command that takes a path needs its
// own row in the test's list, since nothing derives that list from the command table.
class PathArguments : public ::testing::Test {
  protected:
    void SetUp() override {
        log::set_quiet(true);
        // Canonical, so the paths built from it hold no symlink even where the temporary folder is
        // reached through one.
        base_ = fs::canonical(tmp_.path());
        root_ = base_ / "ws";
        // The id in the front matter is the one seeded into the database below, so file and row
        // describe the same document.
        write_file(root_ / "a.md", "---\nid: doc_a\n---\n# A\n\nBody.\n");
        write_file(root_ / "sub/s.md", "# S\n");
        // Lies beside the root, not in it: the source for the two commands that bring an external
        // file into the workspace.
        write_file(base_ / "outside/o.md", "# O\n");
        const auto folders = shell::Folders::under(base_ / "app");
        config_ = std::make_shared<TavvelConfig>(folders.app_data);
        // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no case runs against a
        // half-built fixture.
        ASSERT_TRUE(config_->ensure_app_data());
        filesystem::UserConfig user;
        user.workspaces.roots.push_back({root_.string(), true});
        ASSERT_TRUE(config_->save_user_config(user));
        db_ = tavvel_test::db::open_database(config_->db_path());
        ASSERT_TRUE(db_);
        tavvel_test::rows::seed_row(
            *db_, {"doc_a", (root_ / "a.md").string(), "a.md", "h", "2024-01-01", "A"});
        guard_ = std::make_shared<WriteGuard>();
        // The whole workspace is writable and the folder counts as dropped, so a command that
        // read the path as far as its NUL would get on with its work.
        guard_->allow_dir(root_);
        // Both folders are noted, since copy_external_file and move_external_file take their
        // source from outside the root.
        guard_->note_drop({root_, base_ / "outside"});
        app_ = std::make_unique<shell::HeadlessApp>(folders, tavvel_test::program_dispatch());
        // The app shares this object with the fixture, so the row counts in everything() are read
        // through the database the commands were given.
        app_->app().manage<Database>(db_);
        app_->app().manage<TavvelConfig>(config_);
        app_->app().manage<WriteGuard>(guard_);
        // Nothing reaches a real hub: a closed port on this machine.
        app_->app().manage<engine::hf_search::HubSettings>(
            std::make_shared<engine::hf_search::HubSettings>(
                engine::hf_search::HubSettings{"https://127.0.0.1:9", ""}));
    }

    // Every folder and file below the base with its content, the database's own files aside,
    // and the rows of the tables a path command could change.
    std::map<std::string, std::string> everything() const {
        // A sorted map, so two snapshots compare equal whatever order the directory iterator
        // returns its entries in.
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(base_)) {
            const std::string name = e.path().filename().string();
            // A prefix match, so files whose names merely begin with the database's name are left
            // out too. Changes in the database are looked for through the row counts below
            // instead.
            if (name.starts_with("tavvel.db")) continue;
            // A folder gets a fixed text, so that a newly made empty folder still adds a key and
            // shows up in the comparison.
            out[e.path().string()] = e.is_regular_file() ? read_file(e.path()) : "(folder)";
        }
        // The counts catch rows that a command adds or removes.
        for (const char* table : {"document_index", "draft_snapshots", "indexing_queue"}) {
            auto rows = db_->with_conn([&](const Connection& c) {
                return c.query_value<int64_t>("SELECT COUNT(*) FROM "s + table);
            });
            // A failed query stores its error text under the same key, so a table that stops being
            // readable after the first snapshot shows up as a difference.
            out["rows of "s + table] = rows ? std::to_string(*rows) : rows.error().message();
        }
        return out;
    }

    // Declared first and so destroyed last: the app and the database are released before the
    // folder that holds their files goes away.
    tavvel_test::TempDir tmp_{"tavvel-nul"};
    fs::path base_, root_;
    std::shared_ptr<TavvelConfig> config_;
    std::shared_ptr<Database> db_;
    std::shared_ptr<WriteGuard> guard_;
    std::unique_ptr<shell::HeadlessApp> app_;
};

TEST_F(PathArguments, EveryPathTakingCommandRefusesANulAndChangesNothing) {
    // The s suffix keeps the bytes after the NUL. Appended as a plain C string, the literal would
    // count as empty and the path would be the ordinary a.md. Cut at its NUL, this value names a
    // file that exists.
    const std::string file = (root_ / "a.md").string() + "\0.copy"s;
    // Cut at its NUL this is the root itself, a folder that exists and is writable.
    const std::string folder = root_.string() + "\0/sub"s;
    const std::string root = root_.string();
    const std::string outside = (base_ / "outside/o.md").string() + "\0x"s;
    // Complete on its own; each draft_snapshot_upsert case spoils one field of it, so the refusal
    // can only come from that field.
    const Json draft = {{"virtualPath", "virtual://d"},
                        {"title", "D"},
                        {"frontmatter", ""},
                        {"extension", "md"},
                        {"targetFolder", root},
                        {"content", "draft"}};
    // Takes the object by value and returns the changed copy, leaving draft as it was for the next
    // case.
    auto with = [](Json base, const std::string& key, const std::string& value) {
        base[key] = value;
        return base;
    };
    // For a nested value, key is the outer argument: a NUL in virtualPath inside input is reported
    // as `input`.
    struct Case {
        std::string command;
        std::string key;  // the argument named in the refusal
        Json args;
    };
    // One argument per row holds a NUL and the others do not, so the name in the refusal shows
    // which one was checked. In check_paths_are_directories the good root comes before the bad
    // folder, which shows that the check goes past the first element. A command may have several
    // rows, as pick_save_path does for its name and its folder.
    const std::vector<Case> cases = {
        {"read_document_file", "filePath", {{"filePath", file}}},
        {"save_document_file", "filePath", {{"filePath", file}, {"content", "overwritten"}}},
        {"read_binary_file", "filePath", {{"filePath", file}}},
        {"save_binary_file", "filePath", {{"filePath", file}, {"contents", {120, 121}}}},
        {"file_exists", "filePath", {{"filePath", file}}},
        {"get_file_info", "path", {{"path", file}}},
        {"check_paths_are_directories", "paths", {{"paths", {root, folder}}}},
        {"peek_or_generate_document_id", "filePath", {{"filePath", file}}},
        {"commit_document_id", "filePath", {{"filePath", file}, {"candidateId", "doc_new"}}},
        {"get_document_id", "filePath", {{"filePath", file}}},
        {"index_file", "filePath", {{"filePath", file}, {"mintIfMissing", true}}},
        {"get_document_by_path", "filePath", {{"filePath", file}}},
        {"copy_external_file",
         "sourcePath",
         {{"sourcePath", outside}, {"targetRoot", root}, {"targetFolder", ""}}},
        {"move_external_file",
         "targetFolder",
         {{"sourcePath", (base_ / "outside/o.md").string()},
          {"targetRoot", root},
          {"targetFolder", "sub\0x"s}}},
        {"scan_directories_for_root", "rootPath", {{"rootPath", folder}}},
        {"scan_files_for_root", "rootPath", {{"rootPath", folder}}},
        {"rename_file", "to", {{"from", (root_ / "a.md").string()}, {"to", file + ".b"}}},
        {"move_file", "from", {{"from", file}, {"to", (root_ / "sub/a.md").string()}}},
        {"move_folder", "from", {{"from", folder}, {"to", (root_ / "moved").string()}}},
        {"create_folder", "relativePath", {{"rootPath", root}, {"relativePath", "sub\0/new"s}}},
        {"move_to_trash", "path", {{"path", file}}},
        {"remove_from_index", "filePath", {{"filePath", file}}},
        {"add_workspace_root", "path", {{"path", folder}}},
        {"remove_workspace_root", "path", {{"path", folder}}},
        {"reorder_workspace_roots", "paths", {{"paths", {folder}}}},
        {"toggle_root_indexing", "path", {{"path", folder}}},
        {"notify_document_saved", "filePath", {{"filePath", file}}},
        {"draft_snapshot_upsert",
         "input",
         {{"input", with(draft, "virtualPath", "virtual://d\0x"s)}}},
        {"draft_snapshot_upsert", "input", {{"input", with(draft, "targetFolder", folder)}}},
        {"draft_snapshot_delete", "virtualPath", {{"virtualPath", "virtual://d\0x"s}}},
        {"draft_snapshot_mark_closed", "virtualPath", {{"virtualPath", "virtual://d\0x"s}}},
        {"get_document_details", "path", {{"path", file}}},
        {"update_document_details", "path", {{"path", file}, {"updates", {{"title", "New"}}}}},
        {"parse_document_file", "filePath", {{"filePath", file}}},
        {"create_document",
         "input",
         {{"input", {{"title", "New"}, {"content", "text"}, {"rootPath", folder}}}}},
        {"commit_import_assets", "mdPath", {{"importId", "imp_1"}, {"mdPath", file}}},
        {"convert_to_html_preview", "path", {{"path", file}}},
        {"get_document_outline", "path", {{"path", file}}},
        {"get_document_section", "path", {{"path", file}, {"section", "a"}}},
        {"search_chunks", "folder", {{"query", "body"}, {"folder", folder}}},
        {"pick_open_path", "defaultDir", {{"kind", "document"}, {"defaultDir", folder}}},
        {"pick_save_path", "defaultName", {{"kind", "document"}, {"defaultName", "a.md\0x"s}}},
        {"pick_save_path", "defaultDir", {{"kind", "document"}, {"defaultDir", folder}}},
        {"pick_output_folder", "defaultDir", {{"defaultDir", folder}}},
        {"download_hf_model", "file", {{"repo", "owner/repo"}, {"file", "m.gguf\0.x"s}}},
        {"hf_preview_file", "file", {{"repo", "owner/repo"}, {"file", "m.gguf\0.x"s}}},
    };
    // Taken once and used for every case, so a change made by one command also fails the cases
    // after it; the first failure names the culprit.
    const auto before = everything();
    for (const auto& c : cases) {
        // Tells a misspelt or removed command apart from one that refuses its arguments.
        ASSERT_NE(tavvel_test::program_table().find(c.command), nullptr) << c.command;
        const auto r = app_->invoke(c.command, c.args);
        // Has to stop here, because a successful value need not be a string and the get below
        // would then throw.
        ASSERT_FALSE(r.ok) << c.command << " " << c.key << ": " << r.value.dump();
        // The whole text is compared. For get_file_info it reads: invalid args `path` for command
        // `get_file_info`: a path cannot contain a NUL character.
        EXPECT_EQ(r.value.get<std::string>(), "invalid args `" + c.key + "` for command `" +
                                                  c.command +
                                                  "`: a path cannot contain a NUL character")
            << c.command;
        EXPECT_EQ(everything(), before) << c.command << " " << c.key;
    }
    // No dialog was shown either.
    EXPECT_TRUE(app_->dialogs().requests().empty());
}

}  // namespace
