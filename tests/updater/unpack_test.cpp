// Unpacking a package into an empty folder: files, folders, modes and links that stay inside
// arrive; every entry that could write outside, or is no file, stops the unpacking.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.hpp"
#include "support/update_release.hpp"
#include "updater/unpack.hpp"
#include "util/unique_fd.hpp"

using namespace tavvel_lib::updater;
using tavvel_test::TarEntry;
namespace fs = std::filesystem;

namespace {

// Builds a gzipped tar in a fresh temporary folder, opens the package and the target folder, hands
// both descriptors to unpack_package and leaves the result on disk for the test to inspect. The
// target is created on demand below "stage", so removing "stage" is enough to start again with an
// empty folder. The refusal and limit tests do that between runs, because files left by one run
// would collide with the entries of the next.
class Unpack : public ::testing::Test {
  protected:
    tavvel_lib::Status unpack(const std::vector<TarEntry>& entries,
                              const UnpackLimits& limits = {}) {
        const auto package = dir_ / "p.tar.gz";
        tavvel_test::write_tar_gz(package, entries);
        return unpack_file(package, limits);
    }
    // Split from unpack so that a test can pass a file which write_tar_gz would not produce, such
    // as plain text or half an archive. Both descriptors stay open until unpack_package has
    // returned, and are closed by their owners afterwards.
    tavvel_lib::Status unpack_file(const fs::path& package, const UnpackLimits& limits = {}) {
        fs::create_directories(into_);
        tavvel_lib::util::UniqueFd in(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
        tavvel_lib::util::UniqueFd out(::open(into_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return unpack_package(in.get(), out.get(), limits);
    }
    tavvel_test::TempDir dir_{"tavvel-unpack"};
    // Built from dir_, so it must stay declared after it. It lies two levels down: one ".." too
    // many lands in "stage" and two land in dir_, both places a test can look at.
    fs::path into_ = dir_ / "stage" / "into";
};

TEST_F(Unpack, FilesFoldersAndInnerLinksArrive) {
    // The leading "tavvel" is dropped on the way: "tavvel/lib/vec0.so" arrives as lib/vec0.so. A
    // "./" in front or a slash at the end makes no difference. The hard link names its target by
    // its path in the package, so the prefix comes off there too, while the symlink's target is
    // relative to the link and stays as written.
    auto st = unpack({
        {"tavvel", TarEntry::Folder, "", 0755},
        {"tavvel/tavvel", TarEntry::File, "program", 04755},
        {"./tavvel/lib/", TarEntry::Folder, "", 0700},
        {"tavvel/lib/vec0.so", TarEntry::File, "library", 0644},
        {"tavvel/deep/er/notes.txt", TarEntry::File, "implicit folders", 0600},
        {"tavvel/lib/current", TarEntry::Symlink, "vec0.so"},
        {"tavvel/same", TarEntry::Hardlink, "tavvel/lib/vec0.so"},
    });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(tavvel_test::read_file(into_ / "tavvel"), "program");
    EXPECT_EQ(tavvel_test::read_file(into_ / "deep/er/notes.txt"), "implicit folders");
    EXPECT_EQ(fs::read_symlink(into_ / "lib/current"), "vec0.so");
    EXPECT_EQ(tavvel_test::read_file(into_ / "same"), "library");
    // The mask 07777 below cuts off the file type but keeps the set-user-id bit, so a mode of
    // 04755 carried over whole would fail the comparison with 0755.
    struct stat program {};
    ASSERT_EQ(::stat((into_ / "tavvel").c_str(), &program), 0);
    // The set-user-id bit is not carried over.
    EXPECT_EQ(program.st_mode & 07777, 0755u);
    // Had the top folder been kept, the program would lie here.
    EXPECT_FALSE(fs::exists(into_ / "tavvel" / "tavvel"));
}

TEST_F(Unpack, EntriesThatCouldLeaveTheFolderOrAreNoFilesAreRefused) {
    struct Case {
        std::vector<TarEntry> entries;
        std::string message;
    };
    // In each case the last entry is the one to be refused and those before it prepare the ground.
    // Depth decides for links: "a/../../x" goes down one, up two, and so ends above the package
    // although it starts inside it.
    const Case cases[] = {
        {{{"/etc/evil", TarEntry::File, "x"}}, "\"/etc/evil\" is an absolute path"},
        {{{"tavvel/../evil", TarEntry::File, "x"}}, "\"tavvel/../evil\" climbs out with \"..\""},
        {{{"tavvel/a/../../evil", TarEntry::File, "x"}}, "climbs out with \"..\""},
        {{{"other/file", TarEntry::File, "x"}}, "is not in the package's tavvel folder"},
        {{{"evil", TarEntry::File, "x"}}, "is not in the package's tavvel folder"},
        {{{"tavvel/out", TarEntry::Symlink, "/etc"}}, "is a link that leads out of the package"},
        {{{"tavvel/out", TarEntry::Symlink, "../.."}}, "is a link that leads out of the package"},
        {{{"tavvel/out", TarEntry::Symlink, "a/../../x"}},
         "is a link that leads out of the package"},
        {{{"tavvel/x", TarEntry::File, "x"}, {"tavvel/hl", TarEntry::Hardlink, "/etc/passwd"}},
         "\"/etc/passwd\" is an absolute path"},
        {{{"tavvel/hl", TarEntry::Hardlink, "tavvel/../../etc/passwd"}}, "climbs out with \"..\""},
        {{{"tavvel/null", TarEntry::CharDevice}}, "is a device, pipe or socket, not a file"},
        {{{"tavvel/pipe", TarEntry::Fifo}}, "is a device, pipe or socket, not a file"},
        {{{"tavvel/f", TarEntry::File, "1"}, {"tavvel/f", TarEntry::File, "2"}},
         "is in the package twice"},
        // A link, even one that stays inside, is never written through.
        {{{"tavvel/l", TarEntry::Symlink, "."}, {"tavvel/l/f", TarEntry::File, "x"}},
         "\"l\" is not a folder where the package puts files in it"},
        {{{"tavvel", TarEntry::File, "x"}}, "is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entries.back().name);
        // Clears the target and also anything a former case let slip beside it, so the checks for
        // "evil" speak of this case.
        fs::remove_all(dir_ / "stage");
        auto st = unpack(c.entries);
        ASSERT_FALSE(st);
        // The table holds a part of the sentence, since the message has more words around it.
        EXPECT_NE(st.error().message().find(c.message), std::string::npos) << st.error().message();
        EXPECT_FALSE(fs::exists(dir_ / "stage" / "evil"));
        EXPECT_FALSE(fs::exists(dir_ / "evil"));
    }
}

TEST_F(Unpack, CountAndSizeAreBounded) {
    std::vector<TarEntry> many;
    for (int i = 0; i < 5; ++i)
        many.push_back({"tavvel/f" + std::to_string(i), TarEntry::File, "x"});
    // Five files of one byte stay far below 1000 bytes, so the count alone decides: 4 refuses them
    // and 5, the exact number, lets them through. The tavvel folder has no entry of its own here
    // and is not counted.
    EXPECT_FALSE(unpack(many, {.max_entries = 4, .max_bytes = 1000}));
    fs::remove_all(dir_ / "stage");
    EXPECT_TRUE(unpack(many, {.max_entries = 5, .max_bytes = 1000}));
    fs::remove_all(dir_ / "stage");
    // One byte over the limit. 2000 equal letters compress to far less than 1999 bytes, so this
    // fails only if the unpacked size is what is counted.
    auto big = unpack({{"tavvel/big", TarEntry::File, std::string(2000, 'b')}},
                      {.max_entries = 10, .max_bytes = 1999});
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(),
              "The update package was refused: it unpacks to more than 1999 bytes.");
}

TEST_F(Unpack, WhatIsNoTarGzIsRefused) {
    tavvel_test::write_file(dir_ / "plain.tar.gz", "this is not an archive");
    EXPECT_FALSE(unpack_file(dir_ / "plain.tar.gz"));
    // A package cut short.
    tavvel_test::write_tar_gz(dir_ / "whole.tar.gz",
                              {{"tavvel/f", TarEntry::File, std::string(200000, 'z')}});
    // Half of the file still begins like a good gzip stream but ends before its trailer, so the
    // damage cannot be seen from the first bytes.
    const std::string whole = tavvel_test::read_file(dir_ / "whole.tar.gz");
    tavvel_test::write_file(dir_ / "cut.tar.gz", whole.substr(0, whole.size() / 2));
    EXPECT_FALSE(unpack_file(dir_ / "cut.tar.gz"));
    // A gzip stream in a gzip stream, cut, for which the archive library has no words.
    tavvel_test::write_file(dir_ / "nested.tar.gz",
                            std::string("\x1f\x8b\x08\x00\x00\x1f\x00\x00\x00\x1f\x8b\x08\x00\x00"
                                        "\x0e\x82\x30\x8b\x08",
                                        19));
    // The length 19 is given because the bytes contain zeros, at the first of which a string made
    // from the bare literal would end.
    EXPECT_FALSE(unpack_file(dir_ / "nested.tar.gz"));
}

}  // namespace
