// The front-matter editor: an operation's keys are written where they stand or where they
// belong, and every other byte of the file (comments, quoting, flow lists, times as written,
// spacing, line ends, the marker lines and the body) stays as it was.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "filesystem/frontmatter.hpp"
#include "filesystem/frontmatter_edit.hpp"
#include "util/yaml.hpp"

namespace {

namespace fm = tavvel_lib::filesystem::frontmatter;
namespace yaml = tavvel_lib::util::yaml;

// Parses the YAML that a test states as plain text. A function that returns a value cannot use
// ASSERT_TRUE, so a parse failure is recorded with EXPECT_TRUE and the caller goes on with an
// empty mapping instead of reading a missing result.
yaml::Node node(const std::string& text) {
    auto parsed = yaml::parse(text);
    EXPECT_TRUE(parsed) << parsed.error().message();
    return parsed ? *parsed : yaml::Node::mapping();
}

// One edit as data: the file before, the change to its record, and the file expected after it.
// Both texts hold the complete file, markers and body included, because the comparison is byte for
// byte.
struct RecordCase {
    const char* name;
    std::string text;
    // Applied to a copy of the parsed record, so what it sets is the whole difference between
    // before and after. Storing it with this signature lets the cases pass generic lambdas.
    std::function<void(fm::DocumentFrontmatter&)> change;
    std::string expected;
};

// Empty on purpose: TEST_P needs a class that carries the parameter, and the cases share no
// set-up.
class RecordEdits : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordEdits, WriteOnlyWhatTheOperationSet) {
    const RecordCase& c = GetParam();
    auto parsed = fm::parse_frontmatter(c.text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    // A copy, because the editor takes both states. Changing parsed->first itself would leave no
    // difference to write.
    fm::DocumentFrontmatter after = parsed->first;
    c.change(after);
    auto out = fm::edit_frontmatter_record(c.text, parsed->first, after);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, c.expected);
    // The file still reads, and the same body.
    auto again = fm::parse_frontmatter(*out);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->second, parsed->second);
}

// gtest finds this printer through the namespace of RecordCase, so it has to stay in the same one.
// Failure output then shows the case name, which the numbered test names lack.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

// 2 January 2025, 03:04 UTC. The case that sets modified expects it written as
// 2025-01-02T03:04:00Z, with seconds and a Z although the value is built from hours and minutes
// only.
const auto kSometime = std::chrono::sys_days{std::chrono::year{2025} / 1 / 2} +
                       std::chrono::hours{3} + std::chrono::minutes{4};

// The expected texts show where a new key belongs: tags between title and status, category between
// created and status, summary after status, and the extra key reviewer after owner. A replaced
// value takes the rest of its line along: 'Lease' loses its quotes when it becomes New, and "#
// saved" goes with the old modified time. The tests are named Case0 to Case11 by position, since
// gtest allows no spaces in such names; a case inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    HandWritten, RecordEdits,
    ::testing::Values(
        RecordCase{"flow list, comments, quoting and +00:00 kept; a new key after its neighbour",
                   "---\n# by hand\nid: doc_a\ntitle: \"Quarterly\"   # quoted\n"
                   "tags: [finance, q3]\ncreated: 2024-05-01T10:00:00+00:00\nstatus: 'active'\n"
                   "---\nBody\n",
                   [](auto& r) { r.summary = "Short."; },
                   "---\n# by hand\nid: doc_a\ntitle: \"Quarterly\"   # quoted\n"
                   "tags: [finance, q3]\ncreated: 2024-05-01T10:00:00+00:00\nstatus: 'active'\n"
                   "summary: Short.\n---\nBody\n"},
        RecordCase{"CR LF line ends and a body without a final line break",
                   "---\r\nid: doc_b\r\ntitle: 'Lease'\r\nrelated: [a, b]\r\n---\r\n"
                   "Body without newline",
                   [](auto& r) { r.title = "New"; },
                   "---\r\nid: doc_b\r\ntitle: New\r\nrelated: [a, b]\r\n---\r\n"
                   "Body without newline"},
        RecordCase{"a new key takes the block's CR LF line ends", "---\r\nid: doc_k\r\n---\r\nB",
                   [](auto& r) { r.summary = "S"; }, "---\r\nid: doc_k\r\nsummary: S\r\n---\r\nB"},
        RecordCase{"odd spacing and a body right after the marker",
                   "---\nid:    doc_c\ntitle:   Notes\nstatus:    draft\n---\nBody right after.\n",
                   [](auto& r) { r.tags = {"x"}; },
                   "---\nid:    doc_c\ntitle:   Notes\ntags:\n  - x\nstatus:    draft\n---\n"
                   "Body right after.\n"},
        RecordCase{"modified replaced where it stands, created left as written",
                   "---\nid: doc_d\ncreated: 2024-05-01T10:00:00+00:00\n"
                   "modified: 2024-05-01T10:00:00+00:00 # saved\n---\n\nText\n",
                   [](auto& r) { r.modified = kSometime; },
                   "---\nid: doc_d\ncreated: 2024-05-01T10:00:00+00:00\n"
                   "modified: 2025-01-02T03:04:00Z\n---\n\nText\n"},
        RecordCase{"a removed key takes its lines and leaves the comments around it",
                   "---\nid: doc_e\n# about the summary\nsummary: |\n  Two lines\n  here\n"
                   "# after\nowner: Ann\n---\nB\n",
                   [](auto& r) { r.summary.reset(); },
                   "---\nid: doc_e\n# about the summary\n# after\nowner: Ann\n---\nB\n"},
        RecordCase{"below a changed mapping only its changed key is written",
                   "---\nid: doc_f\ntavvel:   # memory\n  # kept by the chat\n  tone: 'formal'\n"
                   "  constraints: [Be brief]\n  focus: rent\n---\nB\n",
                   [](auto& r) {
                       // Here tone has the same value as 'formal' in the file, so its quoted line
                       // must stay. Only constraints differs, by one more item, and its flow list
                       // comes back as a block list.
                       r.tavvel = node("tone: formal\nconstraints: [Be brief, Cite]\nfocus: rent");
                   },
                   "---\nid: doc_f\ntavvel:   # memory\n  # kept by the chat\n  tone: 'formal'\n"
                   "  constraints:\n    - Be brief\n    - Cite\n  focus: rent\n---\nB\n"},
        RecordCase{"a new key below a mapping goes before the key that follows it",
                   "---\nid: doc_g\ntavvel:\n  focus: rent\n---\nB\n",
                   [](auto& r) { r.tavvel = node("tone: formal\nfocus: rent"); },
                   "---\nid: doc_g\ntavvel:\n  tone: formal\n  focus: rent\n---\nB\n"},
        RecordCase{"a byte-order mark and a blank line before the block stay",
                   "\xEF\xBB\xBF\n---\nid: doc_h\n---\nBody\n", [](auto& r) { r.title = "T"; },
                   "\xEF\xBB\xBF\n---\nid: doc_h\ntitle: T\n---\nBody\n"},
        RecordCase{"a new key at the end comes before a closing comment",
                   "---\nid: doc_l\nowner: Ann\n# end\n---\nB\n",
                   [](auto& r) { r.extra.emplace_back("reviewer", yaml::Node::string("Bo")); },
                   "---\nid: doc_l\nowner: Ann\nreviewer: Bo\n# end\n---\nB\n"},
        RecordCase{"values the record reads in its own way stay as written",
                   "---\nid: doc_m\ntitle: Untitled\ntags: []\ncreated: 2024-05-01T12:00:00+02:00\n"
                   "status: \"draft\"\nsummary: ''\n---\nB\n",
                   [](auto& r) { r.category = "law"; },
                   "---\nid: doc_m\ntitle: Untitled\ntags: []\ncreated: 2024-05-01T12:00:00+02:00\n"
                   "category: law\nstatus: \"draft\"\nsummary: ''\n---\nB\n"},
        RecordCase{"a flow mapping block is written anew, the rest of the file kept",
                   "---\n{id: doc_n, title: X}\n---\nBody\n", [](auto& r) { r.summary = "S"; },
                   "---\nid: doc_n\ntitle: X\nsummary: S\n---\nBody\n"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// The text has no id, but the parsed record does. With that record as both before and after there
// is no difference to write, so the plain call returns the text unchanged.
TEST(FrontmatterEdit, AStoredKeyIsWrittenWhenTheBlockLacksIt) {
    const std::string text = "---\ntitle: X   # mine\n---\nB\n";
    auto parsed = fm::parse_frontmatter(text);
    ASSERT_TRUE(parsed);
    const auto& record = parsed->first;
    auto plain = fm::edit_frontmatter_record(text, record, record);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, text);
    // The last argument names keys to write if the block lacks them, even without a difference.
    // The id goes above title, and the comment on the title line stays.
    auto stored = fm::edit_frontmatter_record(text, record, record, {"id"});
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, "---\nid: " + record.id + "\ntitle: X   # mine\n---\nB\n");
}

// Before and after are equal here too, yet a block is written, because the text has none to leave
// alone. It goes behind the byte-order mark, which must stay the first bytes of the file.
TEST(FrontmatterEdit, ATextWithoutABlockGetsAWholeOne) {
    fm::DocumentFrontmatter record;
    record.title = "Plain";
    // The escape \xBF ends only because P is not a hexadecimal digit. A text starting with a
    // letter from A to F would be read as part of the escape, so the literal would have to be
    // split.
    auto out = fm::edit_frontmatter_record("\xEF\xBB\xBFPlain text\n", record, record);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "\xEF\xBB\xBF" + *fm::serialize_frontmatter(record) + "\nPlain text\n");
}

// Line by line does not give what was meant: the block is written anew, and only the block.
TEST(FrontmatterEdit, WhatTheLinesCannotCarryIsWrittenAsAWholeBlock) {
    // These cases call the editor with YAML nodes instead of records, so before has to state the
    // values the text holds, with aliases resolved. In the first, dropping base would leave *b
    // without its anchor, so owner is written out as Ann. In the second, YAML takes the lone CR as
    // a line break and sees two keys on what is one line when only LF is counted.
    const struct {
        const char* name;
        std::string text, before, after, expected;
    } cases[] = {
        {"an alias whose anchor goes", "---\nid: doc_j\nbase: &b Ann\nowner: *b\n---\nB\n",
         "id: doc_j\nbase: Ann\nowner: Ann", "id: doc_j\nowner: Ann",
         "---\nid: doc_j\nowner: Ann\n---\nB\n"},
        {"a line break the line count cannot follow", "---\nid: doc_o\rtitle: X\n---\nB\n",
         "id: doc_o\ntitle: X", "id: doc_o\ntitle: Y", "---\nid: doc_o\ntitle: Y\n---\nB\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = fm::edit_frontmatter(c.text, node(c.before), node(c.after));
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(*out, c.expected);
    }
}

TEST(FrontmatterEdit, NothingToChangeLeavesTheTextAsItIs) {
    // The flow mapping and the lone CR are forms that the tests above see rewritten as a whole
    // block once a value changes. Without a change they must come back byte for byte, as must the
    // anchor and its alias.
    for (const std::string text : {"---\n{id: doc_n, title: X}\n---\nBody\n",
                                   "---\nid: doc_p\nowner: &o Ann\nreviewer: *o\n---\nB\n",
                                   "---\nid: doc_q\rtitle: X\n---\nB\n"}) {
        SCOPED_TRACE(text);
        auto parsed = fm::parse_frontmatter(text);
        ASSERT_TRUE(parsed) << parsed.error().message();
        auto out = fm::edit_frontmatter_record(text, parsed->first, parsed->first);
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(*out, text);
    }
}

// A key that starts with a byte-order mark is written plain by the emitter and read back as
// another mapping: the change is refused instead of losing keys on the next read.
TEST(FrontmatterEdit, ABlockThatWouldNotReadBackIsNotWritten) {
    // The flow mapping matters: adding summary makes the editor write the whole block anew, so the
    // odd key has to pass through the emitter instead of staying on an untouched line.
    const std::string text = "---\n{\xEF\xBB\xBF key: a, other: b}\n---\nBody\n";
    auto parsed = fm::parse_frontmatter(text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    fm::DocumentFrontmatter after = parsed->first;
    after.summary = "S";
    auto out = fm::edit_frontmatter_record(text, parsed->first, after);
    // Either outcome passes: a text that reads back as exactly the wanted record, or an error
    // saying that nothing was written. What fails is a success whose text reads back differently.
    if (out) {
        auto again = fm::parse_frontmatter(*out);
        ASSERT_TRUE(again) << *out;
        EXPECT_EQ(again->first, after) << *out;
    } else {
        EXPECT_NE(out.error().message().find("nothing was written"), std::string::npos)
            << out.error().message();
    }
}

// With no key in the block there is no neighbour to place owner by, so it goes below the comment.
// After an existing key it is the other way round: reviewer above goes before the closing comment.
TEST(FrontmatterEdit, ABlockOfCommentsTakesItsFirstKeyAfterThem) {
    auto out = fm::edit_frontmatter("---\n# nothing yet\n---\nBody\n", yaml::Node::mapping(),
                                    node("owner: Ann"));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, "---\n# nothing yet\nowner: Ann\n---\nBody\n");
}

TEST(FrontmatterEdit, RefusesWhatIsNoBlock) {
    // In turn: no block at all, a block that is not valid YAML, and one whose root is a list.
    // Unlike edit_frontmatter_record, this form does not add a block to a text that has none.
    for (const std::string text :
         {"no block\n", "---\nnot: [closed\n---\nB\n", "---\n- a\n---\n"}) {
        SCOPED_TRACE(text);
        // The after mapping holds a key that before lacks, so there is a real change to write and
        // the refusal is not mixed up with the case of nothing to do.
        EXPECT_FALSE(fm::edit_frontmatter(text, yaml::Node::mapping(), node("a: 1")));
    }
}

}  // namespace
