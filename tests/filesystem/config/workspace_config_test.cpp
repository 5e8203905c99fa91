// Stored workspace roots becoming folders: tilde expansion, resolution, validation of a
// new root and the resolved list.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "filesystem/lossy_text.hpp"
#include "filesystem/workspace_config.hpp"
#include "fixture.hpp"

namespace {

using namespace tavvel_lib::filesystem;
using namespace tavvel_test;
namespace fs = std::filesystem;

// Points HOME at a folder for one test.
class HomeOverride {
  public:
    // The old value is copied into a string before setenv runs, because the pointer getenv returns
    // may stop being valid once the environment changes. The last argument, 1, lets setenv replace
    // a HOME that is already set.
    explicit HomeOverride(const fs::path& home) {
        if (const char* old = std::getenv("HOME")) old_ = old;
        ::setenv("HOME", home.c_str(), 1);
    }
    // Runs also when a failed ASSERT leaves the test body early, so the override does not leak
    // into the next test of the same process.
    ~HomeOverride() {
        // A HOME that was unset goes back to being unset, which is not the same as being set to an
        // empty string.
        if (old_) {
            ::setenv("HOME", old_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

  private:
    // Holds nothing when HOME was not set at construction.
    std::optional<std::string> old_;
};

class WorkspaceRoots : public ConfigDirTest {};

TEST_F(WorkspaceRoots, ExpandTilde) {
    HomeOverride home("/home/u");
    // A lone tilde leaves an empty remainder, and joining that to the home folder gives the
    // trailing slash. In "~name/x" the name is not looked up as a user: it becomes a folder under
    // HOME. A tilde that is not the first character is left alone, and so is text without one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"~", "/home/u/"},
        {"~/Documents", "/home/u/Documents"},
        {"~/~/x", "/home/u/x"},
        {"~~x", "/home/u/x"},
        {"~~/x", "/x"},  // the rest is absolute and replaces the home folder
        {"~name/x", "/home/u/name/x"},
        {"/abs/~", "/abs/~"},
        {"rel/path", "rel/path"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(WorkspaceConfig::expand_tilde(text).string(), expected) << text;
    }
}

TEST_F(WorkspaceRoots, ResolvePath) {
    const fs::path docs = folder("home/docs");
    // HOME becomes the parent of docs so that "~/docs" names a folder on disk. Resolution needs
    // that, while expand_tilde works on text alone.
    HomeOverride home(docs.parent_path());
    fs::create_symlink(docs, root_ / "link");

    EXPECT_EQ(*WorkspaceConfig::resolve_path("~/docs"), docs);
    EXPECT_EQ(*WorkspaceConfig::resolve_path((root_ / "link").string()), docs);
    EXPECT_EQ(*WorkspaceConfig::resolve_path((docs / ".." / "docs").string()), docs);

    const std::string missing = (root_ / "nope").string();
    auto r = WorkspaceConfig::resolve_path(missing);
    ASSERT_FALSE(r);
    // The message quotes the path it was given and ends with the system's own error text.
    EXPECT_EQ(r.error().message(),
              "Failed to resolve path '" + missing + "': No such file or directory");
    // Empty text is an error here, though expand_tilde hands it back unchanged.
    EXPECT_FALSE(WorkspaceConfig::resolve_path(""));
}

TEST_F(WorkspaceRoots, ValidateNewRoot) {
    const fs::path w = folder("w");
    const fs::path a = folder("w/a");
    const fs::path other = folder("other");
    write_file(root_ / "folders" / "file.txt", "x");
    // In canonical form the expected message is the same whether it quotes the path as typed or as
    // resolved. The missing path stays as built, since fs::canonical throws when its target does
    // not exist.
    const std::string file = fs::canonical(root_ / "folders" / "file.txt").string();
    const std::string missing = (root_ / "missing").string();

    struct Case {
        std::vector<std::string> configured;
        std::string candidate;
        std::string error;  // empty: accepted
    };
    // A trailing slash does not hide a duplicate, and the message repeats the slash as typed.
    // Nesting is refused in both directions with the inner folder named first, so adding a under w
    // and adding w above a expect the same text.
    const std::vector<Case> cases = {
        {{}, w.string(), ""},
        {{}, missing, "Path does not exist: " + missing},
        {{}, file, "Path is not a directory: " + file},
        {{w.string()}, other.string(), ""},
        {{w.string()}, w.string() + "/", "Root already exists: " + w.string() + "/"},
        {{w.string()},
         a.string(),
         "Nested root: " + a.string() + " is inside existing root " + w.string()},
        {{a.string()},
         w.string(),
         "Nested root: " + a.string() + " is inside existing root " + w.string()},
        // The duplicate check runs over every root before any nesting check.
        {{a.string(), w.string()}, w.string(), "Root already exists: " + w.string()},
        // Roots that no longer resolve are skipped.
        {{missing}, other.string(), ""},
        // A sibling whose name extends the root's is not inside it.
        {{(root_ / "folders" / "w").string()}, folder("wx").string(), ""},
    };
    for (const auto& c : cases) {
        WorkspaceConfig config;
        // Roots are pushed straight into the list, without validation, so a folder that does not
        // exist can be configured too.
        for (const auto& p : c.configured) config.roots.push_back({p, false});
        auto v = config.validate_new_root(c.candidate);
        if (c.error.empty()) {
            ASSERT_TRUE(v) << c.candidate << ": " << v.error().message();
            EXPECT_EQ(*v, fs::canonical(c.candidate));
        } else {
            ASSERT_FALSE(v) << c.candidate;
            EXPECT_EQ(v.error().message(), c.error);
        }
    }
}

TEST_F(WorkspaceRoots, ResolveWorkspaceRootsSkipsVanishedFolders) {
    const fs::path one = folder("one");
    const fs::path three = folder("three");
    WorkspaceConfig config;
    config.roots = {
        {one.string(), true}, {(root_ / "two").string(), true}, {three.string(), false}};
    const ResolvedRoots r = resolve_workspace_roots(config);
    ASSERT_EQ(r.roots.size(), 2u);
    // Dropping the middle root keeps the order of the others, and each flag stays with its own
    // folder: the entry for three carries false, not the true of the vanished one.
    EXPECT_EQ(r.roots[0], std::make_pair(one, true));
    EXPECT_EQ(r.roots[1], std::make_pair(three, false));
    EXPECT_EQ(r.paths, (std::vector<fs::path>{one, three}));
}

TEST(LossyText, ReplacesIllFormedSequences) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"caf\xe9", "caf\xef\xbf\xbd"},
        {"\xe2\x82", "\xef\xbf\xbd"},  // truncated sequence: one replacement
        {"\xe0\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // overlong form
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(lossy_utf8(in), out);
        // Text counts as valid exactly when the lossy conversion leaves it unchanged, so one table
        // serves both functions.
        EXPECT_EQ(valid_utf8(in), in == out);
    }
    EXPECT_EQ(quote_path("/a \"b\"\\c\n"), R"("/a \"b\"\\c\n")");
}

}  // namespace
