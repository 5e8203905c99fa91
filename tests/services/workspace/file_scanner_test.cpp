// The folder walks: which files and folders each walk keeps, links and loops, the listing
// record and the fingerprint.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "services/workspace/file_scanner.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using tavvel_lib::services::file_scanner::FileInfo;
using tavvel_lib::services::file_scanner::FileScanner;
using tavvel_test::write_file;

class Scanner : public ::testing::Test {
  protected:
    void SetUp() override {
        tavvel_lib::log::set_quiet(true);
        root_ = fs::canonical(tmp_.path());
    }
    // Paths relative to the root, sorted.
    std::set<std::string> rel(const std::vector<FileInfo>& found) const {
        std::set<std::string> out;
        for (const auto& f : found) out.insert(fs::path(f.path).lexically_relative(root_).string());
        return out;
    }
    std::set<std::string> documents() const {
        auto found = FileScanner(root_).scan_documents();
        EXPECT_TRUE(found) << found.error().message();
        return found ? rel(*found) : std::set<std::string>{};
    }
    std::set<std::string> everything() const {
        std::vector<FileInfo> out;
        FileScanner(fs::path()).scan_dir(root_, out);
        return rel(out);
    }

    tavvel_test::TempDir tmp_{"tavvel-scan"};
    fs::path root_;
};

TEST_F(Scanner, EachWalkKeepsAndSkipsWhatItShould) {
    struct Case {
        const char* file;
        bool document;  // listed by scan_documents
        bool listed;    // listed by scan_dir
    };
    const Case cases[] = {
        {"Notes.MD", true, true},
        {"a.Markdown", true, true},
        {"plain.txt", true, true},
        {"a.mdx", false, true},
        {"README", false, true},
        {"a.md.bak", false, true},
        {".draft.md", false, false},
        {".config/settings.md", false, true},
        {".git/x.md", false, false},
        {"build/x.md", false, true},
        {"dist/x.md", false, true},
        {"target/x.md", false, true},
        {"node_modules/pkg/x.md", false, false},
        {"bundled/x.md", true, true},
        {"app/src-tauri/bundled/x.md", false, true},
        {"app/src-tauri/y.md", true, true},
        {"deep/er/still/z.md", true, true},
    };
    std::set<std::string> want_documents, want_listed;
    for (const auto& c : cases) {
        write_file(root_ / c.file, "x");
        if (c.document) want_documents.insert(c.file);
        if (c.listed) want_listed.insert(c.file);
    }
    EXPECT_EQ(documents(), want_documents);
    EXPECT_EQ(everything(), want_listed);
}

TEST_F(Scanner, FollowsLinksToFoldersAndEndsALoopAtOnce) {
    write_file(root_ / "real" / "r.md", "x");
    fs::create_directory_symlink(root_ / "real", root_ / "linked");
    fs::create_directory_symlink(root_, root_ / "real" / "back-to-root");
    fs::create_symlink(root_ / "missing.md", root_ / "broken.md");
    const auto found = documents();
    // The real folder and its link are one folder: walked once, by whichever comes first.
    EXPECT_EQ(found.size(), 1u);
    EXPECT_TRUE(found.count("real/r.md") || found.count("linked/r.md"));
    EXPECT_EQ(everything().size(), 1u);
}

TEST_F(Scanner, AMissingRootIsEmptyAndAnUnlistableFolderFailsOnlyTheDocumentWalk) {
    auto missing = FileScanner(root_ / "nowhere").scan_documents();
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());

    write_file(root_ / "ok.md", "x");
    fs::create_directories(root_ / "locked");
    write_file(root_ / "locked" / "hidden.md", "x");
    ::chmod((root_ / "locked").c_str(), 0);
    if (::geteuid() == 0) {
        ::chmod((root_ / "locked").c_str(), 0755);
        GTEST_SKIP() << "root lists every folder";
    }
    tavvel_lib::log::Capture log;
    EXPECT_FALSE(FileScanner(root_).scan_documents());
    EXPECT_EQ(everything(), std::set<std::string>{"ok.md"});
    EXPECT_TRUE(log.contains("Cannot read directory "));
    ::chmod((root_ / "locked").c_str(), 0755);
}

TEST_F(Scanner, SpecialFilesAreListedWithoutBeingOpened) {
    ASSERT_EQ(::mkfifo((root_ / "pipe.md").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", root_ / "zero.md");
    const auto found = documents();
    EXPECT_EQ(found, (std::set<std::string>{"pipe.md", "zero.md"}));
    // The fingerprint reads only regular files.
    EXPECT_FALSE(FileScanner::hash_file(root_ / "pipe.md"));
    EXPECT_FALSE(FileScanner::hash_file(root_ / "zero.md"));
}

TEST_F(Scanner, FingerprintAndListingRecord) {
    write_file(root_ / "empty.md", "");
    EXPECT_EQ(*FileScanner::hash_file(root_ / "empty.md"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    write_file(root_ / "abc.md", "abc");
    EXPECT_EQ(*FileScanner::hash_file(root_ / "abc.md"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // A whole second has no fraction; others the fewest of 3, 6 or 9 digits.
    struct Time {
        long nanos;
        const char* fraction;
    };
    const Time times[] = {{0, ""}, {500000000, ".500"}, {123456000, ".123456"}, {1, ".000000001"}};
    for (const auto& t : times) {
        const struct timespec ts[2] = {{1700000000, t.nanos}, {1700000000, t.nanos}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "abc.md").c_str(), ts, 0), 0);
        auto info = FileScanner::get_file_info(root_ / "abc.md");
        ASSERT_TRUE(info);
        EXPECT_EQ(info->modified_at, std::string("2023-11-14T22:13:20") + t.fraction + "+00:00");
        EXPECT_EQ(info->name, "abc.md");
        EXPECT_EQ(info->size, 3u);
        EXPECT_FALSE(info->is_indexed);
    }

    struct Name {
        fs::path path;
        std::string name;
    };
    fs::create_directories(root_ / "sub");
    const Name names[] = {{"/", "unknown"},
                          {root_ / "abc.md", "abc.md"},
                          {root_ / "sub/", "sub"},
                          {root_ / "sub/.", "sub"}};
    for (const auto& n : names) {
        auto info = FileScanner::get_file_info(n.path);
        ASSERT_TRUE(info) << n.path;
        EXPECT_EQ(info->name, n.name) << n.path;
        EXPECT_EQ(info->path, n.path.string());
    }
    auto gone = FileScanner::get_file_info(root_ / "gone.md");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "No such file or directory");
}

TEST_F(Scanner, NamesThatAreNotUtf8AreLeftOutOfEveryListing) {
    const std::string bad = "caf\xe9";  // Latin-1, not UTF-8
    write_file(root_ / (bad + ".md"), "x");
    write_file(root_ / bad / "inside.md", "x");
    write_file(root_ / "ok" / "fine.md", "x");
    const std::set<std::string> expected{"ok/fine.md"};
    EXPECT_EQ(documents(), expected);
    EXPECT_EQ(everything(), expected);
    std::vector<std::string> folders;
    tavvel_lib::services::file_scanner::scan_dirs_recursive(root_, root_, folders);
    EXPECT_EQ(folders, std::vector<std::string>{"ok"});
    // Whatever is listed names a file that exists.
    std::vector<FileInfo> all;
    FileScanner(root_).scan_dir(root_, all);
    for (const auto& f : all) EXPECT_TRUE(fs::exists(fs::path(f.path))) << f.path;
}

TEST_F(Scanner, ABoundedListingStopsAtItsLimitAndSaysSo) {
    for (int i = 0; i < 5; ++i)
        write_file(root_ / ("d" + std::to_string(i % 2)) / std::to_string(i), "");
    const struct {
        std::size_t limit;
        std::size_t listed;
        bool whole;
    } cases[] = {{10, 5, true}, {5, 5, true}, {4, 4, false}, {1, 1, false}, {0, 0, false}};
    for (const auto& c : cases) {
        std::vector<FileInfo> out;
        EXPECT_EQ(FileScanner(root_).scan_dir_bounded(root_, c.limit, out), c.whole) << c.limit;
        EXPECT_EQ(out.size(), c.listed) << c.limit;
    }
}

}  // namespace
