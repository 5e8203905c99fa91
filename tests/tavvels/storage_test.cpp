// Tavvel files: names from ids, the file layout, load, save, delete and loading the folder
// with its skip rules, against real files.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/special_files.hpp"
#include "support/temp_dir.hpp"
#include "tavvels/storage.hpp"
#include "util/log.hpp"

namespace {
using namespace tavvel_lib;
using namespace tavvel_lib::tavvels;
namespace fs = std::filesystem;
using tavvel_test::read_file;
using tavvel_test::write_file;

// GoogleTest builds a new fixture for each test, so each one gets its own temporary folder as the
// base path of its configuration. The tavvels folder below it is not made here: tests that need it
// call ensure_directories or save into it, and others check that a call did not create it.
class TavvelFiles : public ::testing::Test {
  protected:
    // Quiet mode keeps log lines out of the test output. The tests that look at log lines read
    // them through log::Capture, which must see them even in this mode.
    void SetUp() override { log::set_quiet(true); }
    filesystem::TavvelConfig config() const { return filesystem::TavvelConfig(tmp_.path()); }
    // The folder name is spelled out instead of being asked from the config, so a changed layout
    // in the library shows up as a failing test.
    fs::path dir() const { return tmp_.path() / "tavvels"; }
    // Parses a minimal document and then overwrites three fields, so everything else in the record
    // holds what the parser gives it. The template stays "T" unless a test replaces it.
    static types::Tavvel record(std::string id, std::string name, std::string description = "") {
        auto t = types::tavvel_from_yaml("id: x\nname: x\ntemplate: T\n");
        EXPECT_TRUE(t);
        t->id = std::move(id);
        t->name = std::move(name);
        t->description = std::move(description);
        return *t;
    }
    tavvel_test::TempDir tmp_{"tavvel-files"};
};

TEST_F(TavvelFiles, FileNamesComeFromIdsAndNeverLeaveTheFolder) {
    // Some literals are split after a hex escape because \x takes every hex digit that follows:
    // unsplit, the "be" of "ber" would join the escape before it. In the names, well-formed UTF-8
    // letters and the underscore stay, while dots, blanks, slashes, line breaks and the stray byte
    // each turn into one dash, so "../x" becomes "---x.yaml".
    const struct {
        const char* id;
        const char* name;
    } cases[] = {
        {"my-summary", "my-summary.yaml"},
        {"\xc3\x9c"
         "ber Plan/1",
         "\xc3\x9c"
         "ber-Plan-1.yaml"},
        {"../x", "---x.yaml"},
        {"a_b.c", "a_b-c.yaml"},
        {"..", "--.yaml"},
        {"x\ny\\z", "x-y-z.yaml"},
        {"\xd9\xa3"
         "x",
         "\xd9\xa3"
         "x.yaml"},
        {"a\xff"
         "b",
         "a-b.yaml"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(storage::file_name_for_id(c.id), c.name) << c.id;
        // A separator that survived in the name would add a path level and change the parent, so
        // this comparison catches an id that climbs out of the folder or goes below it.
        EXPECT_EQ(storage::get_tavvel_path(config(), c.id).parent_path(), dir()) << c.id;
    }
    EXPECT_FALSE(fs::exists(dir()));  // pure computation
}

TEST_F(TavvelFiles, SavedFileStartsWithTheTwoCommentLinesThenAnEmptyLine) {
    const fs::path path = dir() / "review.yaml";
    ASSERT_TRUE(storage::save_tavvel(record("review", "Review"), path));
    const std::string text = read_file(path);
    // Searching backwards from position 0 can only match at the very start, so a result of 0 means
    // "starts with". The empty description still gets its own line, a "# " with the trailing
    // blank.
    EXPECT_EQ(text.rfind("# Review\n# \n\nid: review\nname: Review\n", 0), 0u) << text;

    // A line break in the name or description stays inside the comment.
    auto tricky = record("tricky", "Two\nlines",
                         "a\r\nb\rc\xe2\x80\xa8"
                         "d\nid: evil");
    // The name gives two comment lines and the description five: CR LF counts as one break, and a
    // lone CR and U+2028 break the line too. A break copied as it is would end the comment and let
    // "id: evil" be read as a key.
    ASSERT_TRUE(storage::save_tavvel(tricky, dir() / "tricky.yaml"));
    const std::string t2 = read_file(dir() / "tricky.yaml");
    EXPECT_EQ(t2.rfind("# Two\n# lines\n# a\n# b\n# c\n# d\n# id: evil\n\n", 0), 0u) << t2;
    auto back = storage::load_tavvel(dir() / "tricky.yaml");
    ASSERT_TRUE(back) << back.error().full_message();
    EXPECT_EQ(back->id, "tricky");
    // The breaks are turned into new lines only in the comment; the values themselves come back
    // with the exact breaks they had.
    EXPECT_EQ(back->name, tricky.name);
    EXPECT_EQ(back->description, tricky.description);
}

TEST_F(TavvelFiles, SaveDropsBrokenReasonsButLeavesTheCallersRecordAlone) {
    auto t = record("a", "A");
    t.broken_reasons = std::vector<std::string>{"undeclared variable x"};
    ASSERT_TRUE(storage::save_tavvel(t, dir() / "a.yaml"));
    // This looks at the raw text of the file, since a loaded record could not tell a key that was
    // never written from one the loader ignores.
    EXPECT_EQ(read_file(dir() / "a.yaml").find("broken_reasons"), std::string::npos);
    ASSERT_TRUE(t.broken_reasons);
    EXPECT_EQ(t.broken_reasons->size(), 1u);
}

TEST_F(TavvelFiles, SaveRecreatesARemovedFolderAndReplacesTheFileWhole) {
    {
        // The inner scope ends the capture before the folder is removed, so only the lines of
        // ensure_directories are examined.
        log::Capture capture;
        ASSERT_TRUE(storage::ensure_directories(config()));
        EXPECT_TRUE(
            capture.contains("INFO Created tavvels directory at \"" + dir().string() + "\""));
    }
    // From here nobody calls ensure_directories again, so save_tavvel has to make the folder
    // itself.
    fs::remove_all(dir());
    ASSERT_TRUE(storage::save_tavvel(record("a", "First"), dir() / "a.yaml"));
    ASSERT_TRUE(storage::save_tavvel(record("a", "Second"), dir() / "a.yaml"));
    auto back = storage::load_tavvel(dir() / "a.yaml");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, "Second");
    EXPECT_EQ(back->loaded_from, (dir() / "a.yaml").string());
    // No temporary file is left behind.
    std::set<std::string> names;
    // Every entry is collected, whatever its name, so a leftover under any temporary name makes
    // the comparison fail.
    for (const auto& e : fs::directory_iterator(dir())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"a.yaml"});
}

// Two children save different contents to one path while the parent keeps loading it. A load may
// fail before the first save lands, but one that succeeds must hold one child's template whole.
TEST_F(TavvelFiles, TwoProcessesSavingTheSameFileNeverMixTheirBytes) {
    const fs::path path = dir() / "race.yaml";
    ASSERT_TRUE(storage::ensure_directories(config()));
    // The contents are large and made of a single letter each, so a file written in place would
    // have time to be seen half done, and any mixture would differ from both strings.
    const std::string big_a(200000, 'a');
    const std::string big_b(200000, 'b');
    std::vector<pid_t> children;
    for (const std::string* fill : {&big_a, &big_b}) {
        const pid_t pid = ::fork();
        // The child leaves through _exit on both paths. Returning would make it run the remaining
        // tests as well, and a plain exit would run handlers and flush buffers inherited from the
        // parent.
        if (pid == 0) {
            auto t = record("race", "R");
            t.template_ = *fill;
            for (int i = 0; i < 20; ++i) {
                if (!storage::save_tavvel(t, path)) ::_exit(1);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (int i = 0; i < 40; ++i) {
        auto t = storage::load_tavvel(path);
        if (!t) continue;  // not written yet
        EXPECT_TRUE(t->template_ == big_a || t->template_ == big_b);
    }
    // Waiting for both children also means that no writer is left, so the load after this loop has
    // no excuse to fail. WEXITSTATUS has a meaning only when WIFEXITED holds, hence the order of
    // the test.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto last = storage::load_tavvel(path);
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->template_ == big_a || last->template_ == big_b);
}

TEST_F(TavvelFiles, LoadFailuresSayWhichStepFailed) {
    ASSERT_TRUE(storage::ensure_directories(config()));
    // A byte that is not UTF-8 is reported by the reading step, before any YAML is parsed; the
    // next file is readable and fails only in the parser.
    write_file(dir() / "latin1.yaml", "id: a\nname: \xe9t\xe9\ntemplate: T\n");
    write_file(dir() / "notemplate.yaml", "id: a\nname: A\n");
    struct Case {
        fs::path path;
        std::string message;
        std::string cause;
    };
    std::vector<Case> cases = {
        {dir() / "latin1.yaml", "Failed to read tavvel file: " + (dir() / "latin1.yaml").string(),
         "UTF-8"},
        {dir() / "notemplate.yaml",
         "Failed to parse tavvel file: " + (dir() / "notemplate.yaml").string(),
         "missing field `template`"},
        {dir() / "missing.yaml", "Failed to read tavvel file: " + (dir() / "missing.yaml").string(),
         "No such file"},
    };
    // The special files are held until the test ends because the loads happen in a later loop.
    // Their names carry the number of the kind, which keeps the paths apart.
    std::vector<std::unique_ptr<tavvel_test::SpecialFile>> specials;
    for (const auto& special : tavvel_test::special_cases()) {
        const fs::path p = dir() / (std::string("special-") +
                                    std::to_string(static_cast<int>(special.kind)) + ".yaml");
        specials.push_back(std::make_unique<tavvel_test::SpecialFile>(special.kind, p));
        ASSERT_TRUE(specials.back()->made());
        cases.push_back({p, "Failed to read tavvel file: " + p.string(), special.reason});
    }
    for (const auto& c : cases) {
        auto t = storage::load_tavvel(c.path);
        ASSERT_FALSE(t) << c.path;
        // message() is the outer step with the path, compared in full; the cause underneath
        // appears only in full_message(), where a part of the text is enough.
        EXPECT_EQ(t.error().message(), c.message);
        EXPECT_NE(t.error().full_message().find(c.cause), std::string::npos)
            << t.error().full_message();
    }
}

TEST_F(TavvelFiles, LoadingTheFolderTakesOnlyTavvelFilesAndSkipsBadOnes) {
    EXPECT_TRUE(storage::load_all_tavvels(config())->empty());
    EXPECT_FALSE(fs::exists(dir()));  // a missing folder is not created

    const std::string body = "name: N\ntemplate: T\n";
    // Each file takes the first character of its own name as its id, so the ids found later tell
    // which files were read. Of this list only "a" and "b" may appear: "c" would mean that .YAML
    // was accepted, "_" that the draft was.
    for (const char* name :
         {"a.yaml", "b.yml", "c.YAML", "_draft.yaml", "notes.txt", ".yaml", "d.yaml.bak"}) {
        write_file(dir() / name,
                   std::string("id: ") + std::string(name).substr(0, 1) + "\n" + body);
    }
    write_file(dir() / "sub" / "e.yaml", "id: e\n" + body);
    // A folder with a matching name is not passed over silently: it is tried as a file and gives
    // the read warning checked below. The file in "sub" is simply never visited.
    fs::create_directories(dir() / "folder.yaml");
    write_file(dir() / "other.yaml", "id: alpha\n" + body);
    write_file(dir() / "broken.yaml", "id: [\n");
    // This repeats the id of a.yaml. Loading does not merge or reject duplicates, which is why the
    // ids are gathered in a multiset that expects "a" twice.
    write_file(dir() / "twin.yaml", "id: a\n" + body);

    log::Capture capture;
    auto all = storage::load_all_tavvels(config());
    ASSERT_TRUE(all) << all.error().message();
    std::multiset<std::string> ids;
    for (const auto& t : *all) {
        ids.insert(t.id);
        if (t.id == "alpha") EXPECT_EQ(t.loaded_from, (dir() / "other.yaml").string());
    }
    EXPECT_EQ(ids, (std::multiset<std::string>{"a", "a", "b", "alpha"}));
    EXPECT_TRUE(
        capture.contains("WARN Failed to load tavvel " + (dir() / "broken.yaml").string() +
                         ": Failed to parse tavvel file: " + (dir() / "broken.yaml").string()));
    EXPECT_TRUE(capture.contains("WARN Failed to load tavvel " + (dir() / "folder.yaml").string() +
                                 ": Failed to read tavvel file: "));
    EXPECT_TRUE(capture.contains("DEBUG Loaded tavvel: alpha from \"" +
                                 (dir() / "other.yaml").string() + "\""));
    // Bad files stay as they were.
    EXPECT_EQ(read_file(dir() / "broken.yaml"), "id: [\n");
}

TEST_F(TavvelFiles, DeleteRemovesTheFileOnlyAndAMissingOneIsFine) {
    ASSERT_TRUE(storage::save_tavvel(record("a", "A"), dir() / "a.yaml"));
    ASSERT_TRUE(storage::delete_tavvel(dir() / "a.yaml"));
    EXPECT_FALSE(fs::exists(dir() / "a.yaml"));
    // The file is already gone, and the second call still reports success, so callers need not
    // check for it first.
    EXPECT_TRUE(storage::delete_tavvel(dir() / "a.yaml"));
    // A link is removed, not what it points at.
    write_file(tmp_.path() / "outside.yaml", "keep");
    fs::create_symlink(tmp_.path() / "outside.yaml", dir() / "link.yaml");
    ASSERT_TRUE(storage::delete_tavvel(dir() / "link.yaml"));
    EXPECT_EQ(read_file(tmp_.path() / "outside.yaml"), "keep");
    // A folder under a tavvel's name is not removed.
    fs::create_directories(dir() / "dir.yaml");
    auto refused = storage::delete_tavvel(dir() / "dir.yaml");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Failed to delete tavvel file: " + (dir() / "dir.yaml").string());
}

TEST_F(TavvelFiles, AFolderThatCannotBeCreatedIsAnError) {
    // A regular file occupies the folder's path, so the directory cannot be made whatever rights
    // the test runs with.
    write_file(tmp_.path() / "tavvels", "a file where the folder should be");
    auto r = storage::ensure_directories(config());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to create tavvels directory");
}

}  // namespace
