// The bounded reader every reader of a document or of the program's own files goes through.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "filesystem/file_io.hpp"
#include "fs_test_support.hpp"
#include "support/special_files.hpp"

namespace {
namespace fs = std::filesystem;
using namespace tavvel_lib::filesystem;

// Puts files on disk, reads them through read_whole_file with a byte limit and compares either the
// content or the exact error message. The first test moves a file's size across a small limit and
// then repeats the check at the real limits with a sparse file. The second covers entries that are
// not regular files, a link that leads to one, and a missing path.
class ReadWholeFileTest : public tavvel_test::FilesTest {};

TEST_F(ReadWholeFileTest, RegularFilesUpToTheLimit) {
    struct Case {
        std::string name;
        std::string content;
        std::size_t limit;
        std::optional<std::string> error;  // nothing: the content is read
    };
    // The limit is inclusive: with a limit of 10, ten bytes are read and eleven are refused.
    const std::vector<Case> cases = {
        {"empty", "", 10, std::nullopt},
        {"below the limit", "123456789", 10, std::nullopt},
        {"at the limit", "1234567890", 10, std::nullopt},
        {"one byte past", "12345678901", 10, "Larger than the 10 bytes limit."},
        {"in MiB", std::string(2049, 'x'), std::size_t{1} << 20, std::nullopt},
    };
    for (const auto& c : cases) {
        const fs::path p = write(c.name, c.content);
        auto got = read_whole_file(p, c.limit);
        if (!c.error) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().message();
            EXPECT_EQ(*got, c.content) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().message(), *c.error) << c.name;
        }
    }
    // A sparse file one byte past the limit is refused before a byte is read.
    const fs::path big = dir() / "big";
    ASSERT_TRUE(tavvel_test::make_sparse_file(big, static_cast<off_t>(kMaxAppFileBytes) + 1));
    auto refused = read_whole_file(big, kMaxAppFileBytes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Larger than the 4 MiB limit.");
    // The same file is read in full under the larger document limit, which shows that the refusal
    // above came from the limit passed in and not from the file.
    EXPECT_EQ(read_whole_file(big, kMaxDocumentBytes).value().size(), kMaxAppFileBytes + 1);
}

TEST_F(ReadWholeFileTest, OnlyRegularFilesAreRead) {
    for (const auto& c : tavvel_test::special_cases()) {
        const fs::path p = dir() / "special";
        // Every kind is made at the same path, so the entry of the previous round has to go first.
        // On the first round there is nothing to remove, which remove_all does not treat as an
        // error.
        fs::remove_all(p);
        tavvel_test::SpecialFile special(c.kind, p);
        // Without this check a special file that could not be made would show up as a wrong error
        // message further down.
        ASSERT_TRUE(special.made());
        auto got = read_whole_file(p, kMaxDocumentBytes);
        ASSERT_FALSE(got) << tavvel_test::special_kind_name(c.kind);
        EXPECT_EQ(got.error().message(), c.reason) << tavvel_test::special_kind_name(c.kind);
    }
    // A link to a regular file is read as that file.
    const fs::path real = write("real.md", "text");
    fs::create_symlink(real, dir() / "link.md");
    EXPECT_EQ(read_whole_file(dir() / "link.md", 10).value(), "text");
    auto missing = read_whole_file(dir() / "missing.md", 10);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory");
}

}  // namespace
