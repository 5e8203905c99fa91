// The three block finders, parsing a document and reading its id.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "filesystem/frontmatter.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"
#include "util/file_read.hpp"

namespace {
namespace fs = std::filesystem;
using namespace tavvel_lib::filesystem::frontmatter;

// Feeds tables of small documents to the frontmatter functions and compares results and error
// texts. The three block finders come first, each with its own idea of what a block is, then the
// parser and the function that joins its two results back into a document. After that come the
// readers that take an id from YAML text or from a file on disk, and last the rules for
// generating, recognising and writing ids. Row names appear in the failure messages, and in the
// tests that read files they also become file names.
struct BoundsCase {
    std::string name;
    std::string text;
    bool found;
    std::string yaml;
    std::string rest;
};

TEST(FrontmatterBoundsTest, StandardFinder) {
    // A marker line is three hyphens at the start of a line, followed by nothing but whitespace.
    // The yaml part keeps its last line end and the rest begins after the closing marker's line
    // end, so "---\nid: a\n---\nbody\n" splits into "id: a\n" and "body\n".
    const std::vector<BoundsCase> cases = {
        {"plain", "---\nid: a\n---\nbody\n", true, "id: a\n", "body\n"},
        {"lone marker without line feed", "---", false, "", ""},
        {"lone marker with line feed", "---\n", false, "", ""},
        {"empty block", "---\n---\nbody", true, "", "body"},
        {"closing marker is the last line", "---\nid: a\n---", true, "id: a\n", ""},
        {"crlf", "---\r\nid: a\r\n---\r\nbody\r\n", true, "id: a\r\n", "body\r\n"},
        {"trailing space closes", "---\nid: a\n--- \nbody", true, "id: a\n", "body"},
        {"trailing tab opens", "---\t\nid: a\n---\nbody", true, "id: a\n", "body"},
        {"four hyphens close nothing", "---\nid: a\n----\nbody", false, "", ""},
        {"indented marker closes nothing", "---\nid: a\n ---\nbody", false, "", ""},
        {"document end is not a marker", "---\nid: a\n...\nbody", false, "", ""},
        {"leading whitespace is not skipped", "\n---\nid: a\n---\n", false, "", ""},
        // A byte-order mark is skipped; leading whitespace after it is not.
        {"byte-order mark", "\xEF\xBB\xBF---\nid: a\n---\nbody", true, "id: a\n", "body"},
        {"byte-order mark then blank line", "\xEF\xBB\xBF\n---\nid: a\n---\n", false, "", ""},
        {"byte-order mark inside the text", "x\n\xEF\xBB\xBF---\nid: a\n---\n", false, "", ""},
        {"first closing marker wins", "---\na: 1\n---\nb\n---\nc", true, "a: 1\n", "b\n---\nc"},
        {"no-break space is whitespace", "---\xC2\xA0\nid: a\n---\xE3\x80\x80\nx", true, "id: a\n",
         "x"},
    };
    for (const auto& c : cases) {
        auto b = frontmatter_bounds(c.text);
        ASSERT_EQ(b.has_value(), c.found) << c.name;
        // For rows without a block the yaml and rest columns are placeholders and are not
        // compared.
        if (!b) continue;
        EXPECT_EQ(b->yaml, c.yaml) << c.name;
        EXPECT_EQ(b->rest, c.rest) << c.name;
    }
}

TEST(FrontmatterBoundsTest, OtherFindersFollowTheirOwnRules) {
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> without;  // body_without_frontmatter
        std::size_t editor_offset;           // strip_frontmatter_matching_editor
    };
    // The offset counts bytes from the start of the text: 4 for the opening marker line, 6 for
    // "id: a\n" and 4 for the closing line make 14. One blank line ended by a bare line feed adds
    // 1, and a byte-order mark adds 3, giving 17. The editor's finder takes no block with CRLF
    // markers and reports 0, where body_without_frontmatter still finds the body. A closing marker
    // with a trailing space, which frontmatter_bounds accepts, is refused by both.
    const std::vector<Case> cases = {
        {"plain", "---\nid: a\n---\nbody", "body", 14},
        {"blank line after the block", "---\nid: a\n---\n\nbody", "body", 15},
        {"crlf", "---\r\nid: a\r\n---\r\n\r\nbody", "body", 0},
        {"crlf without blank line", "---\r\nid: a\r\n---\r\nbody", "body", 0},
        {"lf marker then crlf body", "---\nid: a\n---\n\r\nbody", "body", 14},
        {"trailing space", "---\nid: a\n--- \nbody", std::nullopt, 0},
        {"leading blank line", "\n---\nid: a\n---\nbody", std::nullopt, 0},
        {"no closing marker", "---\nid: a\nbody", std::nullopt, 0},
        {"first line not examined", "---x\nid: a\n---\nbody", "body", 15},
        {"marker at the end", "---\nid: a\n---", "", 13},
        {"bom", "\xEF\xBB\xBF---\nid: a\n---\nbody", "body", 17},
        {"bom without a block", "\xEF\xBB\xBFbody", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(body_without_frontmatter(c.text), c.without) << c.name;
        auto e = strip_frontmatter_matching_editor(c.text);
        EXPECT_EQ(e.offset, c.editor_offset) << c.name;
        // With offset 0 the body is the whole text, so a caller gets a usable body even when no
        // block is found.
        EXPECT_EQ(e.body, std::string_view(c.text).substr(c.editor_offset)) << c.name;
    }
}

TEST(ParseFrontmatterTest, ErrorsAndBody) {
    struct Case {
        std::string name;
        std::string text;
        std::string error_prefix;  // empty: success
        std::string body;
    };
    // A missing opening marker and a missing closing marker give different errors, and a lone
    // "---" counts as unclosed. Whitespace before the block is allowed, unlike in
    // frontmatter_bounds. An empty block is found by that finder but fails here, because parsing
    // needs a YAML mapping.
    const std::vector<Case> cases = {
        {"no block", "# Title\n", "Document does not have frontmatter", ""},
        {"bom", "\xEF\xBB\xBF---\nid: a\n---\n\nbody", "", "body"},
        {"bom without a block", "\xEF\xBB\xBF# Title", "Document does not have frontmatter", ""},
        {"unclosed", "---\nid: a\n", "Frontmatter not properly closed", ""},
        {"lone marker", "---", "Frontmatter not properly closed", ""},
        {"empty block", "---\n---\nbody", "Failed to parse frontmatter YAML: ", ""},
        {"list", "---\n- a\n---\nbody", "Failed to parse frontmatter YAML: ", ""},
        {"duplicate known key", "---\nid: a\nid: b\n---\n",
         "Failed to parse frontmatter YAML: ", ""},
        {"leading whitespace allowed", "\n \n---\nid: a\n---\n\n\nbody\n", "", "body\n"},
        // Only blank lines go: an indented first line (a code block) keeps its indentation.
        {"indented body", "---\nid: a\n---\n\n \t\n    code\n", "", "    code\n"},
        {"blank crlf lines", "---\nid: a\n---\r\n\r\n\tx\r\n", "", "\tx\r\n"},
        {"crlf", "---\r\nid: a\r\n---\r\n\r\nbody\r\n", "", "body\r\n"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_frontmatter(c.text);
        if (c.error_prefix.empty()) {
            ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message();
            EXPECT_EQ(parsed->second, c.body) << c.name;
            // Every row that succeeds uses the id "a", so a new successful row must do the same.
            EXPECT_EQ(parsed->first.id, "a") << c.name;
            EXPECT_TRUE(try_parse_frontmatter(c.text).has_value()) << c.name;
        } else {
            ASSERT_FALSE(parsed) << c.name;
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            EXPECT_EQ(parsed.error().message().rfind(c.error_prefix, 0), 0u)
                << c.name << ": " << parsed.error().message();
            // A YAML error goes on with details after its prefix, so only the prefix is compared.
            // The other two messages have nothing more to add and must match in full.
            if (c.error_prefix != "Failed to parse frontmatter YAML: ") {
                EXPECT_EQ(parsed.error().message(), c.error_prefix) << c.name;
            }
            EXPECT_FALSE(try_parse_frontmatter(c.text).has_value()) << c.name;
        }
    }
}

TEST(ParseFrontmatterTest, CombineNormalisesFraming) {
    auto parsed = parse_frontmatter(
        "\n---\nid: doc_0123456789ab\ncreated: 2024-01-02T03:04:05Z\n"
        "modified: 2024-01-02T03:04:05Z\n---\n\n\nHello\n");
    ASSERT_TRUE(parsed);
    auto text = combine_frontmatter_and_body(parsed->first, parsed->second);
    ASSERT_TRUE(text);
    // The line feed before the block is gone and the two blank lines after it have become one. The
    // status line is written although the input had none, so joining a parsed document does not
    // always give back the same fields.
    EXPECT_EQ(*text,
              "---\nid: doc_0123456789ab\ncreated: 2024-01-02T03:04:05Z\n"
              "modified: 2024-01-02T03:04:05Z\nstatus: active\n---\n\nHello\n");
}

TEST(ReadIdTest, FromYaml) {
    struct Case {
        std::string yaml;
        std::optional<std::string> id;
    };
    // Only a non-empty YAML string counts as an id: '12345' in quotes is one, while the bare 12345
    // is a number and gives nothing. The shape of the text is not checked here, which is why
    // "anything goes" is accepted.
    const std::vector<Case> cases = {
        {"id: doc_0123456789ab", "doc_0123456789ab"},
        {"title: x\nid: anything goes", "anything goes"},
        {"id: '12345'", "12345"},
        {"id: 12345", std::nullopt},
        {"id: ''", std::nullopt},
        {"id:", std::nullopt},
        {"id: null", std::nullopt},
        {"id: true", std::nullopt},
        {"id: [a]", std::nullopt},
        {"- id: a", std::nullopt},
        {"title: x", std::nullopt},
        {"id: a\nid: b", std::nullopt},  // not valid YAML for the reader
        {"id: [unclosed", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_id_from_yaml(c.yaml), c.id) << c.yaml;
}

class ReadFrontmatterIdTest : public ::testing::Test {
  protected:
    ReadFrontmatterIdTest() : tmp_("tavvel-fm-id") {}
    // Returns the path so that a test can write a file and read it within one expression.
    fs::path write(const std::string& name, const std::string& content) {
        const fs::path p = tmp_.path() / name;
        tavvel_test::write_file(p, content);
        return p;
    }
    // GoogleTest builds a new fixture object for each test, so files written by one test are not
    // seen by another.
    tavvel_test::TempDir tmp_;
};

TEST_F(ReadFrontmatterIdTest, SmallFiles) {
    struct Case {
        std::string name;
        std::string content;
        std::optional<std::string> id;
    };
    // The reader gives nothing both for a missing id and for YAML that does not parse, so a caller
    // cannot tell the two apart. The row with the NUL passes its length of 24 because a string
    // built from the bare literal would stop at the NUL, after 18 bytes.
    const std::vector<Case> cases = {
        {"plain", "---\nid: doc_aa\n---\nbody", "doc_aa"},
        {"blank lines first", "\n\n  \n---\nid: doc_aa\n---\n", "doc_aa"},
        {"crlf", "---\r\nid: doc_aa\r\n---\r\nbody", "doc_aa"},
        {"empty block", "---\n---\nbody", std::nullopt},
        {"number id", "---\nid: 12345\n---\n", std::nullopt},
        {"empty id", "---\nid: \"\"\n---\n", std::nullopt},
        {"bom", "\xEF\xBB\xBF---\nid: doc_aa\n---\n", "doc_aa"},
        {"bom and blank lines", "\xEF\xBB\xBF\n\n---\nid: doc_aa\n---\n", "doc_aa"},
        {"invalid utf8 in body is tolerated", "---\nid: doc_aa\n---\n\xFF\xFE", "doc_aa"},
        {"broken yaml", "---\nid: [doc\n---\n", std::nullopt},
        {"list", "---\n- doc_aa\n---\n", std::nullopt},
        {"no block", "# doc_aa\n", std::nullopt},
        // Blocks that once brought the whole program down when read.
        {"explicit key, tab, literal", "---\n? i:\t|\n---\nbody", std::nullopt},
        {"explicit key, tab, folded", "---\nid: doc_aa\n? note:\t>\n---\nbody", std::nullopt},
        // A NUL no longer ends the block early, leaving an id before it to be read.
        {"nul after the id", std::string("---\nid: doc_aa\nx: \0\n---\n", 24), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_frontmatter_id(write(c.name + ".md", c.content)), c.id) << c.name;
        auto parsed = parse_frontmatter(c.content);
        // The rows are picked by their names: those containing "tab" or "nul" must also fail in
        // parse_frontmatter with a YAML error. Renaming such a row drops the extra check, and a
        // new row with those letters in its name is held to it.
        if (c.name.find("tab") != std::string::npos || c.name.find("nul") != std::string::npos) {
            ASSERT_FALSE(parsed) << c.name;
            EXPECT_EQ(parsed.error().message().rfind("Failed to parse frontmatter YAML: ", 0), 0u);
        }
    }
    EXPECT_EQ(read_frontmatter_id(tmp_.path() / "missing.md"), std::nullopt);
}

TEST_F(ReadFrontmatterIdTest, OnlyRegularFilesWithinTheLimitAreRead) {
    for (const auto& c : tavvel_test::special_cases()) {
        const fs::path p = tmp_.path() / "special.md";
        fs::remove_all(p);
        tavvel_test::SpecialFile special(c.kind, p);
        ASSERT_TRUE(special.made()) << tavvel_test::special_kind_name(c.kind);
        EXPECT_EQ(read_frontmatter_id(p), std::nullopt) << tavvel_test::special_kind_name(c.kind);
    }
    // A block at the head of a file past the document limit is not read.
    const std::string block = "---\nid: doc_bb\n---\n";
    const fs::path big = tmp_.path() / "big.md";
    const off_t limit = static_cast<off_t>(tavvel_lib::util::kMaxDocumentBytes);
    // The size limit is inclusive and applies to the file as a whole. At exactly the limit the id
    // is read; with one byte more it is not, although the block at the front is the same.
    ASSERT_TRUE(tavvel_test::make_sparse_file(big, limit, block));
    EXPECT_EQ(read_frontmatter_id(big), "doc_bb");
    ASSERT_TRUE(tavvel_test::make_sparse_file(big, limit + 1, block));
    EXPECT_EQ(read_frontmatter_id(big), std::nullopt);
}

TEST_F(ReadFrontmatterIdTest, HeadOfSixtyFourKibibytes) {
    const std::string block = "---\nid: doc_bb\n---\n";
    struct Case {
        std::string name;
        std::string content;
        std::optional<std::string> id;
    };
    // The filler of 70000 bytes is longer than the 64 KiB head, which is 65536 bytes. A block that
    // closes inside the head still gives no id when a bad byte stands far behind it, so large
    // files are held to valid UTF-8 throughout. The two computed rows end right at the head size
    // and one byte before it, where a full read and a short read meet.
    const std::vector<Case> cases = {
        // The closing marker lies beyond the head: the whole file is read.
        {"long block", "---\nid: doc_bb\nnote: " + std::string(70000, 'x') + "\n---\nbody",
         "doc_bb"},
        {"exactly the head size",
         [&] {
             std::string s = block;
             // The padding is worked out from the block's length, so the total stays at
             // kIdHeadBytes if the block changes. The subtraction is unsigned, so the block must
             // stay shorter than the head.
             s += std::string(kIdHeadBytes - s.size(), 'b');
             return s;
         }(),
         "doc_bb"},
        {"one byte short of the head",
         [&] {
             std::string s = block;
             s += std::string(kIdHeadBytes - 1 - s.size(), 'b');
             return s;
         }(),
         "doc_bb"},
        {"large with invalid utf8", block + std::string(70000, 'b') + "\xFF", std::nullopt},
        {"large without block", std::string(70000, 'b') + "\n" + block, std::nullopt},
        {"large after whitespace", std::string(100, '\n') + block + std::string(70000, 'b'),
         "doc_bb"},
        {"large after a byte-order mark", "\xEF\xBB\xBF" + block + std::string(70000, 'b'),
         "doc_bb"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_frontmatter_id(write(c.name + ".md", c.content)), c.id) << c.name;
    }
    // Small files with invalid UTF-8 are decoded with replacement characters.
    EXPECT_EQ(read_frontmatter_id(write("small-invalid.md", block + "\xFF")), "doc_bb");
    // A full head that is invalid UTF-8 right at its end still reads the whole file strictly.
    std::string cut = block + std::string(kIdHeadBytes - block.size() - 1, 'b') + "\xC3\xA9";
    // The block, the filler and the first byte of a two-byte character fill the head exactly, and
    // the second byte falls just past it. The head alone therefore ends in the middle of a
    // character, while the whole file is valid UTF-8.
    ASSERT_EQ(cut.size(), kIdHeadBytes + 1);
    EXPECT_EQ(read_frontmatter_id(write("cut.md", cut)), "doc_bb");
}

TEST(DocumentIdTest, GeneratedIdsAreRemintable) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = generate_document_id();
        EXPECT_EQ(id.size(), 16u);
        EXPECT_TRUE(is_remintable_id(id)) << id;
        seen.insert(id);
    }
    // A set drops duplicates, so its size equals the number of rounds only if no id came up twice.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(DocumentIdTest, RemintableShape) {
    // The shape is "doc_" followed by exactly twelve lowercase hexadecimal digits, 16 characters
    // in all. "note_0123456789a" is also 16 long, so that row fails on its prefix and not on its
    // length.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"doc_0123456789ab", true},   {"doc_abcdefabcdef", true},  {"doc_0123456789AB", false},
        {"doc_0123456789abc", false}, {"DOC_0123456789ab", false}, {"doc_0123456789a", false},
        {"doc_0123456789ag", false},  {"note_0123456789a", false}, {"", false},
    };
    for (const auto& [id, expected] : cases) EXPECT_EQ(is_remintable_id(id), expected) << id;
}

TEST(DocumentIdTest, ExtensionRules) {
    struct Case {
        std::string path;
        bool allowed;
        std::string message;
    };
    // Case does not matter for the extension, and a name such as ".md", whose only dot comes
    // first, has none. In the message the path keeps its case and its quotes as they are, while
    // the extension is lowercased and escaped: M"D is shown as "m\"d". An extension that is not
    // valid UTF-8 is shown as empty, with a replacement character in the path.
    const std::vector<Case> cases = {
        {"/w/notes.md", true, ""},
        {"/w/NOTES.MD", true, ""},
        {"/w/a.Markdown", true, ""},
        {"/w/a.txt", true, ""},
        {"/w/report.pdf", false,
         "Document id helpers refuse non-markdown file: /w/report.pdf (ext=\"pdf\")."},
        {"/w/README", false, "Document id helpers refuse non-markdown file: /w/README (ext=\"\")."},
        {"/w/.md", false, "Document id helpers refuse non-markdown file: /w/.md (ext=\"\")."},
        {"/w/a.M\"D", false,
         "Document id helpers refuse non-markdown file: /w/a.M\"D (ext=\"m\\\"d\")."},
        {std::string("/w/a.\xFF"), false,
         "Document id helpers refuse non-markdown file: /w/a.\xEF\xBF\xBD (ext=\"\")."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(can_have_frontmatter(c.path), c.allowed) << c.path;
        auto s = validate_markdown_extension(c.path);
        EXPECT_EQ(bool(s), c.allowed) << c.path;
        if (!s) {
            EXPECT_EQ(s.error().message(), c.message);
        }
    }
}

TEST(IdYamlTest, SetAndInjectKeepOrder) {
    struct Case {
        std::string name;
        std::string yaml;
        std::string set;     // set_id_in_yaml(yaml, "doc_new") or an error text
        std::string inject;  // inject_id_into_yaml(yaml, "doc_new")
    };
    // An existing id is replaced where it stands, whatever its type, and a missing one is added as
    // the first key. Blank or null YAML becomes a block holding just the id, while a list or a
    // scalar is refused. The two functions agree on every row here.
    const std::vector<Case> cases = {
        {"id in the middle", "title: T\nid: old\ntags:\n  - a\n",
         "title: T\nid: doc_new\ntags:\n  - a\n", "title: T\nid: doc_new\ntags:\n  - a\n"},
        {"no id", "title: T\n", "id: doc_new\ntitle: T\n", "id: doc_new\ntitle: T\n"},
        {"empty", "  \n", "id: doc_new\n", "id: doc_new\n"},
        {"null", "~", "id: doc_new\n", "id: doc_new\n"},
        {"number id is replaced where it stands", "a: 1\nid: 12345\n", "a: 1\nid: doc_new\n",
         "a: 1\nid: doc_new\n"},
        {"list", "- a\n", "Frontmatter is not a YAML mapping", "Frontmatter is not a YAML mapping"},
        {"scalar", "just text", "Frontmatter is not a YAML mapping",
         "Frontmatter is not a YAML mapping"},
        {"broken", "a: [1", "Invalid YAML frontmatter: ", "Invalid YAML frontmatter: "},
    };
    for (const auto& c : cases) {
        for (const auto& [got, want] :
             {std::pair{set_id_in_yaml(c.yaml, "doc_new"), c.set},
              std::pair{inject_id_into_yaml(c.yaml, "doc_new"), c.inject}}) {
            // The wanted text is either YAML or an error, and the result decides how it is read. A
            // mix-up still fails: an unexpected success does not equal the error text, and an
            // unexpected error does not start with the YAML.
            if (got) {
                EXPECT_EQ(*got, want) << c.name;
            } else {
                EXPECT_EQ(got.error().message().rfind(want, 0), 0u)
                    << c.name << ": " << got.error().message();
                // Only the "Invalid YAML frontmatter: " message may go on with more detail; the
                // other error has to match in full.
                EXPECT_TRUE(want.rfind("Invalid", 0) == 0 || got.error().message() == want);
            }
        }
    }
}

}  // namespace
