// Reading playbook files: every refusal reached with a real file (names, a folder, a
// missing file, a named pipe, links, the size limit at its byte, UTF-16 and bad bytes), and
// what a good read gives.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "playbook/content_hash.hpp"
#include "playbook/file.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace {

// No data folder here: nothing is private to these reads.
const tavvel_lib::filesystem::private_files::PrivateFiles kNoPrivateFiles{};

namespace fs = std::filesystem;
using namespace tavvel_lib::playbook;
using tavvel_test::write_file;

const std::string kGood = "# NDA\n\n## A\n- Preferred: x\n";

// A file of exactly `size` bytes that is a valid playbook padded with spaces.
std::string padded(std::size_t size) {
    std::string text = kGood;
    text.resize(size, ' ');
    return text;
}

class PlaybookFile : public ::testing::Test {
  protected:
    fs::path dir() const { return fs::canonical(tmp_.path()); }
    tavvel_test::TempDir tmp_{"tavvel-pbfile"};
};

TEST_F(PlaybookFile, EveryRefusalWithARealFile) {
    const fs::path d = dir();
    fs::create_directories(d / "folder.playbook.md");
    write_file(d / "notes.md", kGood);
    tavvel_test::NamedPipe pipe(d / "pipe.playbook.md");
    ASSERT_TRUE(pipe.made());
    fs::create_symlink(d / "notes.md", d / "link.playbook.md");
    fs::create_symlink("/dev/zero", d / "zero.playbook.md");
    write_file(d / "exact.playbook.md", padded(kMaxPlaybookBytes));
    write_file(d / "over.playbook.md", padded(kMaxPlaybookBytes + 1));
    // "# A" in UTF-16 little-endian with its byte-order mark.
    write_file(d / "utf16.playbook.md", std::string("\xFF\xFE#\0 \0A\0", 8));
    write_file(d / "bad.playbook.md", "# T\xC3\x28\n");

    struct Case {
        std::string path;
        std::string_view message;
    };
    const std::vector<Case> cases = {
        {"   ", kNoPlaybookSelected},
        {"", kNoPlaybookSelected},
        {(d / "notes.md").string(), kNotAPlaybookName},
        {(d / ".playbook.md").string(), kNotAPlaybookName},
        {(d / "x.playbook.md/").string(), kNotAPlaybookName},
        {(d / "missing.playbook.md").string(), kNotFound},
        {(d / "folder.playbook.md").string(), kNotAFile},
        {(d / "pipe.playbook.md").string(), kNotAFile},
        {(d / "link.playbook.md").string(), kNotAPlaybookName},
        {(d / "zero.playbook.md").string(), kNotAPlaybookName},
        {(d / "over.playbook.md").string(), kTooLarge},
        {(d / "utf16.playbook.md").string(), kNotUtf8},
        {(d / "bad.playbook.md").string(), kNotUtf8},
    };
    for (const Case& c : cases) {
        auto r = file::read_playbook(c.path, kNoPrivateFiles);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().message(), c.message) << c.path;
    }
    EXPECT_TRUE(tavvel_test::is_named_pipe(d / "pipe.playbook.md"));

    auto exact = file::read_playbook((d / "exact.playbook.md").string(), kNoPrivateFiles);
    ASSERT_TRUE(exact) << exact.error().message();
    EXPECT_EQ(exact->playbook.name, "NDA");

    // Only a user without every permission can be refused the open itself.
    write_file(d / "locked.playbook.md", kGood);
    ::chmod((d / "locked.playbook.md").c_str(), 0);
    auto locked = file::read_playbook((d / "locked.playbook.md").string(), kNoPrivateFiles);
    if (::geteuid() != 0) {
        ASSERT_FALSE(locked);
        EXPECT_EQ(locked.error().message(), kCouldNotRead);
    }
}

TEST_F(PlaybookFile, AGoodReadGivesTheCanonicalPathTheHashAndTheParse) {
    const fs::path d = dir();
    write_file(d / "real" / "Target.PLAYBOOK.md", "\xEF\xBB\xBF" + kGood + "\n### stray\n");
    fs::create_symlink(d / "real" / "Target.PLAYBOOK.md", d / "alias.playbook.md");
    write_file(d / "errors.playbook.md", "no title\n");

    auto linked = file::read_playbook((d / "alias.playbook.md").string(), kNoPrivateFiles);
    ASSERT_TRUE(linked) << linked.error().message();
    EXPECT_EQ(linked->path, (d / "real" / "Target.PLAYBOOK.md").string());
    EXPECT_EQ(linked->file_name, "Target.PLAYBOOK.md");
    EXPECT_EQ(linked->hash, canonical_hash(linked->playbook));
    EXPECT_EQ(linked->playbook.warnings.size(), 1u);
    EXPECT_TRUE(linked->playbook.errors.empty());

    // A relative path through the same folder.
    const fs::path before = fs::current_path();
    fs::current_path(d);
    auto relative = file::read_playbook("./real/../alias.playbook.md", kNoPrivateFiles);
    fs::current_path(before);
    ASSERT_TRUE(relative);
    EXPECT_EQ(relative->path, linked->path);

    auto faulty = file::read_playbook((d / "errors.playbook.md").string(), kNoPrivateFiles);
    ASSERT_TRUE(faulty) << "format errors are part of the result";
    EXPECT_EQ(faulty->playbook.errors.size(), 2u);
}

}  // namespace
