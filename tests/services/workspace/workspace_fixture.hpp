#pragma once
// A workspace root on disk with its database, configuration and write guard, for the tests
// of the scanner, the identity rules and the file-first commands.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "database/database.hpp"
#include "filesystem/config.hpp"
#include "filesystem/frontmatter.hpp"
#include "filesystem/write_guard.hpp"
#include "support/database_support.hpp"
#include "util/json.hpp"

namespace tavvel_test::workspace {

namespace fs = std::filesystem;

class WorkspaceTest : public ::testing::Test {
  protected:
    void SetUp() override;

    // Writes a file under the root (folders made) and gives its path.
    fs::path put(const std::string& rel, const std::string& content) const;
    // One row of `document_index` for the id, read by the sqlite3 shell; null when none.
    tavvel_lib::Json row(const std::string& id) const;
    // Every row of a query, read by the sqlite3 shell.
    tavvel_lib::Json rows(const std::string& sql) const;
    int64_t count(const std::string& sql) const;
    void exec(const std::string& sql) const;
    // An index row made by hand, as an earlier run would have left it.
    void index_row(const std::string& id, const fs::path& path) const;
    // One row in each of the five tables that follow a document id.
    void add_children(const std::string& id) const;
    std::optional<std::string> disk_id(const fs::path& path) const;
    tavvel_lib::filesystem::frontmatter::WriteScope scope() const { return {*guard_, *config_}; }

    tavvel_test::TempDir tmp_{"tavvel-ws"};
    fs::path base_;  // canonical form of the temporary folder
    fs::path root_;  // the workspace root
    fs::path db_file_;
    std::shared_ptr<tavvel_lib::database::Database> db_;
    std::optional<tavvel_lib::filesystem::TavvelConfig> config_;
    std::shared_ptr<tavvel_lib::filesystem::write_guard::WriteGuard> guard_;
};

}  // namespace tavvel_test::workspace
