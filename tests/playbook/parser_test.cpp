// The playbook parser over its edge cases as one table: titles, header, positions and
// fields in both languages, ids, limits, markup, ignored lines and their line numbers; and
// the text steps under it.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "playbook/parser.hpp"
#include "playbook/parser_text.hpp"

namespace {

using namespace tavvel_lib::playbook;
using types::ParseIssue;
using types::Playbook;

// "kind(position,field,line)" per issue, "-" for an absent part, joined by spaces.
std::string issues(const std::vector<ParseIssue>& list) {
    // The issues keep the order in which the parser lists them, so the table also checks that
    // order. An empty list gives an empty string.
    std::string out;
    for (const ParseIssue& i : list) {
        if (!out.empty()) out += ' ';
        out += std::string(types::issue_kind_name(i.kind)) + "(" + i.position_id.value_or("-") +
               "," + i.field.value_or("-") + "," + (i.line ? std::to_string(*i.line) : "-") + ")";
    }
    return out;
}

std::string ids(const Playbook& p) {
    std::string out;
    for (const auto& pos : p.positions) out += (out.empty() ? "" : " ") + pos.id;
    return out;
}

// The brackets show where each item ends and tell an empty list, which gives nothing, from a list
// with one empty item, which gives [].
std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += "[" + s + "]";
    return out;
}

std::string positions(std::size_t n) {
    std::string out;
    for (std::size_t i = 1; i <= n; ++i)
        out += "## P" + std::to_string(i) + "\n\n- Preferred: x\n\n";
    return out;
}

// Needed for letters outside ASCII, which std::string(n, c) cannot repeat because they take
// several bytes. The 200 letters built with it are 400 bytes and still pass, so the title limit
// counts characters.
std::string repeat(const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// The errors and warnings are written in the form that issues() gives, and both are compared in
// each case, so an empty string means that none may appear.
struct Case {
    const char* name;
    std::string text;
    std::string errors;
    std::string warnings;
    // A view of the result and what it must be; empty when the issues say all.
    std::function<std::string(const Playbook&)> probe;
    std::string expected;
};

TEST(PlaybookParser, EdgeCases) {
    // Raises no issue itself. Cases about the title or header end with it, because a text without
    // positions would add a no_positions error.
    const std::string ok_position = "## A\n\n- Preferred: x\n";
    const std::vector<Case> cases = {
        {"an empty text", "", "missing_title(-,name,-) no_positions(-,positions,-)", "",
         [](const Playbook& p) { return p.name + "|" + std::to_string(p.positions.size()); }, "|0"},
        {"the prefix in capitals directly before the name", "# PLAYBOOK:NDA\n\n" + ok_position, "",
         "", [](const Playbook& p) { return p.name; }, "NDA"},
        {"a space between the word and the colon keeps the whole title",
         "# Playbook : NDA\n\n" + ok_position, "", "", [](const Playbook& p) { return p.name; },
         "Playbook : NDA"},
        {"a title that is only the prefix", "# playbook:\n\n" + ok_position,
         "missing_title(-,name,1)", "", nullptr, ""},
        {"a second title is ignored and the name kept", "# One\n# Two\n\n" + ok_position, "",
         "ignored_line(-,-,2)", [](const Playbook& p) { return p.name; }, "One"},
        {"after an empty title a second one is ignored too", "# playbook:\n# Two\n\n" + ok_position,
         "missing_title(-,name,1)", "ignored_line(-,-,2)", nullptr, ""},
        {"a byte-order mark adds no line, front-matter lines count",
         "\xEF\xBB\xBF---\nid: x\n---\n\n# T\n\ntext\n## A\n\n- Preferred: x\n- Nope: y\n", "",
         "ignored_line(a,-,11)",
         [](const Playbook& p) {
             return p.description + "|" + std::to_string(*p.warnings[0].line);
         },
         "text|11"},
        {"the same heading twice gets a suffix",
         "# T\n## Same\n- Preferred: a\n## Same\n- Preferred: b\n", "", "", ids, "same same-1"},
        {"an earlier level-3 heading takes part in the ids",
         "# T\n### Same\n## Same\n- Preferred: a\n## Same\n- Preferred: b\n", "",
         "ignored_line(-,-,2)", ids, "same-1 same-2"},
        {"header labels in capitals in both languages, a repeated key",
         "# T\n- AGREEMENT TYPE: NDA\n- NASZA STRONA: Kupuj\u0105cy\n- Prawo: polskie\n"
         "- Typ umowy: Other\n\n" +
             ok_position,
         "duplicate_field(-,agreement_type,5)", "",
         [](const Playbook& p) {
             return *p.header.agreement_type + "|" + *p.header.our_side + "|" +
                    *p.header.governing_law;
         },
         "NDA|Kupuj\u0105cy|polskie"},
        {"an empty header value is absent but counts as set",
         "# T\n- Our side:\n- Our side: Buyer\n\n" + ok_position, "duplicate_field(-,our_side,3)",
         "", [](const Playbook& p) { return std::to_string(p.header.our_side.has_value()); }, "0"},
        {"tak in capitals is true", "# T\n## A\n- Preferred: x\n- Wymagana: TAK\n", "", "",
         [](const Playbook& p) { return std::to_string(p.positions[0].required); }, "1"},
        {"any other required value is invalid, and a later one a duplicate",
         "# T\n## A\n- Preferred: x\n- Required: yes.\n- Required: yes\n",
         "invalid_value(a,required,4) duplicate_field(a,required,5)", "",
         [](const Playbook& p) { return std::to_string(p.positions[0].required); }, "0"},
        {"priorities in both languages and capitals",
         "# T\n## A\n- Preferred: x\n- Priorytet: \u015aREDNI\n## B\n- Preferred: x\n"
         "- Priority: WYSOKI\n## C\n- Preferred: x\n- priority: Low\n## D\n- Preferred: x\n"
         "- Priority: urgent\n",
         "invalid_value(d,priority,13)", "",
         [](const Playbook& p) {
             // The names are written end to end, one per position. The Polish capital in the first
             // needs lower-casing beyond ASCII, and the unknown "urgent" gives an error and leaves
             // the priority at medium.
             std::string out;
             for (const auto& pos : p.positions) out += types::priority_name(pos.priority);
             return out;
         },
         "mediumhighlowmedium"},
        {"acceptable: the value, then the non-empty sub-items",
         "# T\n## A\n- Preferred: x\n- Acceptable: one\n  - two\n  -\n## B\n- Preferred: y\n"
         "- Dopuszczalne:\n  - three\n  - four\n",
         "", "",
         [](const Playbook& p) {
             // A gives its own value, then "two", and skips the empty sub-item. B has no value on
             // the label's line, so its list starts with "three" and holds no empty first item.
             return joined(p.positions[0].acceptable) + joined(p.positions[1].acceptable);
         },
         "[one][two][three][four]"},
        {"other fields join the value and the sub-items",
         "# T\n## A\n- Preferred: x\n- Unacceptable: one\n  - two\n  - three: with a colon\n", "",
         "", [](const Playbook& p) { return *p.positions[0].unacceptable; },
         "one; two; three: with a colon"},
        {"a label with a hyphen or an underscore is no label",
         "# T\n## A\n- Preferred: x\n- model_wording: y\n- Model-wording: z\n", "",
         "ignored_line(a,-,4) ignored_line(a,-,5)",
         [](const Playbook& p) { return std::to_string(p.positions[0].model_wording.has_value()); },
         "0"},
        {"a label in bold or italics is a label, colon inside or not",
         "# T\n## A\n- **Preferred:** x\n- *Note*: n\n- __Model wording__ : w\n", "", "",
         [](const Playbook& p) {
             // The emphasis marks are gone before the label is split off, so the colon may stand
             // inside them, directly after them or after a space.
             const auto& a = p.positions[0];
             return a.preferred + "|" + *a.note + "|" + *a.model_wording;
         },
         "x|n|w"},
        {"the Polish source label needs its marks",
         "# T\n## A\n- Preferred: x\n- \u0179r\u00f3d\u0142o: s\n- Zrodlo: t\n", "",
         "ignored_line(a,-,5)", [](const Playbook& p) { return *p.positions[0].source; }, "s"},
        {"no preferred item, or an empty one", "# T\n\n## A\n\n- Note: n\n\n## B\n- Preferred:\n",
         "missing_preferred(a,preferred,3) missing_preferred(b,preferred,7)", "", nullptr, ""},
        {"41 positions: one error on the 41st heading, all kept", "# T\n\n" + positions(41),
         "limit_exceeded(-,positions,163)", "",
         [](const Playbook& p) { return std::to_string(p.positions.size()); }, "41"},
        {"preferred of 1000 characters passes, 1001 fails",
         "# T\n## A\n- Preferred: " + std::string(1000, 'a') +
             "\n## B\n- Preferred: " + std::string(1001, 'b') + "\n",
         "limit_exceeded(b,preferred,5)", "", nullptr, ""},
        {"a title of 201 characters fails, 200 Polish letters pass",
         "# T\n## " + std::string(201, 't') + "\n- Preferred: x\n## " + repeat("\u0105", 200) +
             "\n- Preferred: x\n",
         "limit_exceeded(" + std::string(201, 't') + ",title,2)", "", nullptr, ""},
        {"a name over 200 characters", "# " + std::string(201, 'n') + "\n" + ok_position,
         "limit_exceeded(-,name,1)", "", nullptr, ""},
        {"what is markup and what is not",
         "# T\n## A\n- Preferred: a < b and 3<4\n## B\n- Preferred: <b>x</b>\n## C\n"
         "- Preferred: x </i>\n## D\n- Preferred: <!-- c -->\n## E\n- Preferred: <?p?>\n## F\n"
         "- Preferred: &lt;b&gt;\n## G\n- Preferred: see <https://example.com>\n## H\n"
         "- Preferred: <\u017c>\n",
         "markup_not_allowed(b,preferred,5) markup_not_allowed(c,preferred,7) "
         "markup_not_allowed(d,preferred,9) markup_not_allowed(e,preferred,11) "
         "markup_not_allowed(f,preferred,13) markup_not_allowed(h,preferred,17)",
         "", nullptr, ""},
        {"model wording of any length; markup only there, not in a note",
         "# T\n## A\n- Preferred: x\n- Model wording: " + std::string(5000, 'w') +
             "\n- Note: <b>ok</b>\n## B\n- Preferred: x\n- Model wording: <i>no</i>\n",
         "markup_not_allowed(b,model_wording,8)", "", nullptr, ""},
        {"a paragraph between positions carries the earlier position",
         "# T\n## A\n- Preferred: x\n\nstray\n\n## B\n- Preferred: y\n", "", "ignored_line(a,-,5)",
         nullptr, ""},
        {"a thematic break gives nothing; code, quotes and HTML are ignored",
         "# T\n\n---\n\n```\n## not a heading\n```\n\n> quote\n\n<div>\nx\n</div>\n\n    "
         "indented\n\n" +
             ok_position,
         "", "ignored_line(-,-,5) ignored_line(-,-,9) ignored_line(-,-,11) ignored_line(-,-,15)",
         [](const Playbook& p) { return ids(p); }, "a"},
        {"items before the title, sub-items in the header, unknown labels",
         "- early\n  - sub\n# T\n- Our side: Buyer\n  - sub\n- Colour: blue\n" + ok_position +
             "- Unknown: u\n  - with sub\n",
         "",
         "ignored_line(-,-,1) ignored_line(-,-,2) ignored_line(-,-,5) ignored_line(-,-,6) "
         "ignored_line(a,-,10) ignored_line(a,-,11)",
         nullptr, ""},
        {"blocks nested in an item, and a third-level list",
         "# T\n## A\n- Preferred: x\n\n  > quoted\n- Acceptable: y\n  - z\n    - deeper\n", "",
         "ignored_line(a,-,5) ignored_line(a,-,8)",
         [](const Playbook& p) { return joined(p.positions[0].acceptable); }, "[y][z]"},
        {"positions before the title are kept and the name is still read",
         "## A\n- Preferred: x\n# Late title\nparagraph\n", "", "ignored_line(a,-,4)",
         [](const Playbook& p) { return p.name + "|" + ids(p); }, "Late title|a"},
        {"white space is normalized and the description paragraphs joined",
         "#   Playbook:   Mutual\tNDA  \n\nOne\nline.\n\nTwo.\n\n## A\n- Preferred:  spaced   out "
         "\n",
         "", "",
         [](const Playbook& p) {
             // Runs of spaces and tabs become one space, as does the line break inside a
             // paragraph. Separate paragraphs stay apart, joined by an empty line.
             return p.name + "|" + p.description + "|" + p.positions[0].preferred;
         },
         "Mutual NDA|One line.\n\nTwo.|spaced out"},
        {"character references are decoded, links give their text",
         "# T &amp; Co\n## A\n- Preferred: [the text](https://x.example \"t\") and `code`\n", "",
         "", [](const Playbook& p) { return p.name + "|" + p.positions[0].preferred; },
         "T & Co|the text and code"},
        {"ill-formed UTF-8 reads as U+FFFD", "# T\xff\n" + ok_position, "", "",
         [](const Playbook& p) { return p.name; }, "T\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        // Parsing gives a Playbook for each text, even an empty one; what is wrong with the text
        // is told only through the two issue lists.
        const Playbook p = parser::parse(c.text);
        // Comparing whole strings makes an extra, missing or moved issue fail. EXPECT lets the
        // other cases run on, and the name tells which one failed.
        EXPECT_EQ(issues(p.errors), c.errors) << c.name;
        EXPECT_EQ(issues(p.warnings), c.warnings) << c.name;
        // A case given nullptr holds an empty function, which must not be called.
        if (c.probe) EXPECT_EQ(c.probe(p), c.expected) << c.name;
    }
}

TEST(PlaybookParserText, Steps) {
    // U+3000, the ideographic space, is three bytes in UTF-8 and still counts as white space.
    // White space at both ends is dropped.
    EXPECT_EQ(parser::normalize("  a \t b\u3000c\n"), "a b c");
    EXPECT_EQ(parser::normalize(" \n "), "");

    std::string buffer;
    parser::push_joined(buffer, "one");
    // A blank piece adds nothing, not even a separator, so "two" follows "one" after a single
    // space. The leading space of the last piece does not double the separator either.
    parser::push_joined(buffer, "  ");
    parser::push_joined(buffer, "two");
    parser::push_joined(buffer, " three");
    EXPECT_EQ(buffer, "one two three");

    // The split is at the first colon. The label is normalized and lower-cased for lookup, while
    // the value keeps its leading space, its case and its later colon.
    const auto label = parser::split_label(" Wzorcowe  BRZMIENIE : a: b");
    ASSERT_TRUE(label);
    EXPECT_EQ(label->first, "wzorcowe brzmienie");
    EXPECT_EQ(label->second, " a: b");
    EXPECT_FALSE(parser::split_label("no colon"));
    // There is a colon, but the digit before it means that this is no label, so ordinary text such
    // as a numbered step is not split.
    EXPECT_FALSE(parser::split_label("step 1: x"));
}

}  // namespace
