// Opening a file a folder listing named regular: what it opens, and what it refuses without
// blocking or following a link swapped in since the listing.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "filesystem/private_files.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"
#include "util/file_read.hpp"
#include "util/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
namespace pf = tavvel_lib::filesystem::private_files;

// A data folder with its settings, and beside it a note, a link to it, a link to an endless
// device, another name of the settings and a folder named like a document; the judge of that
// data folder.
pf::PrivateFiles make_reader_cases(const fs::path& dir) {
    const fs::path data = dir / "data";
    fs::create_directories(data);
    tavvel_test::write_file(data / "settings.yaml", "theme: dark\n");
    tavvel_test::write_file(dir / "note.md", "# Note\n");
    fs::create_symlink(dir / "note.md", dir / "link.md");
    fs::create_symlink("/dev/zero", dir / "zero.md");
    fs::create_hard_link(data / "settings.yaml", dir / "settings-twin.md");
    fs::create_directories(dir / "folder.md");
    return pf::PrivateFiles::load(data, dir / "config");
}

TEST(ListedFile, OpensARegularFileAndRefusesEverythingElse) {
    tavvel_test::TempDir dir;
    const auto judge = make_reader_cases(dir.path());
    tavvel_test::NamedPipe pipe(dir / "pipe.md");
    ASSERT_TRUE(pipe.made());

    struct Case {
        const char* name;
        std::string text;   // what is read when it opens
        std::string error;  // the refusal's start otherwise
    };
    const Case cases[] = {
        {"note.md", "# Note\n", ""},
        // A link where the listing saw a file is not followed, even to a file.
        {"link.md", "", "Too many levels of symbolic links"},
        {"zero.md", "", "Too many levels of symbolic links"},
        {"settings-twin.md", "", std::string(pf::kAppPrivateMessage)},
        {"folder.md", "", "Not a regular file."},
        {"pipe.md", "", "Not a regular file."},
        {"missing.md", "", "No such file or directory"},
    };
    const tavvel_lib::util::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(folder);
    // By path, and by name beside the held folder, read into a buffer that held more before.
    for (const bool beside : {false, true}) {
        for (const Case& c : cases) {
            struct stat st {};
            auto opened = beside ? pf::open_listed_file_at(folder.get(), c.name, judge, st)
                                 : pf::open_listed_file(dir / c.name, judge, st);
            if (c.error.empty()) {
                ASSERT_TRUE(opened) << c.name << ": " << opened.error().message();
                std::string text(5000, 'y');
                ASSERT_TRUE(tavvel_lib::util::read_regular_fd_into(opened->get(), st, 1024, text))
                    << c.name;
                EXPECT_EQ(text, c.text) << c.name;
            } else {
                ASSERT_FALSE(opened) << c.name;
                EXPECT_EQ(opened.error().message().rfind(c.error, 0), 0u)
                    << c.name << ": " << opened.error().message();
            }
        }
    }
}

// A file that grew after it was judged is read to its end, within the bound.
TEST(ListedFile, AFileGrownSinceItsStatIsReadWhole) {
    tavvel_test::TempDir dir;
    tavvel_test::write_file(dir / "grows.md", "0123456789");
    struct stat st {};
    auto opened = pf::open_listed_file(dir / "grows.md", pf::PrivateFiles{}, st);
    ASSERT_TRUE(opened);
    const std::string more(9000, 'z');
    {
        std::ofstream out(dir / "grows.md", std::ios::app | std::ios::binary);
        out << more;
    }
    std::string text;
    ASSERT_TRUE(tavvel_lib::util::read_regular_fd_into(opened->get(), st, 1 << 20, text));
    EXPECT_EQ(text, "0123456789" + more);
    ASSERT_EQ(::lseek(opened->get(), 0, SEEK_SET), 0);
    EXPECT_FALSE(tavvel_lib::util::read_regular_fd_into(opened->get(), st, 9009, text));
}

// The judged read keeps the size bound of the plain one.
TEST(ListedFile, TheJudgedReadKeepsTheSizeBound) {
    tavvel_test::TempDir dir;
    tavvel_test::write_file(dir / "big.md", std::string(2048, 'x'));
    struct stat st {};
    auto opened = pf::open_listed_file(dir / "big.md", pf::PrivateFiles{}, st);
    ASSERT_TRUE(opened);
    auto refused = tavvel_lib::util::read_regular_fd(opened->get(), st, 2047);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Larger than the 2047 bytes limit.");
    ASSERT_EQ(::lseek(opened->get(), 0, SEEK_SET), 0);
    auto read = tavvel_lib::util::read_regular_fd(opened->get(), st, 2048);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), 2048u);
}

// The one open of a chosen file: links on the way are followed once, when the path is
// resolved; what was opened is judged; a pipe or device is refused without a wait or a read.
TEST(JudgedOpen, FollowsLinksOnceAndJudgesWhatItOpened) {
    tavvel_test::TempDir dir;
    const auto judge = make_reader_cases(dir.path());
    const fs::path data = dir / "data";
    fs::create_directories(dir / "via");
    fs::create_symlink(dir / "via", dir / "folder-link");
    tavvel_test::write_file(dir / "via" / "inner.md", "inner\n");
    fs::create_symlink(data / "settings.yaml", dir / "settings-link.md");
    fs::create_symlink(dir / "nowhere.md", dir / "dangling.md");
    tavvel_test::NamedPipe pipe(dir / "pipe.md");
    ASSERT_TRUE(pipe.made());
    using tavvel_lib::ErrorKind;
    const struct {
        const char* name;
        std::string text;  // what is read when it opens
        ErrorKind kind;
        std::string error;
    } cases[] = {
        {"note.md", "# Note\n", ErrorKind::Other, ""},
        {"link.md", "# Note\n", ErrorKind::Other, ""},
        {"folder-link/inner.md", "inner\n", ErrorKind::Other, ""},
        {"settings-link.md", "", ErrorKind::Refused, std::string(pf::kAppPrivateMessage)},
        {"settings-twin.md", "", ErrorKind::Refused, std::string(pf::kAppPrivateMessage)},
        {"zero.md", "", ErrorKind::NotRegularFile, "Not a regular file."},
        {"pipe.md", "", ErrorKind::NotRegularFile, "Not a regular file."},
        {"folder.md", "", ErrorKind::NotRegularFile, "Is a directory"},
        {"missing.md", "", ErrorKind::NotFound, "No such file or directory"},
        {"dangling.md", "", ErrorKind::NotFound, "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = pf::open_file_for_reading(dir / c.name, judge);
        if (!c.error.empty()) {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().message(), c.error);
            EXPECT_TRUE(opened.error().is(c.kind));
            continue;
        }
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_TRUE(S_ISREG(opened->st.st_mode));
        // Reads block as usual once the file is judged.
        EXPECT_EQ(::fcntl(opened->fd.get(), F_GETFL) & O_NONBLOCK, 0);
        auto text = tavvel_lib::util::read_regular_fd(opened->fd.get(), opened->st, 1024);
        ASSERT_TRUE(text) << text.error().message();
        EXPECT_EQ(*text, c.text);
    }
}

// After the path is resolved nothing on the way may be a link: one put there since is refused,
// never followed.
TEST(JudgedOpen, ALinkOnTheWayOfAResolvedPathIsNotFollowed) {
    tavvel_test::TempDir dir;
    tavvel_test::write_file(dir / "real" / "file.md", "text\n");
    fs::create_directory_symlink(dir / "real", dir / "swapped");
    fs::create_symlink(dir / "real" / "file.md", dir / "leaf.md");
    namespace beneath = tavvel_lib::filesystem::beneath;
    EXPECT_TRUE(
        beneath::open_without_links(fs::canonical(dir.path()) / "real" / "file.md", O_RDONLY));
    for (const char* way : {"swapped/file.md", "leaf.md"}) {
        SCOPED_TRACE(way);
        auto opened = beneath::open_without_links(fs::canonical(dir.path()) / way, O_RDONLY);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message(), "Too many levels of symbolic links");
    }
}

}  // namespace
