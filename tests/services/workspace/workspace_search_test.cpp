// The plain line search: how a line matches (case, Unicode, front matter, line ends, context,
// limits), which files a walk reads (names, sizes, depth, special files, links), how the
// limit is shared between roots, and the search grouped by file with the rest of one file.

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "services/workspace/workspace_search.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = tavvel_lib::services::workspace_search;
using tavvel_test::write_file;
using ws::FileSearchResult;

// What a test looks at in one hit.
struct Hit {
    uint64_t line;
    std::string content;
    std::string before;
    std::string after;

    // Lets EXPECT_EQ compare whole vectors of hits: line, content and both contexts must agree,
    // and so must the order of the hits.
    friend bool operator==(const Hit&, const Hit&) = default;
};

// gtest picks this up to print a Hit when a comparison fails. The quotes show an empty context or
// a stray space.
std::ostream& operator<<(std::ostream& os, const Hit& h) {
    return os << "{" << h.line << " '" << h.content << "' before '" << h.before << "' after '"
              << h.after << "'}";
}

// Keeps the order of the results and drops path, name, score and whole-file count, so a table row
// states only what the line matcher decides. Tests that care about the dropped fields read them
// from the results directly.
std::vector<Hit> hits_of(const std::vector<FileSearchResult>& results) {
    std::vector<Hit> out;
    for (const auto& r : results) {
        out.push_back({r.line_number, r.line_content, r.context_before, r.context_after});
    }
    return out;
}

// Runs the search on text in memory, with no files involved. A context is an empty string both
// when there is no neighbouring line and when that line is blank, so the rows cannot tell the two
// apart.
TEST(WorkspaceSearchMatching, LinesMatchAsTheyShould) {
    struct Case {
        const char* name;
        std::string text;
        std::string query;
        std::size_t limit;
        std::vector<Hit> expected;
    };
    const std::string fm5 = "---\nid: doc_0123456789ab\ntitle: T\ntags: []\nsummary: s\n---\n\n";
    const Case cases[] = {
        {"case is ignored, line kept as written",
         "a contract\nCONTRACT law\nsubcontracts here\ncontrat\n",
         "Contract",
         10,
         {{1, "a contract", "", "CONTRACT law"},
          {2, "CONTRACT law", "a contract", "subcontracts here"},
          {3, "subcontracts here", "CONTRACT law", "contrat"}}},
        {"front matter is not counted",
         fm5 + "First body line\nsecond\n",
         "first",
         10,
         {{1, "First body line", "", "second"}}},
        {"front matter keys are not searched", fm5 + "body\n", "summary", 10, {}},
        {"an unclosed block is body",
         "---\nsummary: s\n",
         "summary",
         10,
         {{2, "summary: s", "---", ""}}},
        {"one line has no context", "only needle", "NEEDLE", 10, {{1, "only needle", "", ""}}},
        {"last line has no after", "x\nneedle\n", "needle", 10, {{2, "needle", "x", ""}}},
        {"crlf line ends are dropped",
         "a\r\nb needle\r\nc\r\n",
         "needle",
         10,
         {{2, "b needle", "a", "c"}}},
        {"a lone cr stays in the line", "a\rneedle\nb", "needle", 10, {{1, "a\rneedle", "", "b"}}},
        {"empty query takes first lines",
         "one\ntwo\nthree\n",
         "",
         2,
         {{1, "one", "", "two"}, {2, "two", "one", "three"}}},
        {"final line end adds no line", "one\n", "", 10, {{1, "one", "", ""}}},
        {"blank lines count", "\n\nneedle", "needle", 10, {{3, "needle", "", ""}}},
        {"limit cuts the hits",
         "n1\nn2\nn3\n",
         "n",
         2,
         {{1, "n1", "", "n2"}, {2, "n2", "n1", "n3"}}},
        {"limit zero", "needle\n", "needle", 0, {}},
        {"one hit per line",
         "needle needle\nx needle\n",
         "needle",
         10,
         {{1, "needle needle", "", "x needle"}, {2, "x needle", "needle needle", ""}}},
        {"hits at line starts and ends",
         "end NEEDLE\nneedle start\n\nneedle",
         "Needle",
         10,
         {{1, "end NEEDLE", "", "needle start"},
          {2, "needle start", "end NEEDLE", ""},
          {4, "needle", "", ""}}},
        {"a query across a line end matches nothing", "a\nb\n", "a\nb", 10, {}},
        {"a query with the dropped carriage return", "a\r\nb\n", "a\r", 10, {}},
        {"ascii and other lines mixed",
         "café needle\nNEEDLE\n",
         "needle",
         10,
         {{1, "café needle", "", "NEEDLE"}, {2, "NEEDLE", "café needle", ""}}},
        {"cyrillic", "Привет мир\nother\n", "ПРИВЕТ", 10, {{1, "Привет мир", "", "other"}}},
        {"polish", "ŻÓŁW i kot\n", "żółw", 10, {{1, "ŻÓŁW i kot", "", ""}}},
        {"greek", "Αθήνα\n", "ΑΘΉΝΑ", 10, {{1, "Αθήνα", "", ""}}},
        // Full mapping: capital I with dot above becomes i and a combining dot.
        {"full lower-case mapping",
         "İstanbul\n",
         "i\xCC\x87stanbul",
         10,
         {{1, "İstanbul", "", ""}}},
        {"no folding beyond lower case", "STRASSE\n", "straße", 10, {}},
    };
    for (const Case& c : cases) {
        const auto got = ws::search_content(c.text, "(open document)", c.query, c.limit);
        EXPECT_EQ(hits_of(got), c.expected) << c.name;
    }
}

// Text without a file has no path, so the caller's label stands in for both path and name.
// Comparing the score with == is fine because 1.0f is held exactly.
TEST(WorkspaceSearchMatching, InMemoryHitsCarryTheLabelAndTheFixedScore) {
    const auto got = ws::search_content("needle\n", "(open document)", "needle", 5);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].file_path, "(open document)");
    EXPECT_EQ(got[0].file_name, "(open document)");
    EXPECT_EQ(got[0].score, 1.0f);
}

// Compares the dumped text and not a parsed object, because only the text shows the order of the
// keys. The whole-file count, file_hits, is not set here and has no key in the expected output.
TEST(WorkspaceSearchMatching, HitsAreSerialisedWithTheirKeysInOrder) {
    // The values go in by position, so reordering the fields of FileSearchResult breaks this line
    // or quietly swaps strings of the same type.
    FileSearchResult r{"/w/a.md", "a.md", 3, "line", "before", "after", 1.0f};
    const tavvel_lib::Json j = r;
    EXPECT_EQ(j.dump(),
              R"({"filePath":"/w/a.md","fileName":"a.md","lineNumber":3,"lineContent":"line",)"
              R"("contextBefore":"before","contextAfter":"after","score":1.0})");
}

TEST(WorkspaceSearchMatching, LongLinesAreCutAroundTheMatchAtCharacterBoundaries) {
    const std::string cut = std::string(ws::kCutMark);
    const std::string wide(300000, 'a');
    // In the "wide characters" case the first run of Greek takes 600000 bytes, so its characters
    // start at even offsets. The match is 5 bytes long (2 + 1 + 2), so the second run starts at
    // 600005 and its characters sit at odd offsets. A cut that only rounded to even numbers would
    // split a letter there.
    const std::string greek = "\u03b1\u03b2\u03b3";  // two bytes each: a cut off a boundary shows
    std::string many_greek;
    for (int i = 0; i < 100000; ++i) many_greek += greek;
    // The two flags say at which ends of the returned line the cut mark must stand. A match at the
    // very start or end of a long line leaves that end uncut, and the 19-byte line gets no mark at
    // all.
    const struct {
        std::string name;
        std::string line;
        std::string query;
        bool cut_front;
        bool cut_back;
    } cases[] = {
        {"middle", wide + "NEEDLE" + wide, "needle", true, true},
        {"start", "NEEDLE" + wide, "needle", false, true},
        {"end", wide + "NEEDLE", "needle", true, false},
        {"wide characters", many_greek + "\u00c9t\u00e9" + many_greek, "\u00e9t\u00e9", true, true},
        {"short", "a short NEEDLE line", "needle", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The long line stands twice, so the first hit has a long line as its context after. Limit
        // 1 keeps the second copy from becoming a hit of its own.
        const std::string text = "before\n" + c.line + "\n" + c.line + "\nafter\n";
        const auto got = ws::search_content(text, "(open document)", c.query, 1);
        ASSERT_EQ(got.size(), 1u);
        const std::string& line = got[0].line_content;
        // The byte limit covers the text kept from the line; a mark at either end comes on top,
        // hence twice the mark's size.
        EXPECT_LE(line.size(), ws::kMaxHitLineBytes + 2 * cut.size());
        EXPECT_TRUE(tavvel_lib::util::valid_utf8(line));
        // rfind with position 0 looks only at the start of the line, so this is a prefix test that
        // does not scan the rest.
        EXPECT_EQ(line.rfind(cut, 0) == 0, c.cut_front);
        EXPECT_EQ(line.size() >= cut.size() &&
                      line.compare(line.size() - cut.size(), cut.size(), cut) == 0,
                  c.cut_back);
        // The match is in what is sent, with room before it.
        std::string lowered;
        // Lowering byte by byte is enough for the ASCII queries only. The cast matters because
        // tolower is undefined for negative values, which a plain char can hold for bytes above
        // 0x7F.
        for (char ch : line)
            lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // 0xC3 is the first UTF-8 byte of "é", so finding it marks the one query that tolower
        // cannot handle. That case looks for the match as it was written in the line instead.
        const bool ascii = c.query.find('\xc3') == std::string::npos;
        if (ascii)
            EXPECT_NE(lowered.find(c.query), std::string::npos);
        else
            EXPECT_NE(line.find("\u00c9t\u00e9"), std::string::npos);
        // The context line below the hit is cut as well, its start kept.
        const std::string& after = got[0].context_after;
        EXPECT_LE(after.size(), ws::kMaxHitLineBytes + 2 * cut.size());
        EXPECT_TRUE(tavvel_lib::util::valid_utf8(after));
        // A context line has no match to centre on, so it keeps its beginning. Sixteen bytes are
        // enough to show this: in the "start" case they are NEEDLE and ten a's, and in the Greek
        // case eight whole letters.
        if (c.line.size() > ws::kMaxHitLineBytes) {
            EXPECT_EQ(after.substr(0, 16), c.line.substr(0, 16));
        } else {
            EXPECT_EQ(after, c.line);
        }
        EXPECT_EQ(got[0].context_before, "before");
    }
}

// Gives a test a temporary folder with two siblings: root_, which is searched, and outside_, which
// the search may reach only through links or "..". Files are laid out with put(), and found()
// turns a search of root_ into a map that can be compared in one step.
class WorkspaceSearchWalk : public ::testing::Test {
  protected:
    void SetUp() override {
        tavvel_lib::log::set_quiet(true);
        // The tests compare paths as text, through lexically_relative and parent_path. Resolving
        // links in the temporary path first keeps a hit's path and the root's path from differing
        // in spelling.
        base_ = fs::canonical(tmp_.path());
        root_ = base_ / "root";
        outside_ = base_ / "outside";
        fs::create_directories(root_);
        fs::create_directories(outside_);
    }
    // Returns the full path so that a test can search or delete the same file later. Callers name
    // folders that do not exist yet, such as "sub/deeper/x.md", and rely on write_file to make
    // them.
    fs::path put(const fs::path& folder, const std::string& rel, const std::string& content) {
        write_file(folder / rel, content);
        return folder / rel;
    }
    // The found files relative to `root_`, each with how many hits it gave.
    std::map<std::string, int> found(const std::string& query, std::size_t limit = 1000) {
        auto r = ws::search_workspace_multi({root_}, query, limit);
        // A failed EXPECT does not stop the function, and ASSERT cannot be used in one that
        // returns a value, so the check below returns an empty map before *r is touched. The error
        // message is read only when the check fails.
        EXPECT_TRUE(r) << r.error().message();
        std::map<std::string, int> out;
        if (!r) return out;
        for (const auto& hit : *r)
            ++out[fs::path(hit.file_path).lexically_relative(root_).string()];
        return out;
    }
    // Builds a relative folder path with a closing slash: nested(2) gives "d1/d2/", and a file
    // name can be appended as it is.
    static std::string nested(int levels) {
        std::string rel;
        for (int i = 1; i <= levels; ++i) rel += "d" + std::to_string(i) + "/";
        return rel;
    }

    tavvel_test::TempDir tmp_{"tavvel-textsearch"};
    fs::path base_, root_, outside_;
};

// The whole map is compared, so a file that should be skipped fails the test by appearing, and a
// wanted file fails it by being absent or by giving more than one hit.
TEST_F(WorkspaceSearchWalk, ReadsOnlyTheDocumentFilesItShould) {
    struct Case {
        std::string rel;
        std::string content;
        bool found;
    };
    // The extension decides in any letter case, names starting with a dot are left out at any
    // level, and folders such as node_modules and dist get no special treatment. A file that is
    // not valid UTF-8 is skipped whole, even though its "needle" is plain ASCII. A document below
    // 20 nested folders is still read, one below 21 is not.
    const Case cases[] = {
        {"notes.md", "needle", true},
        {"Upper.MARKDOWN", "needle", true},
        {"plain.Txt", "needle", true},
        {"report.pdf", "needle", false},
        {"README", "needle", false},
        {"data.json", "needle", false},
        {".md", "needle", false},
        {".hidden.md", "needle", false},
        {".git/HEAD.md", "needle", false},
        {".cache/x.md", "needle", false},
        {"sub/.private/x.md", "needle", false},
        {"node_modules/pkg/readme.md", "needle", true},
        {"dist/out.md", "needle", true},
        {"sub/deeper/x.md", "needle", true},
        {"latin1.md", "caf\xE9 needle", false},
        {"bad.txt", "needle \xFF", false},
        {nested(20) + "deep20.md", "needle", true},
        {nested(21) + "deep21.md", "needle", false},
    };
    std::map<std::string, int> expected;
    for (const Case& c : cases) {
        put(root_, c.rel, c.content);
        if (c.found) expected[c.rel] = 1;
    }
    EXPECT_EQ(found("needle"), expected);
}

TEST_F(WorkspaceSearchWalk, FilesAboveTenMebibytesAreSkipped) {
    // The limit is inclusive: a file of exactly this size is searched and one byte more rules it
    // out. The sparse files have the wanted size without that much data being written, and the
    // needle in them gives a single hit.
    const auto limit = static_cast<off_t>(ws::kMaxSearchFileBytes);
    ASSERT_TRUE(tavvel_test::make_sparse_file(root_ / "exact.md", limit, "needle\n"));
    ASSERT_TRUE(tavvel_test::make_sparse_file(root_ / "over.md", limit + 1, "needle\n"));
    ASSERT_TRUE(tavvel_test::make_sparse_file(root_ / "twelve.md", 12 << 20, "needle\n"));
    EXPECT_EQ(found("needle"), (std::map<std::string, int>{{"exact.md", 1}}));
    // The search of one named file must apply the same size limit as the walk, with an empty
    // result and not an error for the larger file.
    EXPECT_TRUE(ws::search_single_file(root_ / "twelve.md", "needle", 5).empty());
    EXPECT_EQ(ws::search_single_file(root_ / "exact.md", "needle", 5).size(), 1u);
}

TEST_F(WorkspaceSearchWalk, SpecialFilesAndLinksLeavingTheRootAreNeverRead) {
    put(root_, "real.md", "needle");
    put(root_, "inner/kept.md", "needle");
    put(outside_, "secret.md", "needle");
    put(outside_, "folder/secret.md", "needle");
    // Holds the special files for the whole test, so they are still in place when the walk runs.
    // The names are numbered by the vector's size before the insert: special-0.md, special-1.md
    // and so on. They end in .md so that the name alone does not exclude them.
    std::vector<std::unique_ptr<tavvel_test::SpecialFile>> specials;
    for (const auto& c : tavvel_test::special_cases()) {
        const auto name = std::string("special-") + std::to_string(specials.size()) + ".md";
        specials.push_back(std::make_unique<tavvel_test::SpecialFile>(c.kind, root_ / name));
        // Without this check a special file that could not be made would look just like one the
        // walk rightly passed over.
        ASSERT_TRUE(specials.back()->made()) << tavvel_test::special_kind_name(c.kind);
    }
    fs::create_symlink(outside_ / "secret.md", root_ / "out.md");
    fs::create_symlink(outside_ / "folder", root_ / "outdir");
    // A relative target is resolved from the folder holding the link, here root_, so this reaches
    // the same file as out.md by another spelling.
    fs::create_symlink("../outside/secret.md", root_ / "relative-out.md");
    fs::create_symlink(root_ / "missing.md", root_ / "dangling.md");
    // A link to a file inside the root is a hit under its own name, so real.md and alias.md are
    // both expected. Folders differ: one reached by several names is walked once.
    fs::create_symlink(root_ / "real.md", root_ / "alias.md");
    // Links that lead back up would repeat the walk without end.
    fs::create_symlink(root_, root_ / "inner" / "up1");
    fs::create_symlink(root_, root_ / "inner" / "up2");
    fs::create_symlink(root_ / "inner", root_ / "again");

    const auto got = found("needle");
    // The folder reached twice is searched once, under whichever name the walk met first.
    int inner_hits = 0;
    for (const auto& [rel, n] : got) {
        EXPECT_EQ(n, 1) << rel;
        EXPECT_EQ(rel.find("secret"), std::string::npos) << rel;
        EXPECT_EQ(rel.find("special-"), std::string::npos) << rel;
        EXPECT_NE(rel, "out.md");
        EXPECT_NE(rel, "relative-out.md");
        // Either inner/kept.md or again/kept.md is right, depending on which name the walk meets
        // first, so the test counts by file name and not by path.
        if (fs::path(rel).filename() == "kept.md") inner_hits += n;
    }
    EXPECT_EQ(inner_hits, 1);
    EXPECT_EQ(got.count("real.md"), 1u);
    EXPECT_EQ(got.count("alias.md"), 1u);
    // The three are real.md, alias.md and one kept.md. The exact size also rules out anything not
    // named above, such as the dangling link or a second trip through up1 or up2.
    EXPECT_EQ(got.size(), 3u);
}

TEST_F(WorkspaceSearchWalk, SingleFileSearchTakesOnlyReadableDocuments) {
    const auto md = put(root_, "notes.md", "needle one\nneedle two\n");
    const auto pdf = put(root_, "notes.pdf", "needle");
    // Opening a pipe for reading normally waits for a writer, and /dev/zero below never ends. A
    // search that opened or read these like ordinary files would hang the test instead of failing
    // it.
    tavvel_test::NamedPipe pipe(root_ / "pipe.md");
    ASSERT_TRUE(pipe.made());
    fs::create_symlink("/dev/zero", root_ / "zero.md");
    struct Case {
        fs::path path;
        std::size_t limit;
        std::size_t hits;
    };
    // Whatever cannot be searched gives an empty result, not an error: a wrong extension, a pipe,
    // a link to a device, a missing file, a folder. The notes.md rows show that the limit counts
    // hits, down to zero.
    const Case cases[] = {
        {md, 5, 2},
        {md, 1, 1},
        {md, 0, 0},
        {pdf, 5, 0},
        {root_ / "pipe.md", 5, 0},
        {root_ / "zero.md", 5, 0},
        {root_ / "none.md", 5, 0},
        {root_, 5, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ws::search_single_file(c.path, "NEEDLE", c.limit).size(), c.hits)
            << c.path << " limit " << c.limit;
    }
    const auto hits = ws::search_single_file(md, "needle", 5);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].file_path, md.string());
    EXPECT_EQ(hits[0].file_name, "notes.md");
}

TEST_F(WorkspaceSearchWalk, ARootThatIsNoFolderGivesNothing) {
    // The file holds the needle and has a document's extension, so an empty result shows that a
    // root must be a folder. A missing root and an empty list of roots also succeed with no hits.
    const auto file = put(base_, "file.md", "needle");
    auto r = ws::search_workspace_multi({file, base_ / "missing"}, "needle", 10);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->empty());
    auto none = ws::search_workspace_multi({}, "needle", 10);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// Each root holds one file whose lines all match, so a root's walk order is line order.
TEST_F(WorkspaceSearchWalk, TheLimitIsSharedFairlyBetweenRoots) {
    struct Case {
        std::vector<int> hits_per_root;
        std::size_t limit;
        std::vector<uint64_t> shares;
    };
    // What a root cannot use goes to the others. With 20, 2 and 20 hits and a limit of 20, the
    // second root gives its 2 and the remaining 18 split into 9 and 9. With 3 and 50, the second
    // gets 17. An uneven rest goes to the earlier root: a limit of 4 over three full roots gives
    // 2, 1, 1. When there are fewer hits than the limit, as with 2 and 1, they are all returned.
    const Case cases[] = {
        {{20, 2, 20}, 20, {9, 2, 9}}, {{50, 50}, 20, {10, 10}},
        {{3, 50}, 20, {3, 17}},       {{50, 3}, 20, {17, 3}},
        {{0, 5}, 3, {0, 3}},          {{5, 5, 5}, 4, {2, 1, 1}},
        {{2, 1}, 20, {2, 1}},         {{7}, 0, {0}},
    };
    int round = 0;
    for (const Case& c : cases) {
        std::vector<fs::path> roots;
        for (std::size_t i = 0; i < c.hits_per_root.size(); ++i) {
            // A fresh folder per case keeps files of earlier cases out of the roots: the first
            // case uses case0/0, case0/1 and case0/2.
            const fs::path root = base_ / ("case" + std::to_string(round)) / std::to_string(i);
            std::string text;
            for (int k = 0; k < c.hits_per_root[i]; ++k) text += "hit " + std::to_string(k) + "\n";
            put(root, "only.md", text);
            roots.push_back(root);
        }
        ++round;
        auto r = ws::search_workspace_multi(roots, "HIT", c.limit);
        ASSERT_TRUE(r) << r.error().message();
        // Grouped by root in root order, each group from its first hit on.
        std::vector<uint64_t> shares(roots.size(), 0);
        // This index only moves forward. It steps over roots without hits, but a hit from an
        // earlier root after one from a later root finds no match ahead, runs the index to the end
        // and fails the assertion.
        std::size_t root = 0;
        for (const auto& hit : *r) {
            while (root < roots.size() && fs::path(hit.file_path).parent_path() != roots[root]) {
                ++root;
            }
            ASSERT_LT(root, roots.size()) << "hit out of root order: " << hit.file_path;
            ++shares[root];
            // Every line in the file matches, so the n-th hit of a root must be on line n. This
            // shows that a share is the root's first hits without gaps, not just the right number
            // of them.
            EXPECT_EQ(hit.line_number, shares[root]) << hit.file_path;
        }
        EXPECT_EQ(shares, c.shares) << "limit " << c.limit;
    }
}

// Four hits exist in two files of two each, so a limit of 3 has to cut inside the second file
// read. Only the total is checked, which holds whichever folder the walk enters first.
TEST_F(WorkspaceSearchWalk, ARootStopsAtTheLimitAcrossItsFiles) {
    put(root_, "a/one.md", "needle\nneedle\n");
    put(root_, "b/two.md", "needle\nneedle\n");
    auto r = ws::search_workspace_multi({root_}, "needle", 3);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->size(), 3u);
}

// A handbook that matches on every line must not hide the small files after it.
TEST_F(WorkspaceSearchWalk, AGroupedSearchListsEveryMatchingFile) {
    std::string handbook;
    for (int i = 0; i < 5000; ++i) handbook += "clause " + std::to_string(i) + "\n";
    put(root_, "a-handbook.md", handbook);
    // Each of these 300 files has one hit, on its second line. Starting at 1000 keeps the numbers
    // at four digits, from c1000 to c1299.
    for (int i = 0; i < 300; ++i) {
        put(root_, "contracts/c" + std::to_string(1000 + i) + ".md", "intro\nthe Clause\nend\n");
    }
    put(root_, "z-none.md", "nothing here\n");
    struct Case {
        ws::Grouping grouping;
        std::size_t files;
        std::size_t handbook_hits;
    };
    // The pairs are hits per file, then number of files. 301 is the handbook plus the 300
    // contracts; z-none.md has no hit and is not counted. With {3, 10} the file limit cuts the
    // list to 10, the handbook among them. A zero in either place gives no hits at all.
    const Case cases[] = {
        {{3, 400}, 301, 3}, {{3, 10}, 10, 3}, {{1, 400}, 301, 1}, {{0, 400}, 0, 0}, {{3, 0}, 0, 0}};
    for (const Case& c : cases) {
        auto r = ws::search_workspace_grouped({root_}, "clause", c.grouping);
        ASSERT_TRUE(r) << r.error().message();
        std::map<std::string, std::vector<const FileSearchResult*>> by_file;
        std::vector<std::string> order;
        // by_file keeps pointers into the result, which stay valid because r is not changed while
        // they are in use. A path goes into order when its first hit is seen, so order lists the
        // files as the search returned them.
        for (const auto& hit : *r) {
            const auto rel = fs::path(hit.file_path).lexically_relative(root_).string();
            if (by_file[rel].empty()) order.push_back(rel);
            by_file[rel].push_back(&hit);
        }
        const std::string at = "per file " + std::to_string(c.grouping.per_file) + ", files " +
                               std::to_string(c.grouping.files);
        EXPECT_EQ(by_file.size(), c.files) << at;
        // Each file's hits stand together, in walk order, and carry the file's whole count.
        EXPECT_EQ(order.size(), by_file.size()) << at;
        // The checks below take the front and back of these lists, which is undefined when they
        // are empty.
        if (c.files == 0) continue;
        EXPECT_EQ(order.front(), "a-handbook.md") << at;
        EXPECT_EQ(by_file["a-handbook.md"].size(), c.handbook_hits) << at;
        // The count is of all matching lines, 5000, although at most 3 hits of the file are
        // returned. That the last returned hit is on line handbook_hits shows that the kept ones
        // come from the top of the file.
        EXPECT_EQ(by_file["a-handbook.md"].front()->file_hits, 5000u) << at;
        EXPECT_EQ(by_file["a-handbook.md"].back()->line_number, c.handbook_hits) << at;
        // The last file listed is a contract in the remaining cases, with a single matching line.
        EXPECT_EQ(by_file[order.back()].front()->file_hits, 1u) << at;
    }
}

TEST_F(WorkspaceSearchWalk, TheFilesOfAGroupedSearchAreSharedBetweenRoots) {
    const fs::path other = base_ / "other";
    for (int i = 0; i < 6; ++i) put(root_, "r" + std::to_string(i) + ".md", "hit\nhit\n");
    put(other, "o.md", "hit\n");
    // At most 2 hits per file and 4 files in all. An even split would give each root 2 files, but
    // the second has only one, so the first root gets 3. That makes 3 files with 2 hits and 1 file
    // with 1 hit: 7 hits.
    auto r = ws::search_workspace_grouped({root_, other}, "hit", {2, 4});
    ASSERT_TRUE(r) << r.error().message();
    std::set<std::string> files;
    for (const auto& hit : *r) files.insert(hit.file_path);
    EXPECT_EQ(files.size(), 4u);
    EXPECT_TRUE(files.count(fs::path(other / "o.md").string())) << "the second root is heard";
    EXPECT_EQ(r->size(), 7u);
}

TEST_F(WorkspaceSearchWalk, TheRestOfOneFileIsAnsweredOnlyInsideARoot) {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "needle " + std::to_string(i) + "\n";
    const fs::path inside = put(root_, "big.md", text);
    put(outside_, "secret.md", "needle\n");
    fs::create_symlink(outside_ / "secret.md", root_ / "out.md");
    put(root_, "notes.bin", "needle\n");

    auto rest = ws::search_file_in_roots({root_}, inside, "NEEDLE", 25);
    ASSERT_TRUE(rest) << rest.error().message();
    ASSERT_EQ(rest->size(), 25u);
    EXPECT_EQ(rest->back().line_number, 25u);
    EXPECT_EQ(rest->front().file_hits, 40u);

    struct Refused {
        fs::path path;
        std::string message;
    };
    // A path is judged by where it leads, not by how it is spelled: out.md and the ".." path both
    // begin with the root but end up outside it. A relative path is refused even though the root
    // holds a big.md. notes.bin lies in the root, so it passes the folder check and is refused for
    // its type, with the other message.
    const Refused refused[] = {
        {outside_ / "secret.md", "is not in a workspace folder."},
        {root_ / "out.md", "is not in a workspace folder."},
        {root_ / ".." / "outside" / "secret.md", "is not in a workspace folder."},
        {fs::path("big.md"), "is not in a workspace folder."},
        {root_ / "notes.bin", "is not a document file."},
    };
    for (const auto& c : refused) {
        auto r = ws::search_file_in_roots({root_}, c.path, "needle", 25);
        ASSERT_FALSE(r) << c.path;
        // Looks for the fixed part of the message only, so the rest of its wording is left open.
        EXPECT_NE(r.error().message().find(c.message), std::string::npos)
            << c.path << ": " << r.error().message();
    }
    // Deleted while its hits are shown: nothing more to show, not a failure.
    fs::remove(inside);
    // The folder check has to accept a path whose file no longer exists; otherwise this call would
    // fail like the refused paths above.
    auto gone = ws::search_file_in_roots({root_}, inside, "needle", 25);
    ASSERT_TRUE(gone) << gone.error().message();
    EXPECT_TRUE(gone->empty());
}

}  // namespace
