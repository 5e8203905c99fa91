// The line-based document parser: its block rules, word count, front matter and files.

#include <gtest/gtest.h>

#include "services/index/document_parser.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace {

using namespace tavvel_lib::services::document_parser;
using tavvel_lib::database::models::ParsedBlockDto;

// Flattens each parsed block to "type:depth:content", so a case can list its expected blocks as
// plain strings: "## Head" becomes "heading:2:Head", and the blocks that are not headings show
// depth 0. Word count, raw content and front matter are dropped here and checked separately.
std::vector<std::string> blocks_of(const std::string& text) {
    std::vector<std::string> out;
    for (const ParsedBlockDto& b : parse_content(text).blocks)
        out.push_back(b.block_type + ":" + std::to_string(b.depth) + ":" + b.content);
    return out;
}

TEST(DocumentParser, BlockRules) {
    // Several cases mark a boundary. Six hashes is the deepest heading, so seven stay text; a list
    // number may be long ("2024.") or missing (". dotted"). An indented dash still starts a list
    // item, but an indented ">" stays text. An unclosed fence holding only blank lines gives no
    // block, while a closed empty one gives an empty code block.
    struct Case {
        const char* text;
        std::vector<std::string> blocks;
    } cases[] = {
        {"#Tags", {"heading:1:Tags"}},
        {"#", {"heading:1:"}},
        {"####### x", {"text:0:####### x"}},
        {"2024. was a year", {"list_item:0:was a year"}},
        {"Hello. World", {"text:0:Hello. World"}},
        {"x\n\n  > quoted", {"text:0:x", "text:0:> quoted"}},
        {"  - item", {"list_item:0:item"}},
        {"```\n```", {"code:0:"}},
        {"```\nnever closed", {"code:0:never closed"}},
        {"```\n\n", {}},
        {"```python\nx = 1\n```", {"code:0:x = 1"}},
        {"para line\n## Head", {"text:0:para line", "heading:2:Head"}},
        {"> a\n> b", {"quote:0:a\nb"}},
        {"> a\nb", {"quote:0:a", "text:0:b"}},
        {"one\n  two\n\nthree", {"text:0:one\n  two", "text:0:three"}},
        {"text\n> q", {"text:0:text", "quote:0:q"}},
        {"> > >deep", {"quote:0:deep"}},
        {">> > deep", {"quote:0:> deep"}},
        {"* star\n+ plus\n- dash", {"list_item:0:star", "list_item:0:plus", "list_item:0:dash"}},
        {". dotted", {"list_item:0:dotted"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(blocks_of(c.text), c.blocks);
    }
    // Compares two parses with each other, so CRLF input must give the same blocks as LF, with no
    // stray carriage return left in the content.
    EXPECT_EQ(blocks_of("> a\r\n> b\r\n\r\n# H\r\n"), blocks_of("> a\n> b\n\n# H\n"));
}

TEST(DocumentParser, FrontMatterWordsAndBody) {
    const auto only = parse_content("---\ntitle: T\nid: doc_abc\n---\n");
    EXPECT_TRUE(only.blocks.empty());
    EXPECT_EQ(only.word_count, 0);
    EXPECT_EQ(only.raw_content, "");
    EXPECT_EQ(only.frontmatter.id, std::optional<std::string>("doc_abc"));

    // The count covers the fence lines too, although the code block leaves them out. The double
    // space adds no empty word, and U+3000, the ideographic space, separates words like an
    // ordinary one.
    const auto counted = parse_content("```python\ncode  here\n```\n\u00e9t\u00e9\u3000mot");
    EXPECT_EQ(counted.word_count, 6);  // ```python, code, here, ```, été, mot

    tavvel_lib::log::Capture capture;
    // The list is never closed, so the YAML is invalid. The parse still succeeds and keeps the
    // whole text, delimiters included, as the body.
    const std::string broken = "---\nkey: [unclosed\n---\nBody";
    const auto a = parse_content(broken);
    // Parsing the same text twice shows that the id filled in for unreadable front matter is new
    // on each parse, not derived from the content.
    const auto b = parse_content(broken);
    EXPECT_TRUE(capture.contains("Failed to parse frontmatter: "));
    ASSERT_TRUE(a.frontmatter.id && b.frontmatter.id);
    EXPECT_NE(*a.frontmatter.id, *b.frontmatter.id);
    EXPECT_EQ(a.raw_content, broken);
    ASSERT_FALSE(a.blocks.empty());
    EXPECT_EQ(a.blocks[0].content.substr(0, 3), "---");

    tavvel_lib::Json j = a;
    // Pins the order of the fields as well as their names.
    EXPECT_EQ(j.begin().key(), "frontmatter");
    EXPECT_TRUE(j.contains("wordCount"));
    EXPECT_TRUE(j.contains("rawContent"));
}

TEST(DocumentParser, Files) {
    tavvel_test::TempDir dir;
    tavvel_test::write_file(dir / "ok.md", "# Title\n\nBody text\n");
    auto ok = parse_file(dir / "ok.md");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->blocks.size(), 2u);
    EXPECT_FALSE(parse_file(dir / "missing.md"));
    // The byte 0xff cannot occur in UTF-8. The space after it also ends the hex escape, which
    // would otherwise take in the "b" as another digit.
    tavvel_test::write_file(dir / "bad.md", "bad \xff bytes");
    auto bad = parse_file(dir / "bad.md");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("not valid UTF-8"), std::string::npos);
}

}  // namespace
