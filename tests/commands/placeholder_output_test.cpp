// The output checks of the placeholder commands: the folder, the file name with its
// characters, bidi controls and device stems, and the create-new write on real folders.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/placeholder_output.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib::commands::placeholders;
using tavvel_test::read_file;
using tavvel_test::write_file;

constexpr const char* kCharacter = "The file name has a character a file name can't have.";

// The accepted name, or the message.
std::string judged(std::string_view name) {
    auto r = check_file_name(name);
    // The "ok:" prefix lets one table hold accepted names and messages without one being mistaken
    // for the other.
    return r ? "ok:" + *r : r.error().message();
}

TEST(PlaceholderOutput, FileNamesAreTrimmedThenJudgedInOrder) {
    // 252 letters and ".md" make 255 bytes, the longest name accepted, and one letter more is too
    // long. The third name has 300 bytes and a question mark and must get the character message,
    // which shows that characters are judged before length.
    const std::string n255 = std::string(252, 'a') + ".md";
    const std::string n256 = std::string(253, 'a') + ".md";
    const std::string q300 = std::string(296, 'a') + "?.md";
    // Trimming covers Unicode spaces such as U+3000 and U+00A0, so a tab at the edge goes while
    // one inside is refused. A device name is judged by the part before the first dot, so
    // "nul.tar.gz" is refused; "com10" and "com" pass because a port name takes exactly one digit.
    // The literal with \x7f is split in two because the b after it would otherwise be read as part
    // of the hex escape.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  report.md  ", "ok:report.md"},
        {"   ", "File name is empty"},
        {"", "File name is empty"},
        {"\u3000\u00a0", "File name is empty"},
        {" .. ", "Invalid file name"},
        {".", "Invalid file name"},
        {"a/b.md", "File name contains a path separator"},
        {"a\\b.md", "File name contains a path separator"},
        {"report.", kCharacter},
        {"report.md ", "ok:report.md"},
        {"a\tb.md", kCharacter},
        {"a\nb.md", kCharacter},
        {"a\u202eb.md", kCharacter},
        {"a\u2066b.md", kCharacter},
        {"a\u0085b.md", kCharacter},
        {"a\x7f"
         "b.md",
         kCharacter},
        {"\treport.md\t", "ok:report.md"},
        {n255, "ok:" + n255},
        {n256, "The file name is too long."},
        {q300, kCharacter},
        {"CON.md", kCharacter},
        {"aux", kCharacter},
        {"Com7.pdf", kCharacter},
        {"lpt0", kCharacter},
        {"nul.tar.gz", kCharacter},
        {"com10.md", "ok:com10.md"},
        {"conference.md", "ok:conference.md"},
        {"com.md", "ok:com.md"},
        {"console.md", "ok:console.md"},
        {"caf\xc3\xa9 r\xc3\xa9sum\xc3\xa9.md", "ok:caf\xc3\xa9 r\xc3\xa9sum\xc3\xa9.md"},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(judged(name), want) << name;
}

TEST(PlaceholderOutput, UsableFileNameRefusesEachListedCharacter) {
    for (char c : std::string("\"*/:<>?\\|")) {
        EXPECT_FALSE(usable_file_name(std::string("a") + c + "b")) << c;
    }
    // Samples from the refused ranges: control characters below U+0020 and from U+0080 to U+009F,
    // and the bidirectional controls around U+202A and U+2066.
    for (char32_t cp : {U'\u0001', U'\u001f', U'\u009f', U'\u202a', U'\u202c', U'\u2069'}) {
        std::string s = "a";
        // Each of these fits in three bytes at most.
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else if (cp < 0x800) {
            // The two-byte form of UTF-8: U+009F gives 0xC0 | 2 = C2 and 0x80 | 0x1F = 9F.
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            // The three-byte form: U+202A gives E2, 80 and AA, from its top four, middle six and
            // low six bits.
            s += static_cast<char>(0xE0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
        EXPECT_FALSE(usable_file_name(s + "b")) << static_cast<uint32_t>(cp);
    }
    // U+2029 and U+2065 lie directly below the refused runs that start at U+202A and U+2066, so a
    // range that begins one too early fails here. The bytes E2 80 A9 are U+2029 again, this time
    // spelled out.
    for (const char* ok : {"a b.md", "a-b_c (1).md", "\xe2\x80\xa9x", "a\u2065b", "a\u2029b"})
        EXPECT_TRUE(usable_file_name(ok)) << ok;
    // The device stem is lower-cased in full Unicode and trimmed first.
    EXPECT_FALSE(usable_file_name("PRN .txt"));
    // An empty name has no refused character and passes here; check_file_name reports emptiness
    // with a message of its own.
    EXPECT_TRUE(usable_file_name(""));
}

TEST(PlaceholderOutput, OutputFolderChecksInOrder) {
    tavvel_test::TempDir dir("tavvel-out");
    write_file(dir / "file.md", "x");
    fs::create_symlink(dir.path(), dir / "link");
    fs::create_symlink(dir / "missing", dir / "dangling");
    const std::string abs = dir.path().string();
    // Spaces count only for deciding whether the text is blank; otherwise the folder is taken as
    // written. So spaces in front make it a relative path and spaces behind name a folder that
    // does not exist. A link to a folder is accepted and given back as the link, not as its
    // target.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Output folder is empty"},
        {" \t ", "Output folder is empty"},
        {"out", "Output folder is not a full path"},
        {"  " + abs, "Output folder is not a full path"},
        {abs + "/nope", "Output folder does not exist"},
        {(dir / "dangling").string(), "Output folder does not exist"},
        {(dir / "file.md").string(), "Output path is not a folder"},
        {abs, "ok:" + abs},
        {(dir / "link").string(), "ok:" + (dir / "link").string()},
        {abs + "  ", "Output folder does not exist"},
    };
    for (const auto& [text, want] : cases) {
        auto r = check_output_dir(text);
        EXPECT_EQ(r ? "ok:" + *r : r.error().message(), want) << text;
    }
}

TEST(PlaceholderOutput, WriteNewBytesNeverReplacesAnything) {
    tavvel_test::TempDir dir("tavvel-new");
    // The mask can be read only by setting it, so a value is put in and the old one restored at
    // once. The mode check below needs it: with a mask of 022, 0666 becomes 0644.
    const mode_t mask = ::umask(022);
    ::umask(mask);

    ASSERT_TRUE(write_new_bytes(dir / "new.md", "hello"));
    EXPECT_EQ(read_file(dir / "new.md"), "hello");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "new.md").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

    ASSERT_TRUE(write_new_bytes(dir / "empty.md", ""));
    EXPECT_TRUE(fs::is_regular_file(dir / "empty.md"));
    EXPECT_EQ(fs::file_size(dir / "empty.md"), 0u);

    write_file(dir / "old.md", "keep");
    fs::create_symlink(dir / "elsewhere.md", dir / "dangling.md");
    fs::create_symlink(dir / "old.md", dir / "link.md");
    ASSERT_EQ(::mkfifo((dir / "pipe.md").c_str(), 0600), 0);
    // Every kind of entry under the name counts as taken. Following the dangling link would create
    // elsewhere.md, following the live one would overwrite old.md, and opening the pipe for
    // writing would wait for a reader and hang the test.
    for (const char* name : {"old.md", "dangling.md", "link.md", "pipe.md"}) {
        auto r = write_new_bytes(dir / name, "new");
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().message(),
                  std::string("A file with that name already exists: ") + name);
    }
    EXPECT_EQ(read_file(dir / "old.md"), "keep");
    EXPECT_FALSE(fs::exists(dir / "elsewhere.md"));

    // The parent folder is not created on the way; the system's own reason is passed on behind the
    // prefix.
    auto missing = write_new_bytes(dir / "no" / "x.md", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Failed to create file: No such file or directory");
}

}  // namespace
