// Filling by name: the worked example, values that are empty, hold line breaks or read like
// placeholders, and the identity keys that a new document must not take from its source.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/placeholder_fill.hpp"
#include "placeholders/replace.hpp"

namespace {

using namespace tavvel_lib::commands::placeholders;
using tavvel_lib::placeholders::replace::replace_placeholders;
using tavvel_lib::placeholders::replace::Values;

const std::string kExample =
    "Caf\xc3\xa9 {{CLIENT_NAME}} owes [AMOUNT:money].\n"
    "~~~\n"
    "[AMOUNT]\n"
    "~~~\n"
    "Pay [AMOUNT] by {{DUE:date}} to [CLIENT_NAME:text].\n";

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
        EXPECT_EQ(fill(c.text, {}), c.want) << c.label;
    }
}

TEST(PlaceholderFilling, AValueCannotBringAnotherDocumentsIdentity) {
    const Values values = {{"HEAD", "---\nid: doc_bbbbbbbbbbbb\ntitle: T\n---"}};
    EXPECT_EQ(fill("[HEAD]\nBody\n", values), "---\ntitle: T\n---\nBody\n");
    // Inside existing front matter the value is one line and cannot open a key.
    EXPECT_EQ(fill("---\ntitle: [V]\n---\n", {{"V", "x\nid: doc_bbbbbbbbbbbb"}}),
              "---\ntitle: x id: doc_bbbbbbbbbbbb\n---\n");
}

}  // namespace
