// Path helpers, the extension list and the short content hash.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "convert/formats.hpp"
#include "filesystem/markdown.hpp"
#include "filesystem/paths.hpp"
#include "filesystem/supported_extensions.hpp"

namespace {
namespace fs = std::filesystem;
using namespace tavvel_lib::filesystem;
using paths::FileNameParts;

// Checks the rules that read paths and names as text, with tables of inputs and expected results;
// no test here creates a file. The root that owns a path is the longest one containing it, and the
// category is the folder text below that root. Further tables cover labels, comparison, name
// splitting, playbook names and the pattern for finding a folder's contents in SQL. The last two
// tests fix the extension list and the short content hash.
TEST(PathsTest, OwningRootPicksLongestContainingRoot) {
    struct Case {
        std::string path;
        std::vector<fs::path> roots;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"/w/a/b/x.md", {"/w", "/w/a", "/w/a/b"}, "/w/a/b"},
        {"/w/a/b/x.md", {"/w/a/b", "/w/a", "/w"}, "/w/a/b"},
        {"/w/ab/x.md", {"/w/a", "/w/ab"}, "/w/ab"},
        {"/w/abc.md", {"/w/a"}, std::nullopt},  // textual prefix only
        {"/w/x.md", {}, std::nullopt},
        {"/v/x.md", {"/w"}, std::nullopt},
        {"/w", {"/w"}, "/w"},                   // a root contains itself
        {"/w/x.md", {"/w/", "/w"}, "/w/"},      // same components, longer text wins
        {"/w/x.md", {"/w//", "/w/."}, "/w/."},  // equally long: the later one
        {"/w/a/x.md", {"/w/./a"}, "/w/./a"},    // "." is not a component
    };
    for (const auto& c : cases) {
        auto got = paths::owning_root(c.path, c.roots);
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << c.path;
            // The text is compared because fs::path treats "/w//" and "/w/" as equal, while the
            // root has to come back exactly as it was given.
            EXPECT_EQ(got->native(), *c.expected) << c.path;
        } else {
            // The streamed part runs only when the check fails, and then there is a value to read.
            EXPECT_FALSE(got.has_value()) << c.path << " -> " << got->native();
        }
    }
}

TEST(PathsTest, CategoryIsTheFolderBelowTheOwningRoot) {
    struct Case {
        std::string path;
        std::vector<fs::path> roots;
        std::optional<std::string> expected;
    };
    // An empty category means that the file lies directly in its root; no category means that no
    // root owns it or that the path is the root itself. With both "/w" and "/w/clients" given, the
    // longer root wins and the category is "acme", not "clients/acme".
    const std::vector<Case> cases = {
        {"/w/x.md", {"/w"}, ""},           {"/w", {"/w"}, std::nullopt},
        {"/w/a/b/x.md", {"/w"}, "a/b"},    {"/w/clients/acme/nda.md", {"/w", "/w/clients"}, "acme"},
        {"/v/x.md", {"/w"}, std::nullopt}, {"/w/x.md", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paths::category_from_path(c.path, c.roots), c.expected) << c.path;
    }
}

// Both give the last part of the path and ignore a trailing slash, but they fall back differently.
// Without a usable name the label is "Untitled" and the display name is the whole path. For
// invalid UTF-8 the label gives up, while the display name puts U+FFFD in place of the bad byte.
TEST(PathsTest, LabelsAndDisplayNames) {
    struct Case {
        std::string path;
        std::string label;
        std::string display;
    };
    const std::vector<Case> cases = {
        {"/w/notes.md", "notes.md", "notes.md"},
        {"/", "Untitled", "/"},
        {"/w/..", "Untitled", "/w/.."},
        {"/w/docs/", "docs", "docs"},
        {std::string("/w/bad\xFF.md"), "Untitled", "bad\xEF\xBF\xBD.md"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paths::file_label(c.path), c.label) << c.path;
        EXPECT_EQ(paths::display_name(c.path), c.display) << c.path;
    }
}

TEST(PathsTest, NormAndEqualityAreByteExact) {
    // C3 opens a two-byte character, but 28 is a plain "(" and cannot continue it. Only the first
    // byte is replaced and the bracket survives.
    EXPECT_EQ(paths::norm(std::string("/a/\xC3\x28.md")), "/a/\xEF\xBF\xBD(.md");
    EXPECT_NE(paths::norm("/a/b/"), paths::norm("/a/b"));
    struct Case {
        std::string a, b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"/a/b", "/a/b", true},
        {"/a/b", "/a/b/", false},
        {"/a/B", "/a/b", false},
        {"/a/./b", "/a/b", false},
        // Both invalid bytes become U+FFFD: the same comparison text.
        {std::string("/a/\xFF"), std::string("/a/\xFE"), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(paths::paths_equal(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(PathsTest, SplitFileName) {
    struct Case {
        std::string name;
        FileNameParts expected;
    };
    // The split is at the last dot, except that ".playbook.md" stays whole when something stands
    // before it. A leading dot starts no extension. "README" has no extension and "notes." has an
    // empty one, so the two forms stay distinct. Letter case is kept as written.
    const std::vector<Case> cases = {
        {"archive.tar.gz", {"archive.tar", "gz"}},
        {"x.playbook.md", {"x", "playbook.md"}},
        {"NDA.Playbook.MD", {"NDA", "Playbook.MD"}},
        {".playbook.md", {".playbook", "md"}},  // exactly 12 bytes: the ordinary rule
        {"README", {"README", std::nullopt}},
        {".gitignore", {".gitignore", std::nullopt}},
        {"notes.", {"notes", ""}},
        {"notes.md", {"notes", "md"}},
        {"a.playbook.mdx", {"a.playbook", "mdx"}},
    };
    for (const auto& c : cases) EXPECT_EQ(paths::split_file_name(c.name), c.expected) << c.name;
}

TEST(PathsTest, PlaybookPathsAreKnownByTheirLastSegment) {
    struct Case {
        std::string path;
        bool playbook;
    };
    // The suffix must end the last segment, in any letter case, with at least one character before
    // it. A trailing slash leaves the last segment empty, and a folder with such a name does not
    // make the files in it playbooks.
    const std::vector<Case> cases = {
        {"/w/Contract.PLAYBOOK.md", true},
        {"C:\\w\\x.playbook.md", true},
        {"x.playbook.md", true},
        {"/w/\xc5\xbc.playbook.md", true},
        {"/w/.playbook.md", false},  // no character before the suffix
        {"/w/x.playbook.md/", false},
        {"/w/x.playbook.md.bak", false},
        {"/w.playbook.md/notes.md", false},
        {"/w/x.playbook.mdx", false},
        {"/w/xplaybook.md", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(paths::is_playbook_path(c.path), c.playbook) << c.path;
}

// The folder and the pattern are separate because "/w/docs/%" matches what is below the folder but
// not the folder itself. The slash before the wildcard keeps "/w/docs2" out.
TEST(PathsTest, SqlPathPrefixEscapesWildcards) {
    struct Case {
        std::string folder, trimmed, pattern;
    };
    // "_" and "%" are wildcards in LIKE, so "a_b" unescaped would also match "axb". In
    // "/w/100\%/%" the first percent sign is literal and the last is the wildcard; this holds only
    // where backslash is the escape character. The root gives "/%" and not "//%".
    const std::vector<Case> cases = {
        {"/w/docs/", "/w/docs", "/w/docs/%"},
        {"/w/docs", "/w/docs", "/w/docs/%"},
        {"/a/b//", "/a/b", "/a/b/%"},
        {"/", "/", "/%"},
        {"//", "", "/%"},
        {"", "", "/%"},
        {"a_b", "a_b", "a\\_b/%"},
        {"/w/100%", "/w/100%", "/w/100\\%/%"},
        {"/w/back\\slash", "/w/back\\slash", "/w/back\\\\slash/%"},
        {"/w/zażółć", "/w/zażółć", "/w/zażółć/%"},
    };
    for (const auto& c : cases) {
        auto got = paths::sql_path_prefix(c.folder);
        EXPECT_EQ(got.folder, c.trimmed) << c.folder;
        EXPECT_EQ(got.pattern, c.pattern) << c.folder;
    }
}

TEST(SupportedExtensionsTest, GroupsAndSortedUnion) {
    const auto e = supported_extensions::SupportedExtensions::canonical(
        tavvel_lib::convert::formats::extensions());
    EXPECT_EQ(e.prose, (std::vector<std::string>{"md", "markdown", "txt"}));
    EXPECT_EQ(e.import,
              (std::vector<std::string>{"pdf", "docx", "doc", "html", "htm", "rtf", "odt"}));
    EXPECT_EQ(e.data.size(), 6u);
    EXPECT_EQ(e.code.size(), 28u);
    // 3 prose, 7 import, 6 data and 28 code extensions make 44, so no extension is lost or shared
    // between groups.
    ASSERT_EQ(e.all.size(), 44u);
    EXPECT_EQ(std::vector<std::string>(e.all.begin(), e.all.begin() + 6),
              (std::vector<std::string>{"bash", "c", "cjs", "cpp", "css", "csv"}));
    EXPECT_EQ(std::vector<std::string>(e.all.end() - 3, e.all.end()),
              (std::vector<std::string>{"yaml", "yml", "zsh"}));
    EXPECT_TRUE(std::is_sorted(e.all.begin(), e.all.end()));
    // adjacent_find sees only neighbouring duplicates, which is enough because the list was just
    // shown to be sorted.
    EXPECT_EQ(std::adjacent_find(e.all.begin(), e.all.end()), e.all.end());

    tavvel_lib::Json j = e;
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // The keys must come out in the order they were put in; a JSON type that sorts its keys would
    // start with "all".
    EXPECT_EQ(keys, (std::vector<std::string>{"prose", "import", "data", "code", "all"}));
}

// Sixteen hex digits are the first 8 of the 32 bytes of the digest. The text is hashed byte for
// byte, so saving a file with other line endings changes its hash.
TEST(ContentHashTest, FirstSixteenHexDigitsOfSha256) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "e3b0c44298fc1c14"},
        {"abc", "ba7816bf8f01cfea"},
        {"abc\r\n", "552bab6864c7a7b6"},  // line endings are not normalised
    };
    for (const auto& [text, hash] : cases) EXPECT_EQ(markdown::content_hash(text), hash);
}

}  // namespace
