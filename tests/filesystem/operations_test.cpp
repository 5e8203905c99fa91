// Atomic writes, slugs, unique names, and creating and renaming document files.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "filesystem/atomic_write.hpp"
#include "filesystem/frontmatter.hpp"
#include "filesystem/operations.hpp"
#include "filesystem/paths.hpp"
#include "fs_test_support.hpp"
#include "util/text.hpp"

namespace {
namespace fs = std::filesystem;
using namespace tavvel_lib::filesystem;
using frontmatter::DocumentFrontmatter;
using tavvel_test::read_file;

// Checks how titles turn into file names and how those files are written, numbered, created and
// renamed, using real files in a folder. A title becomes a slug, gets a date in front, and takes a
// number when the name is occupied; creating and renaming a document are tested as the end of that
// chain. Atomic writes are tested apart, for the mode they leave, the errors they report and what
// remains in the folder. Expected dates are worked out here in UTC, and folder listings are
// compared whole so that a leftover temporary file fails a test.
std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // Ten characters such as 2024-05-01 and the terminating zero fit in the 16 bytes.
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &utc);
    return buf;
}

// The mask drops the file type bits, so the result compares directly with a value such as 0644.
// stat follows links, so for a link this is the mode of its target.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Accented letters map to plain ones, while ß, œ and Japanese characters are dropped without a
// replacement. White space, underscores and hyphens become one hyphen for a whole run, and hyphens
// at the ends go. Other punctuation vanishes without leaving a gap, so "revenue/costs" gives
// "revenuecosts". When nothing is left the slug is "untitled".
TEST(SlugifyTest, Table) {
    // The long rows fix the limit of 50 and the order of the steps. 49 letters and " bcd" are cut
    // to 49 letters and a hyphen, and that hyphen is then trimmed, leaving 49. With 48 letters the
    // cut falls after "-b", and all 50 characters stay.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Hello, World!", "hello-world"},
        {"  --Leading and trailing--  ", "leading-and-trailing"},
        {"Zażółć gęślą jaźń", "zazolc-gesla-jazn"},
        {"ZAŻÓŁĆ GĘŚLĄ JAŹŃ", "zazolc-gesla-jazn"},
        {"Straße", "strae"},
        {"a_b  c", "a-b-c"},
        {"Résumé 2024", "resume-2024"},
        {"ÀÁÂÃÄÅÆĄ ÇĆČ ÐĎ ÈÉÊËĘ ÌÍÎÏ Ł ÑŃŇ", "aaaaaaaa-ccc-dd-eeeee-iiii-l-nnn"},
        {"ÒÓÔÕÖØ Ř ŚŞŠ ÞŤ ÙÚÛÜ ÝŸ ŹŻŽ", "oooooo-r-sss-tt-uuuu-yy-zzz"},
        {"àáâãäåæą çćč ðď èéêëę ìíîï ł ñńň", "aaaaaaaa-ccc-dd-eeeee-iiii-l-nnn"},
        {"òóôõöø ř śşš þť ùúûü ýÿ źżž", "oooooo-r-sss-tt-uuuu-yy-zzz"},
        {"İstanbul", "istanbul"},  // full lower-casing: i and a dropped combining dot
        {"\xE2\x84\xAA"
         "elvin",
         "kelvin"},  // KELVIN SIGN lower-cases to k
        {"œuvre ß", "uvre"},
        {"a\tb\xE3\x80\x80"
         "c\xC2\xA0"
         "d\ne",
         "a-b-c-d-e"},
        {"日本語 title", "title"},
        {"", "untitled"},
        {"!!!", "untitled"},
        {"---", "untitled"},
        {"   ", "untitled"},
        {std::string(60, 'a'), std::string(50, 'a')},
        {std::string(49, 'a') + " bcd", std::string(49, 'a')},
        {std::string(48, 'a') + " bcd", std::string(48, 'a') + "-b"},
        {"a--b__c", "a-b-c"},
        {"Q3: revenue/costs (draft)", "q3-revenuecosts-draft"},
        {std::string("bad\xFFutf"), "badutf"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(operations::slugify(in), out) << in;
}

TEST(GenerateFilenameTest, DatedSlug) {
    EXPECT_EQ(operations::generate_filename("Résumé 2024"), today() + "-resume-2024.md");
    EXPECT_EQ(operations::generate_filename(""), today() + "-untitled.md");
}

// Gives these tests the shared folder helpers dir, write and names under a suite name of their
// own.
class OperationsTest : public tavvel_test::FilesTest {};

TEST_F(OperationsTest, EnsureUniquePath) {
    struct Case {
        std::string taken;
        std::string expected;
    };
    // The number goes before the extension. ".playbook.md" counts as one extension in either case,
    // "archive.tar.gz" is split at its last dot only, and the leading dot of ".env" starts no
    // extension. A name without an extension gains ".md" when it is numbered.
    const std::vector<Case> cases = {
        {"notes.md", "notes-1.md"},
        {"contract.playbook.md", "contract-1.playbook.md"},
        {"README", "README-1.md"},
        {".env", ".env-1.md"},
        {"archive.tar.gz", "archive.tar-1.gz"},
        {"Deal.PLAYBOOK.md", "Deal-1.PLAYBOOK.md"},
    };
    for (const auto& c : cases) {
        const fs::path p = write(c.taken, "x");
        EXPECT_EQ(operations::ensure_unique_path(p).value(), dir() / c.expected) << c.taken;
    }
    EXPECT_EQ(operations::ensure_unique_path(dir() / "free.md").value(), dir() / "free.md");
    // A dangling link occupies its name too.
    fs::create_symlink(dir() / "nowhere", dir() / "dangling.md");
    // A check that follows links would find no target and call this name free, so the entry itself
    // has to be looked at.
    EXPECT_EQ(operations::ensure_unique_path(dir() / "dangling.md").value(),
              dir() / "dangling-1.md");
}

// The number needs room, so the stem gives way and never the extension. From 252 letters and
// ".md", the name for 1 keeps 250 letters before "-1.md", and the name for 10 keeps 249 before
// "-10.md"; both are 255 bytes.
TEST_F(OperationsTest, EnsureUniquePathFitsTheNameLimit) {
    constexpr std::size_t kMaxName = 255;
    const std::string e_acute = "\xC3\xA9";  // two bytes
    // The loop stops at 252 bytes, 126 characters, which makes 255 with ".md". For number 10 there
    // is room for 249 bytes, an odd count that would split a character, so the stem must fall back
    // to 248 for the name to stay valid UTF-8.
    std::string wide_stem;
    while (wide_stem.size() + e_acute.size() + 3 <= kMaxName) wide_stem += e_acute;
    struct Case {
        std::string name;
        std::string taken;  // the longest name the file system takes
        std::string extension;
    };
    const std::vector<Case> cases = {
        {"ascii", std::string(kMaxName - 3, 'a') + ".md", ".md"},
        {"two-byte characters", wide_stem + ".md", ".md"},
        {"playbook", std::string(kMaxName - 12, 'p') + ".playbook.md", ".playbook.md"},
        {"no extension", std::string(kMaxName, 'r'), ".md"},
    };
    for (const auto& c : cases) {
        ASSERT_LE(c.taken.size(), kMaxName) << c.name;
        const fs::path p = write(c.taken, "x");
        // If the file system had not taken this name, it would be free and no number would be due
        // in the first round.
        ASSERT_TRUE(fs::exists(p)) << c.name;
        // The first few numbered names, each made on disk to force the next one.
        for (int n = 1; n <= 12; ++n) {
            auto got = operations::ensure_unique_path(p);
            ASSERT_TRUE(got) << c.name << ": " << got.error().message();
            const std::string name = got->filename().string();
            EXPECT_LE(name.size(), kMaxName) << c.name;
            EXPECT_TRUE(tavvel_lib::util::valid_utf8(name)) << c.name;
            const std::string tail = "-" + std::to_string(n) + c.extension;
            // Keeps the subtraction in the next checks from wrapping below zero, as sizes are
            // unsigned.
            ASSERT_GE(name.size(), tail.size());
            EXPECT_EQ(name.substr(name.size() - tail.size()), tail) << c.name;
            // rfind with position 0 can match only at the start, so a result of 0 means that the
            // taken name begins with this stem.
            EXPECT_EQ(c.taken.rfind(name.substr(0, name.size() - tail.size()), 0), 0u)
                << c.name << ": the stem is the taken stem, shortened";
            tavvel_test::write_file(*got, "y");
            ASSERT_TRUE(fs::exists(*got)) << c.name << ": " << name;
        }
    }
    // A free name that is itself too long is shortened too, keeping its extension.
    auto too_long = operations::ensure_unique_path(dir() / (std::string(300, 'z') + ".md"));
    ASSERT_TRUE(too_long);
    // The 303 bytes asked for come down to 252 letters and the three bytes of ".md". No number is
    // added, because the shortened name is free.
    EXPECT_EQ(too_long->filename().string(), std::string(kMaxName - 3, 'z') + ".md");
}

// Numbers run from 1 to 999. With 998 of them taken the last one is still handed out; once that is
// taken too, the caller gets an error and not an occupied path.
TEST_F(OperationsTest, EnsureUniquePathGivesUpAfterNineHundredNinetyNine) {
    write("notes.md", "");
    for (int n = 1; n <= 998; ++n) write(fmt::format("notes-{}.md", n), "");
    EXPECT_EQ(operations::ensure_unique_path(dir() / "notes.md").value(), dir() / "notes-999.md");
    write("notes-999.md", "");
    auto r = operations::ensure_unique_path(dir() / "notes.md");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Could not find unique filename");
}

// The read-only mode 0444 belongs in the list because replacing a file by a rename needs write
// permission on the folder, not on the file.
TEST_F(OperationsTest, AtomicWriteKeepsTheModeOfTheFileItReplaces) {
    for (const mode_t mode : {0644, 0640, 0600, 0444, 0755}) {
        const fs::path p = write("doc.md", "old");
        // The mode is set explicitly, since the umask can take bits away from a newly created
        // file.
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
        ASSERT_TRUE(atomic_write(p, "new content")) << mode;
        EXPECT_EQ(read_file(p), "new content") << mode;
        EXPECT_EQ(mode_of(p), mode);
        EXPECT_EQ(names(), (std::set<std::string>{"doc.md"}));
        // The next round has to start from a new file: one left at 0444 could not be opened for
        // writing by an ordinary user.
        fs::remove(p);
    }
    // A file that did not exist is for its owner only.
    ASSERT_TRUE(atomic_write(dir() / "created.md", ""));
    EXPECT_TRUE(fs::exists(dir() / "created.md"));
    EXPECT_EQ(mode_of(dir() / "created.md"), 0600u);
}

// The three targets fail at different stages: no parent folder at all, a folder in which the
// temporary file cannot be made, and a final move onto a directory.
TEST_F(OperationsTest, AtomicWriteFailuresLeaveNoTemporaryFile) {
    auto root = atomic_write("/", "x");
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().message(), "Invalid path: no parent directory");

    auto no_folder = atomic_write(dir() / "missing" / "x.md", "x");
    ASSERT_FALSE(no_folder);
    // The path in the message shows that the temporary file is made in the target's own folder,
    // which keeps the final rename within one file system. The check ends at ".tmp" and leaves the
    // rest of the name open.
    EXPECT_NE(
        no_folder.error().message().find(" at path \"" + (dir() / "missing").string() + "/.tmp"),
        std::string::npos)
        << no_folder.error().message();

    // This write gets as far as the final move, so a temporary file already existed; the listing
    // below shows that it was removed after the failure.
    fs::create_directories(dir() / "occupied" / "child");
    auto onto_dir = atomic_write(dir() / "occupied", "x");
    ASSERT_FALSE(onto_dir);
    EXPECT_EQ(onto_dir.error().message().rfind("failed to persist temporary file: ", 0), 0u)
        << onto_dir.error().message();
    EXPECT_EQ(names(), (std::set<std::string>{"occupied"}));
}

// The program's own files are written by one writer: a link planted at the final name (in
// the data folder, say) is refused and its target untouched, never written through.
TEST_F(OperationsTest, TheProgramsOwnFilesAreNeverWrittenThroughALink) {
    const fs::path outside = write("outside.txt", "theirs");
    ::mkfifo((dir() / "pipe.yaml").c_str(), 0600);
    fs::create_symlink(outside, dir() / "trust.yaml");
    fs::create_symlink(outside, dir() / "prompts.yaml");
    fs::create_symlink(dir() / "nowhere", dir() / "dangling.yaml");
    // The pipe has no reader, so a plain open for writing would wait forever. It has to be refused
    // by its type, before such an open.
    for (const char* name : {"trust.yaml", "prompts.yaml", "dangling.yaml", "pipe.yaml"}) {
        const auto written = atomic_write(dir() / name, "ours");
        ASSERT_FALSE(written) << name;
        EXPECT_NE(written.error().message().find("Refusing to write"), std::string::npos)
            << written.error().message();
    }
    EXPECT_EQ(read_file(outside), "theirs");
    // Writing through the dangling link would have created this file.
    EXPECT_FALSE(fs::exists(dir() / "nowhere"));
    EXPECT_EQ(names(), (std::set<std::string>{"outside.txt", "pipe.yaml", "trust.yaml",
                                              "prompts.yaml", "dangling.yaml"}));
}

// A default record is filed as "document", while a title that is set but empty goes through the
// slug rule and gives "untitled".
TEST_F(OperationsTest, CreateDocumentFile) {
    DocumentFrontmatter untitled;
    auto a = operations::create_document_file(dir(), untitled, "Body A\n");
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(*a, dir() / (today() + "-document.md"));
    auto parsed = frontmatter::parse_frontmatter(read_file(*a));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->first, untitled);
    EXPECT_EQ(parsed->second, "Body A\n");
    // Parsing alone would accept other layouts of the same fields, so the bytes are also compared
    // with the combined form.
    EXPECT_EQ(read_file(*a),
              frontmatter::combine_frontmatter_and_body(untitled, "Body A\n").value());

    DocumentFrontmatter again;
    EXPECT_EQ(operations::create_document_file(dir(), again, "B").value(),
              dir() / (today() + "-document-1.md"));

    DocumentFrontmatter filed("Résumé 2024");
    filed.category = "Legal/Contracts";
    // Neither category folder was made by the test: creating the document creates both levels.
    EXPECT_EQ(operations::create_document_file(dir(), filed, "").value(),
              dir() / "Legal" / "Contracts" / (today() + "-resume-2024.md"));

    DocumentFrontmatter empty_title("");
    EXPECT_EQ(operations::create_document_file(dir(), empty_title, "").value(),
              dir() / (today() + "-untitled.md"));
}

TEST_F(OperationsTest, CreateRefusesCategoriesOutsideTheFolder) {
    // The workspace sits one level down, so that "../escape" would land in the test folder, where
    // the listing at the end can see it.
    const fs::path inner = dir() / "ws";
    fs::create_directories(inner);
    // "a/../../escape" begins inside and climbs out later, so looking at the first part is not
    // enough. An absolute category would replace the workspace altogether when the two paths are
    // joined.
    for (const std::string category : {"../escape", "a/../../escape", "/tmp/abs"}) {
        DocumentFrontmatter record("T");
        record.category = category;
        auto r = operations::create_document_file(inner, record, "x");
        ASSERT_FALSE(r) << category;
        EXPECT_NE(r.error().message().find("must be a folder inside the workspace"),
                  std::string::npos);
    }
    EXPECT_EQ(names(), (std::set<std::string>{"ws"}));
    // The refusal comes before any folder is made, so not even "a" is left behind.
    EXPECT_TRUE(names(inner).empty());
}

// None of these categories contains ".." or a leading slash, so only resolving the links tells
// them apart. A link is no reason to refuse by itself: "in-link" leads back into the workspace and
// is accepted.
TEST_F(OperationsTest, CreateRefusesCategoriesThatLinkOutOfTheFolder) {
    const fs::path ws = dir() / "ws";
    const fs::path outside = dir() / "outside";
    fs::create_directories(ws / "inner");
    fs::create_directories(outside);
    fs::create_symlink(outside, ws / "out-link");
    fs::create_symlink(ws / "inner", ws / "in-link");
    // The target does not exist, so the check must work out where the link leads without relying
    // on the target being there.
    fs::create_symlink(outside / "later", ws / "dangling-out");
    struct Case {
        std::string category;
        bool created;
    };
    const std::vector<Case> cases = {
        {"out-link/x", false}, {"out-link", false}, {"dangling-out/x", false},
        {"in-link/x", true},   {"inner/new", true},
    };
    for (const auto& c : cases) {
        DocumentFrontmatter record("T");
        record.category = c.category;
        auto r = operations::create_document_file(ws, record, "body");
        if (c.created) {
            ASSERT_TRUE(r) << c.category << ": " << r.error().message();
            // The returned path may still run through "in-link"; canonical turns it into the real
            // place below "inner" before the comparison.
            EXPECT_TRUE(
                tavvel_lib::filesystem::paths::path_contains(ws / "inner", fs::canonical(*r)))
                << c.category;
            continue;
        }
        ASSERT_FALSE(r) << c.category;
        EXPECT_EQ(r.error().message(),
                  "The category \"" + c.category + "\" must be a folder inside the workspace.");
    }
    EXPECT_TRUE(names(outside).empty()) << "nothing is made outside the folder";
}

// Eight threads want the same name in the same folder. Finding a free name and claiming it must
// act as one step, or two threads could choose the same path and one document would replace the
// other. Ten rounds give the race more chances to show.
TEST_F(OperationsTest, TwoCreatorsOfTheSameTitleGetTwoFiles) {
    constexpr int kCreators = 8;
    for (int round = 0; round < 10; ++round) {
        const fs::path folder = dir() / fmt::format("round{}", round);
        fs::create_directories(folder);
        std::vector<DocumentFrontmatter> records(kCreators, DocumentFrontmatter("Meeting notes"));
        // The titles are equal, so the id is what tells later whose document a file holds.
        for (auto& r : records) r.id = frontmatter::generate_document_id();
        // Each thread writes only its own slot and the vector is never resized, so no lock is
        // needed.
        std::vector<std::optional<fs::path>> made(kCreators);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kCreators; ++i) {
            threads.emplace_back([&, i] {
                ++ready;
                // Spins until all eight threads are running, so that they create their files at
                // nearly the same moment.
                while (ready.load() < kCreators) {
                }
                auto r =
                    operations::create_document_file(folder, records[i], "by " + records[i].id);
                if (r) made[i] = *r;
            });
        }
        for (auto& t : threads) t.join();
        std::set<fs::path> distinct;
        for (int i = 0; i < kCreators; ++i) {
            ASSERT_TRUE(made[i].has_value()) << i;
            distinct.insert(*made[i]);
            // Each file holds its own creator's document.
            EXPECT_EQ(frontmatter::read_frontmatter_id(*made[i]), records[i].id);
        }
        EXPECT_EQ(distinct.size(), std::size_t(kCreators));
        EXPECT_EQ(names(folder).size(), std::size_t(kCreators));  // no temporary file left
    }
}

TEST_F(OperationsTest, RenamedDocumentPath) {
    struct Case {
        std::string current;
        std::string title;
        std::optional<std::string> target;
    };
    // A date prefix is kept by its shape: "2024-05-01-" stays, while "2024_05_01-" is dropped with
    // the old title. The extension stays as it was, and a name without one gains ".md". An empty
    // result means that the title already gives the current name, as "Notes" does for "notes.md".
    const std::vector<Case> cases = {
        {"2024-05-01-old-title.md", "New Title", "2024-05-01-new-title.md"},
        {"notes.md", "Notes", std::nullopt},
        {"meeting.markdown", "Kick-off", "kick-off.markdown"},
        {"README", "Read me", "read-me.md"},
        {"xxxx-xx-xx-draft.md", "Final", "xxxx-xx-xx-final.md"},  // only the hyphens count
        {"2024_05_01-draft.md", "Final", "final.md"},
        {"nda.playbook.md", "Mutual NDA", "mutual-nda.playbook.md"},
        {"2024-05-01-a.md", "Taken", "2024-05-01-taken-1.md"},
    };
    write("2024-05-01-taken.md", "x");
    for (const auto& c : cases) {
        // The file has to exist, because a missing one is an error, as the last check shows.
        const fs::path p = write(c.current, "content");
        auto r = operations::renamed_document_path(p, c.title);
        ASSERT_TRUE(r) << c.current << ": " << r.error().message();
        if (c.target) {
            ASSERT_TRUE(r->has_value()) << c.current;
            EXPECT_EQ(**r, dir() / *c.target) << c.current;
        } else {
            EXPECT_FALSE(r->has_value()) << c.current;
        }
        fs::remove(p);
    }
    auto missing = operations::renamed_document_path(dir() / "gone.md", "X");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "File does not exist: \"" + (dir() / "gone.md").string() + "\"");
}

// Only the name changes: the front matter still says "title: Old" afterwards. The wanted name
// belongs to another file, which a plain rename would silently replace, so the move goes to the
// numbered name.
TEST_F(OperationsTest, RenameDocumentFileMovesWithoutTouchingContent) {
    const std::string content = "---\nid: doc_aaaaaaaaaaaa\ntitle: Old\n---\n\nBody\n";
    const fs::path p = write("2024-05-01-old.md", content);
    write("2024-05-01-new.md", "someone else's file");
    auto r = operations::rename_document_file(p, "New");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, dir() / "2024-05-01-new-1.md");
    EXPECT_FALSE(fs::exists(p));
    EXPECT_EQ(read_file(**r), content);
    EXPECT_EQ(read_file(dir() / "2024-05-01-new.md"), "someone else's file");
    // "new 1" gives the slug "new-1", and with the kept date that is the name the file already
    // has, so nothing is moved.
    auto same = operations::rename_document_file(**r, "new 1");
    ASSERT_TRUE(same);
    EXPECT_FALSE(same->has_value());
}

}  // namespace
