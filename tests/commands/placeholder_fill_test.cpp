// Filling by name: the worked example, values that are empty, hold line breaks or read like
// placeholders, and the identity keys that a new document must not take from its source.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/placeholder_fill.hpp"
#include "filesystem/frontmatter.hpp"
#include "placeholders/replace.hpp"
#include "util/yaml.hpp"

namespace {

using namespace tavvel_lib::commands::placeholders;
using tavvel_lib::placeholders::replace::replace_placeholders;
using tavvel_lib::placeholders::replace::Values;

// The two-byte é ahead of the first placeholder makes byte offsets run one past character counts
// from there on, so a replacement that mixed the two would cut in the wrong place. AMOUNT occurs
// with a type, bare, and inside a ~~~ fence.
const std::string kExample =
    "Caf\xc3\xa9 {{CLIENT_NAME}} owes [AMOUNT:money].\n"
    "~~~\n"
    "[AMOUNT]\n"
    "~~~\n"
    "Pay [AMOUNT] by {{DUE:date}} to [CLIENT_NAME:text].\n";

// The fenced [AMOUNT] stays although AMOUNT has a value, and {{DUE:date}} stays whole, type
// included, because DUE has none. The text has no front matter, so replace_placeholders and fill
// must agree on it.
TEST(PlaceholderFilling, WorkedExampleLeavesCodeAndMissingValuesAlone) {
    const Values values = {{"CLIENT_NAME", "Acme"}, {"AMOUNT", "100 EUR"}};
    const std::string want =
        "Caf\xc3\xa9 Acme owes 100 EUR.\n~~~\n[AMOUNT]\n~~~\nPay 100 EUR by {{DUE:date}} to "
        "Acme.\n";
    EXPECT_EQ(replace_placeholders(kExample, values), want);
    EXPECT_EQ(fill(kExample, values), want);
}

TEST(PlaceholderFilling, ValuesGoInVerbatimInOnePass) {
    struct Case {
        const char* label;
        std::string text;
        Values values;
        std::string want;
    };
    // One pass means inserted text is not scanned again: with A = "[B]" and B = "x", "[A] [B]"
    // gives "[B] x", not "x x". In the last case the second [A] starts at byte 13 of the source
    // but at byte 12 of the result, because the first [A] grows from 3 to 10 bytes and [BBBBBB]
    // shrinks from 8 to 0.
    const std::vector<Case> cases = {
        {"empty value removes both forms", "a[N]b{{N:date}}c", {{"N", ""}}, "abc"},
        {"empty map changes nothing", "[N] {{M}}", {}, "[N] {{M}}"},
        {"a value holding a placeholder stays literal",
         "[A] [B]",
         {{"A", "[B]"}, {"B", "x"}},
         "[B] x"},
        {"markup and YAML are not escaped", "[A]", {{"A", "*b* <i>: 'q'"}}, "*b* <i>: 'q'"},
        {"no trimming", "<[A]>", {{"A", "  x  "}}, "<  x  >"},
        {"names compare byte for byte", "[A] [a]", {{"a", "x"}}, "[A] [a]"},
        {"unused names are ignored", "[A]", {{"Z", "x"}}, "[A]"},
        {"code is never changed", "`[A]` [A]\n\n    [A]\n", {{"A", "x"}}, "`[A]` x\n\n    [A]\n"},
        {"longer and shorter values keep later offsets",
         "[A]-[BBBBBB]-[A]",
         {{"A", "long value"}, {"BBBBBB", ""}},
         "long value--long value"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(replace_placeholders(c.text, c.values), c.want) << c.label;
}

// CR and LF each turn into a space of their own, so "a\r\nb\nc" becomes "a  b c" with two spaces
// after the a. replace_placeholders has no notion of front matter and puts the value in unchanged
// in both places; the difference comes from fill.
TEST(PlaceholderFilling, LineBreaksOfAValueBecomeSpacesInFrontMatterOnly) {
    const std::string text = "---\ntitle: [T]\n---\nBody [T]\n";
    const Values values = {{"T", "a\r\nb\nc"}};
    EXPECT_EQ(fill(text, values), "---\ntitle: a  b c\n---\nBody a\r\nb\nc\n");
    EXPECT_EQ(replace_placeholders(text, values), "---\ntitle: a\r\nb\nc\n---\nBody a\r\nb\nc\n");
}

TEST(PlaceholderFilling, IdentityLinesLeaveTheFrontMatter) {
    struct Case {
        const char* label;
        std::string text;
        std::string want;
    };
    // An identity key takes the lines below it that start with a space or a tab, and an empty line
    // ends that run. When no other key remains the fences go too, with the line breaks behind
    // them. If the body then starts with a rule, one line feed is kept in front, since a "---" on
    // the first line would open a new front matter block.
    const std::vector<Case> cases = {
        {"id and tavvel with an indented block go, title stays",
         "---\nid: doc_aaaaaaaaaaaa\ntitle: Plan\ntavvel:\n  kind: x\n    deeper: y\n\tz: "
         "1\n---\nBody\n",
         "---\ntitle: Plan\n---\nBody\n"},
        {"only identity keys: the whole block goes with the line breaks after it",
         "---\nid: doc_aaaaaaaaaaaa\ntavvel: {}\n---\n\r\n\nBody\n", "Body\n"},
        {"a rule first after the block keeps one line feed in front",
         "---\nid: x\n---\n\n---\nrest\n", "\n---\nrest\n"},
        {"a rule with trailing space counts as a rule", "---\nid: x\n---\n---  \nrest\n",
         "\n---  \nrest\n"},
        {"a rule after a byte-order mark too", "---\nid: x\n---\n\xef\xbb\xbf---\nrest\n",
         "\n\xef\xbb\xbf---\nrest\n"},
        {"quoted keys are identity lines", "---\n\"id\": x\n'tavvel' : y\nkeep: 1\n---\n",
         "---\nkeep: 1\n---\n"},
        {"upper-case ID stays", "---\nID: x\n---\n", "---\nID: x\n---\n"},
        {"an id under a key that stays", "---\nmeta:\n  id: x\n---\n",
         "---\nmeta:\n  id: x\n---\n"},
        {"a comment stays", "---\n# id: x\n---\n", "---\n# id: x\n---\n"},
        {"a list item stays", "---\n- id: x\n---\n", "---\n- id: x\n---\n"},
        {"a blank line ends the indented value", "---\nid: x\n\n  kept: 1\n---\n",
         "---\n\n  kept: 1\n---\n"},
        {"no front matter", "id: x\n", "id: x\n"},
        {"CR LF front matter", "---\r\nid: x\r\ntitle: t\r\n---\r\nBody\r\n",
         "---\r\ntitle: t\r\n---\r\nBody\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(without_document_id(c.text), c.want) << c.label;
        // Even with an empty value map fill must drop the identity lines, so the removal cannot
        // depend on a placeholder having been replaced.
        EXPECT_EQ(fill(c.text, {}), c.want) << c.label;
    }
}

// In the first check the front matter comes into being through the value itself, so the identity
// lines have to be removed from the filled text and not just from the source. In the second, the
// line feed becomes a space, which leaves "x id: ..." on one line; its ": " would still read as a
// mapping, so the scalar is written in double quotes.
TEST(PlaceholderFilling, AValueCannotBringAnotherDocumentsIdentity) {
    const Values values = {{"HEAD", "---\nid: doc_bbbbbbbbbbbb\ntitle: T\n---"}};
    EXPECT_EQ(fill("[HEAD]\nBody\n", values), "---\ntitle: T\n---\nBody\n");
    // Inside existing front matter the value is one line and cannot open a key.
    EXPECT_EQ(fill("---\ntitle: [V]\n---\n", {{"V", "x\nid: doc_bbbbbbbbbbbb"}}),
              "---\ntitle: \"x id: doc_bbbbbbbbbbbb\"\n---\n");
}

// The front matter of a filled document, read with the program's YAML reader.
tavvel_lib::util::yaml::Node front_matter_of(const std::string& filled) {
    const auto bounds = tavvel_lib::filesystem::frontmatter::frontmatter_bounds(filled);
    EXPECT_TRUE(bounds) << filled;
    // EXPECT_TRUE lets the function go on after a failure, so the empty bounds must be caught here
    // before they are dereferenced. The caller then gets an empty node and stops at its own check
    // for the key.
    if (!bounds) return {};
    auto node = tavvel_lib::util::yaml::parse(bounds->yaml);
    // The text behind the macro is evaluated only when the check fails, so error() is not asked of
    // a node that parsed.
    EXPECT_TRUE(node) << filled << "\n" << node.error().message();
    return node ? *node : tavvel_lib::util::yaml::Node{};
}

TEST(PlaceholderFilling, AFrontMatterValueReadsBackAsTyped) {
    // Written plain, many of these would not read back as the same string: some become a null, a
    // boolean or a number, some open a list, an anchor, a tag or a comment, and " padded " would
    // lose its spaces. Others, such as "Acme & Co", need no help and must not be damaged.
    const std::vector<std::string> values = {
        "Acme: Inc",
        "Acme \"Best\"",
        "\"Acme\"",
        "it's",
        "# first",
        "Acme #1",
        "- Acme",
        "* Acme",
        "&Acme",
        "Acme & Co",
        "{Acme}",
        "[Acme]",
        "Acme, Inc",
        "null",
        "~",
        "yes",
        "No",
        "true",
        "123",
        "0x1F",
        "1e3",
        "-12.5",
        "2024-01-31",
        "!tag x",
        "%x",
        "@x",
        "`x`",
        "|",
        ">",
        "---",
        "a\\b",
        "Acme:",
        " padded ",
        "tab\there",
        "M\xc3\xbcller \xe2\x80\x94 \xe6\x9d\xb1",
        "{{OTHER}}",
        "[OTHER]",
    };
    struct Context {
        const char* label;
        std::string line;    // the front-matter line holding the placeholder
        std::string before;  // what the scalar holds around the value
        std::string after;
        // True where the value is the first item of a list under title, so that the check looks at
        // the item and not at title itself.
        bool in_sequence = false;
    };
    // Quoting cannot be decided from the value alone. In plain text the whole scalar around it has
    // to be quoted, inside existing quotes only the value needs escaping for that quote style, and
    // in a flow sequence a comma such as the one in "Acme, Inc" would split the item in two.
    const std::vector<Context> contexts = {
        {"plain", "title: {{CLIENT}}", "", ""},
        {"bracket form", "title: [CLIENT]", "", ""},
        {"inside plain text", "title: Offer for {{CLIENT}} 2024", "Offer for ", " 2024"},
        {"double-quoted", "title: \"For {{CLIENT}}\"", "For ", ""},
        {"single-quoted", "title: 'For {{CLIENT}}'", "For ", ""},
        {"with a comment", "title: {{CLIENT}} # who", "", ""},
        {"flow sequence", "title: [{{CLIENT}}, two]", "", "", true},
    };
    for (const Context& c : contexts) {
        for (const std::string& value : values) {
            // The keep line shows that quoting one line leaves its neighbour readable, and the
            // body line uses the same placeholder to show that no YAML quoting reaches the body.
            const std::string text = "---\n" + c.line + "\nkeep: 'as is'\n---\nBody {{CLIENT}}\n";
            const std::string filled = fill(text, {{"CLIENT", value}});
            const auto fm = front_matter_of(filled);
            const auto* title = fm.find("title");
            ASSERT_NE(title, nullptr) << c.label << ": " << filled;
            // If the list is missing or empty, the comparison falls back to title, so front() is
            // not called on an empty list and the checks below still have a node to look at.
            const auto& scalar = c.in_sequence && title->is_sequence() && !title->items().empty()
                                     ? title->items().front()
                                     : *title;
            // Comparing the text would not be enough: for "123" or "true" the node must be a
            // string, not a number or a boolean that happens to print alike.
            EXPECT_TRUE(scalar.is_string()) << c.label << ": " << filled;
            EXPECT_EQ(scalar.as_string(), c.before + value + c.after) << c.label << ": " << filled;
            const auto* keep = fm.find("keep");
            ASSERT_NE(keep, nullptr) << filled;
            EXPECT_EQ(keep->as_string(), "as is");
            // The body takes the value as it is.
            EXPECT_NE(filled.find("Body " + value + "\n"), std::string::npos) << filled;
        }
    }
    // A line break becomes a space and the rest still comes back.
    const auto fm = front_matter_of(fill("---\ntitle: {{V}}\n---\n", {{"V", "a: b\nc: d"}}));
    ASSERT_NE(fm.find("title"), nullptr);
    EXPECT_EQ(fm.find("title")->as_string(), "a: b c: d");
}

TEST(PlaceholderFilling, FrontMatterLinesWithoutAValueStayByteForByte) {
    const std::string text =
        "---\ntitle:   Plain  # note\nq: \"x\\ty\"\nlist:\n  - [B]\nwho: {{A}}\n---\n";
    // The list item [B] has no value and stays as it is, and so do the extra spaces, the comment
    // and the "\t" escape. Writing the whole block out again from parsed YAML would lose some of
    // these, so only the line that takes a value may change.
    EXPECT_EQ(
        fill(text, {{"A", "Acme: Inc"}}),
        "---\ntitle:   Plain  # note\nq: \"x\\ty\"\nlist:\n  - [B]\nwho: \"Acme: Inc\"\n---\n");
    // A value that needs nothing is written as it was typed.
    EXPECT_EQ(fill("---\nwho: {{A}}\n---\n", {{"A", "Acme Ltd"}}), "---\nwho: Acme Ltd\n---\n");
}

}  // namespace
