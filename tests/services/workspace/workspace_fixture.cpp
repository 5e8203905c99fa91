/*
 * Builds a fresh workspace for a test and gives it helpers to change that workspace and read it
 * back. SetUp must succeed first: it fills the paths, configuration, guard and database that the
 * other methods use without checking. Files go to disk through put, and rows go in through the
 * open database. Reading a row back goes through the sqlite3 shell on the database file, so a test
 * sees what was committed, while count and exec use the connection under test.
 */
#include "workspace_fixture.hpp"

#include "filesystem/user_config.hpp"
#include "support/document_rows.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace tavvel_test::workspace {

using namespace tavvel_lib;
using database::Connection;

void WorkspaceTest::SetUp() {
    log::set_quiet(true);
    // Tests compare paths as text, and a temporary folder reached through a link would otherwise
    // not match resolved paths.
    base_ = fs::canonical(tmp_.path());
    root_ = base_ / "ws";
    fs::create_directories(root_);
    config_.emplace(base_ / "data");
    ASSERT_TRUE(config_->ensure_app_data());
    filesystem::UserConfig user;
    user.workspaces.roots.push_back({root_.string(), true});
    ASSERT_TRUE(config_->save_user_config(user));
    guard_ = std::make_shared<filesystem::write_guard::WriteGuard>();
    db_file_ = base_ / "data" / "tavvel.db";
    db_ = tavvel_test::db::open_database(db_file_);
    ASSERT_TRUE(db_);
}

fs::path WorkspaceTest::put(const std::string& rel, const std::string& content) const {
    const fs::path p = root_ / rel;
    write_file(p, content);
    return p;
}

Json WorkspaceTest::rows(const std::string& sql) const {
    return tavvel_test::db::sqlite_cli_json(db_file_, sql);
}

Json WorkspaceTest::row(const std::string& id) const {
    const Json all = rows("SELECT * FROM document_index WHERE id = '" + id + "'");
    return all.empty() ? Json(nullptr) : all[0];
}

int64_t WorkspaceTest::count(const std::string& sql) const {
    auto r = db_->with_conn([&](const Connection& c) { return c.query_value<int64_t>(sql); });
    EXPECT_TRUE(r) << r.error().message();
    // -1 cannot equal a real row count, so a failed query fails the caller's comparison too.
    return r ? *r : -1;
}

void WorkspaceTest::exec(const std::string& sql) const {
    auto r = db_->with_conn([&](const Connection& c) { return c.execute_batch(sql); });
    // A fatal assertion in a helper leaves just the helper; the calling test goes on.
    ASSERT_TRUE(r) << r.error().message();
}

void WorkspaceTest::index_row(const std::string& id, const fs::path& path) const {
    tavvel_test::rows::seed_row(
        *db_,
        {id, path.string(), "n", "old-hash", "2024-01-01", "Old", {{"index_status", "indexed"}}});
}

// The message id and the virtual path are built from the document id, so two documents can have
// children in one test.
void WorkspaceTest::add_children(const std::string& id) const {
    exec(
        "INSERT INTO chunks (document_id, file_path, chunk_index, content, content_hash, "
        "start_offset, end_offset) VALUES ('" +
        id +
        "', 'p', 0, 'x', 'h', 0, 1);"
        "INSERT INTO indexing_queue (document_id, operation) VALUES ('" +
        id +
        "', 'chunk');"
        "INSERT INTO chat_messages (id, document_id, role, content) VALUES ('m-" +
        id + "', '" + id +
        "', 'user', 'hi');"
        "INSERT INTO draft_snapshots (virtual_path, title, frontmatter, extension, "
        "target_folder, document_id, content) VALUES ('virtual://" +
        id +
        "', 't', '', 'md', "
        "'/', '" +
        id +
        "', '');"
        "INSERT INTO request_cost_log (document_id, provider, model) VALUES ('" +
        id + "', 'local', 'm');");
}

std::optional<std::string> WorkspaceTest::disk_id(const fs::path& path) const {
    return filesystem::frontmatter::read_frontmatter_id(path);
}

}  // namespace tavvel_test::workspace
