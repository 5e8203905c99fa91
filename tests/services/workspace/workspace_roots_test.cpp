// The root operations below the commands: the file count of a new root (what counts, where
// it stops), the forms of a path that name a root already configured, and the ids below a
// folder.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>

#include "filesystem/config.hpp"
#include "services/workspace/workspace_roots.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"
#include "workspace_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib;
using services::workspace_roots::add_root_inner;
using services::workspace_roots::count_regular_files;
using services::workspace_roots::document_ids_under;
using tavvel_test::write_file;

class WorkspaceRoots : public tavvel_test::workspace::WorkspaceTest {
  protected:
    void SetUp() override {
        WorkspaceTest::SetUp();
        log::set_quiet(true);
        if (const char* home = ::getenv("HOME")) old_home_ = home;
        ::setenv("HOME", base_.c_str(), 1);
    }
    void TearDown() override {
        if (old_home_) {
            ::setenv("HOME", old_home_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    std::optional<std::string> old_home_;
};

TEST_F(WorkspaceRoots, TheFileCountTakesRegularFilesOnlyAndStopsPastTheLimit) {
    const fs::path tree = base_ / "tree";
    for (int i = 0; i < 5; ++i) write_file(tree / ("a" + std::to_string(i)), "");
    write_file(tree / ".hidden", "");
    write_file(tree / "x" / "y" / "z" / "deep", "");
    write_file(tree / "more" / "inside", "");
    fs::create_symlink(tree / "a0", tree / "file-link");
    fs::create_directory_symlink(base_, tree / "loop-link");  // followed, it would loop
    ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0600), 0);
    const struct {
        std::size_t limit;
        std::size_t expected;
    } cases[] = {
        {100, 8},  // five, the hidden one and the two deeper ones
        {8, 8},    // exactly at the limit: the whole tree
        {7, 8},    // one past the limit: the walk stops there
        {3, 4},   {0, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(count_regular_files(tree, c.limit), c.expected) << c.limit;
    }
    EXPECT_EQ(count_regular_files(base_ / "missing", 10), 0u);
}

TEST_F(WorkspaceRoots, EveryFormOfAConfiguredRootIsTheSameRoot) {
    const fs::path w = base_ / "w";
    fs::create_directories(w / "a");
    fs::create_directory_symlink(w, base_ / "w-link");
    filesystem::UserConfig user;
    user.workspaces.roots = {{w.string(), false}};
    ASSERT_TRUE(config_->save_user_config(user));
    for (const std::string& form : {std::string("~/w"), std::string("~/w/"), std::string("~/~/w"),
                                    (base_ / "w-link").string(), w.string() + "/a/.."}) {
        auto r = add_root_inner(*config_, nullptr, form);
        ASSERT_FALSE(r) << form;
        EXPECT_EQ(r.error().message(), "Root already exists: " + form);
    }
    EXPECT_EQ(config_->load_user_config()->workspaces.roots.size(), 1u);
}

TEST_F(WorkspaceRoots, IdsUnderAFolderAreThoseStrictlyInsideIt) {
    const fs::path ws = base_ / "ws";
    const struct {
        const char* id;
        fs::path path;
    } rows[] = {
        {"doc_in0000001", ws / "a.md"},
        {"doc_in0000002", ws / "sub" / "b.md"},
        {"doc_self00001", ws},
        {"doc_sibling01", base_ / "wsx" / "c.md"},
        {"doc_upper0001", base_ / "WS" / "d.md"},
        {"doc_percent01", base_ / "w%" / "e.md"},
    };
    for (const auto& r : rows) index_row(r.id, r.path);
    for (const std::string& folder : {ws.string(), ws.string() + "/", ws.string() + "//"}) {
        auto ids = document_ids_under(*db_, folder);
        ASSERT_TRUE(ids) << ids.error().message();
        std::sort(ids->begin(), ids->end());
        EXPECT_EQ(*ids, (std::vector<std::string>{"doc_in0000001", "doc_in0000002"})) << folder;
    }
    auto wild = document_ids_under(*db_, (base_ / "w%").string());
    ASSERT_TRUE(wild);
    EXPECT_EQ(*wild, (std::vector<std::string>{"doc_percent01"}));
}

}  // namespace
