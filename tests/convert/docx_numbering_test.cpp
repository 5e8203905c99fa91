// The list and heading model of a Word package: definitions, instances and overrides,
// style links and chains, counters and restarts, label formats and their warning.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convert/docx_numbering.hpp"

namespace {

using namespace tavvel_lib::convert::docx_numbering;

// The start value, number format and label text are written for each level, and only `start` has a
// default. The text goes into the attribute unescaped. `extra` lands after w:lvlText, which is
// where the cases put w:lvlRestart, w:isLgl and w:pStyle.
std::string lvl(int ilvl, const std::string& fmt, const std::string& text, uint64_t start = 1,
                const std::string& extra = "") {
    return "<w:lvl w:ilvl=\"" + std::to_string(ilvl) + "\"><w:start w:val=\"" +
           std::to_string(start) + "\"/><w:numFmt w:val=\"" + fmt + "\"/><w:lvlText w:val=\"" +
           text + "\"/>" + extra + "</w:lvl>";
}
// Here `extra` comes before the levels, the place for w:numStyleLink; a definition that only links
// passes an empty string for its levels.
std::string abstract(const std::string& id, const std::string& levels,
                     const std::string& extra = "") {
    return "<w:abstractNum w:abstractNumId=\"" + id + "\">" + extra + levels + "</w:abstractNum>";
}
// Ties an instance id to a definition id. `inner` takes w:lvlOverride elements, so an instance can
// change a level without touching the shared definition.
std::string num(const std::string& id, const std::string& abs, const std::string& inner = "") {
    return "<w:num w:numId=\"" + id + "\"><w:abstractNumId w:val=\"" + abs + "\"/>" + inner +
           "</w:num>";
}
// The prefix is bound to the short name "w" rather than the schema's full namespace, so parsing
// has to work without checking that URI.
std::string numbering(const std::string& inner) {
    return "<w:numbering xmlns:w=\"w\">" + inner + "</w:numbering>";
}

// Each call moves the counters in `n`, so calling this twice gives two different numbers and the
// order of calls is part of the test. Unresolved and bullet results become "?" and "*" so that a
// whole case can be compared as a list of strings.
std::string label(Numbering& n, const std::string& id, uint8_t level) {
    const NextLabel l = n.next_label(id, level);
    switch (l.kind) {
        case NextLabel::Kind::Unresolved:
            return "?";
        case NextLabel::Kind::Bullet:
            return "*";
        case NextLabel::Kind::Text:
            return l.text;
    }
    // The switch returns for each kind it names; this line gives the function a value on the path
    // after it.
    return "";
}

// One request for a label: the instance id as written in w:numId, and the zero-based level.
struct Step {
    std::string num;
    uint8_t level;
};
// `labels` holds one expected string per step, in the same order, because the two lists are
// compared whole.
struct Case {
    const char* name;
    std::string numbering;
    std::vector<Step> steps;
    std::vector<std::string> labels;
};

// The cases run without a styles part, so the labels come from the numbering XML alone.
TEST(DocxNumbering, LabelsFollowCountersRestartsAndFormats) {
    // With this definition the steps 0, 0, 1, 1, 0, 1 give 1., 2., 2.1., 2.2., 3., 3.1.: moving
    // level 0 to 3 sends level 1 back to its start.
    const std::string two_levels =
        abstract("1", lvl(0, "decimal", "%1.") + lvl(1, "decimal", "%1.%2."));
    // Some expected values need working out. Letters repeat instead of counting in base 26, so 26,
    // 27, 28 are z, aa, bb; 260 is ten z's and 261 falls back to digits. Roman 4000 falls back
    // too. w:isLgl turns the upper level's II into 2, hence "2.1". Instances 1 and 2 share
    // definition 1 and so count 1, 2, 3, while the override makes instance 3 begin at 10 and then
    // go on to 11. At 4294967295 the counter stays put instead of wrapping to 0.
    const std::vector<Case> cases = {
        {"nested decimal labels and the reset of a deeper level",
         numbering(two_levels + num("1", "1")),
         {{"1", 0}, {"1", 0}, {"1", 1}, {"1", 1}, {"1", 0}, {"1", 1}},
         {"1.", "2.", "2.1.", "2.2.", "3.", "3.1."}},
        {"lvlRestart 0 keeps counting across the upper level",
         numbering(abstract("1", lvl(0, "decimal", "%1.") +
                                     lvl(1, "decimal", "%2)", 1, "<w:lvlRestart w:val=\"0\"/>")) +
                   num("1", "1")),
         {{"1", 1}, {"1", 0}, {"1", 1}},
         {"1)", "1.", "2)"}},
        {"instances of one definition continue it; a start override applies once",
         numbering(two_levels + num("1", "1") + num("2", "1") +
                   num("3", "1",
                       "<w:lvlOverride w:ilvl=\"0\"><w:startOverride w:val=\"10\"/>"
                       "</w:lvlOverride>")),
         {{"1", 0}, {"1", 0}, {"2", 0}, {"3", 0}, {"3", 0}},
         {"1.", "2.", "3.", "10.", "11."}},
        {"formats: letters, roman, zero padding, legal numbering",
         numbering(abstract("1", lvl(0, "lowerLetter", "%1", 26)) +
                   abstract("2", lvl(0, "upperRoman", "%1", 1994)) +
                   abstract("3", lvl(0, "decimalZero", "%1", 7)) +
                   abstract("4", lvl(0, "upperRoman", "%1.", 2) +
                                     lvl(1, "decimal", "%1.%2", 1, "<w:isLgl/>")) +
                   abstract("5", lvl(0, "upperRoman", "%1", 4000)) +
                   abstract("6", lvl(0, "bullet", "*") + lvl(1, "none", "x")) + num("1", "1") +
                   num("2", "2") + num("3", "3") + num("4", "4") + num("5", "5") + num("6", "6")),
         {{"1", 0},
          {"1", 0},
          {"1", 0},
          {"2", 0},
          {"3", 0},
          {"4", 0},
          {"4", 1},
          {"5", 0},
          {"6", 0},
          {"6", 1}},
         {"z", "aa", "bb", "MCMXCIV", "07", "II.", "2.1", "4000", "*", ""}},
        {"letters stop at ten repeats; a start at the top stays there in digits",
         numbering(abstract("1", lvl(0, "lowerLetter", "%1)", 260)) +
                   abstract("2", lvl(0, "upperLetter", "%1", 4294967295u)) + num("1", "1") +
                   num("2", "2")),
         {{"1", 0}, {"1", 0}, {"2", 0}, {"2", 0}},
         {"zzzzzzzzzz)", "261)", "4294967295", "4294967295"}},
        {"unknown instances and definitions are unresolved; level 12 is level 8",
         numbering(abstract("1", lvl(8, "decimal", "L%9")) + num("1", "1") + num("2", "404")),
         {{"9", 0}, {"2", 0}, {"1", 12}, {"1", 12}},
         {"?", "?", "L1", "L2"}},
        {"a level override replaces the definition's level",
         numbering(abstract("1", lvl(0, "decimal", "%1.")) +
                   num("1", "1",
                       "<w:lvlOverride w:ilvl=\"0\">" + lvl(0, "upperLetter", "(%1)", 3) +
                           "</w:lvlOverride>")),
         {{"1", 0}, {"1", 0}},
         {"(C)", "(D)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh parse per case keeps one case's counters out of the next, since many of them
        // reuse the ids "1" and "2".
        Numbering n = Numbering::parse(c.numbering, std::nullopt);
        std::vector<std::string> got;
        for (const Step& s : c.steps) got.push_back(label(n, s.num, s.level));
        EXPECT_EQ(got, c.labels);
        // Falling back to digits for a number out of range, or meeting an unknown instance, is not
        // something the user is warned about.
        EXPECT_TRUE(n.warnings.empty());
    }
}

// An unknown format still counts and shows digits, and the warning is tied to the format, not to
// each label.
TEST(DocxNumbering, UnsupportedFormatsWarnOnce) {
    Numbering n = Numbering::parse(
        numbering(abstract("1", lvl(0, "ordinalText", "%1")) + num("1", "1")), std::nullopt);
    EXPECT_EQ(label(n, "1", 0), "1");
    EXPECT_EQ(label(n, "1", 0), "2");
    // Comparing the whole vector after two labels shows that the second one added no repeat.
    EXPECT_EQ(n.warnings, std::vector<std::string>{"Numbering format \"ordinalText\" is not "
                                                   "supported; those numbers are shown as plain "
                                                   "digits"});
    // The reset sends the count back to 1 but keeps the memory of formats already reported, so the
    // next label adds no second warning.
    n.reset_counters();
    EXPECT_EQ(label(n, "1", 0), "1");
    EXPECT_EQ(n.warnings.size(), 1u);
}

TEST(DocxNumbering, StylesGiveHeadingsListsAndNumbering) {
    // Titre1 is a heading only by its w:name, and Sub only through w:basedOn. LoopA and LoopB
    // point at each other, so following the chain must end by itself. Derived has no w:numPr of
    // its own, and Off carries numId 0. L1 to L5 lead to instances 11 to 15 for the link chains
    // below.
    const std::string styles =
        "<w:styles xmlns:w=\"w\">"
        "<w:style w:styleId=\"Titre1\"><w:name w:val=\"heading 1\"/></w:style>"
        "<w:style w:styleId=\"Sub\"><w:basedOn w:val=\"Titre1\"/></w:style>"
        "<w:style w:styleId=\"LoopA\"><w:basedOn w:val=\"LoopB\"/></w:style>"
        "<w:style w:styleId=\"LoopB\"><w:basedOn w:val=\"LoopA\"/></w:style>"
        "<w:style w:styleId=\"Body\"><w:name w:val=\"List Paragraph\"/></w:style>"
        "<w:style w:styleId=\"Numbered\"><w:pPr><w:numPr><w:ilvl w:val=\"1\"/>"
        "<w:numId w:val=\"1\"/></w:numPr></w:pPr></w:style>"
        "<w:style w:styleId=\"Derived\"><w:basedOn w:val=\"Numbered\"/></w:style>"
        "<w:style w:styleId=\"Off\"><w:pPr><w:numPr><w:numId w:val=\"0\"/></w:numPr></w:pPr>"
        "</w:style>"
        "<w:style w:styleId=\"L1\"><w:pPr><w:numPr><w:numId w:val=\"11\"/></w:numPr></w:pPr>"
        "</w:style><w:style w:styleId=\"L2\"><w:pPr><w:numPr><w:numId w:val=\"12\"/></w:numPr>"
        "</w:pPr></w:style><w:style w:styleId=\"L3\"><w:pPr><w:numPr><w:numId w:val=\"13\"/>"
        "</w:numPr></w:pPr></w:style><w:style w:styleId=\"L4\"><w:pPr><w:numPr>"
        "<w:numId w:val=\"14\"/></w:numPr></w:pPr></w:style><w:style w:styleId=\"L5\">"
        "<w:pPr><w:numPr><w:numId w:val=\"15\"/></w:numPr></w:pPr></w:style>"
        "</w:styles>";
    std::string links;
    // Instance 10 links through L1..L4 (four hops) to the real definition; 20 needs five.
    links += abstract("a10", "", "<w:numStyleLink w:val=\"L1\"/>") + num("10", "a10");
    links += abstract("a11", "", "<w:numStyleLink w:val=\"L2\"/>") + num("11", "a11");
    links += abstract("a12", "", "<w:numStyleLink w:val=\"L3\"/>") + num("12", "a12");
    links += abstract("a13", "", "<w:numStyleLink w:val=\"L4\"/>") + num("13", "a13");
    // The only linked definition with a level of its own; the chain 10, 11, 12, 13, 14 ends here.
    links += abstract("a14", lvl(0, "decimal", "[%1]")) + num("14", "a14");
    links += abstract("a20", "", "<w:numStyleLink w:val=\"L5\"/>") + num("20", "a20");
    // Leads back to L1, so instance 20 goes through L5 and then the same four styles, one hop more
    // than instance 10.
    links += abstract("a15", "", "<w:numStyleLink w:val=\"L1\"/>") + num("15", "a15");
    // Level 2 names Derived in its w:pStyle, which later decides that style's level. The object is
    // const because this test only asks questions and counts nothing.
    const Numbering n = Numbering::parse(
        numbering(abstract("1", lvl(0, "decimal", "%1.") +
                                    lvl(2, "decimal", "%3.", 1, "<w:pStyle w:val=\"Derived\"/>")) +
                  num("1", "1") + links),
        styles);
    EXPECT_EQ(n.heading_level("Titre1"), 1);
    EXPECT_EQ(n.heading_level("Sub"), 1);
    // No style with this id is defined, so the level comes from the id itself.
    EXPECT_EQ(n.heading_level("Heading2"), 2);
    EXPECT_EQ(n.heading_level("LoopA"), std::nullopt);
    EXPECT_EQ(n.heading_level("Heading1Char"), std::nullopt);
    EXPECT_TRUE(n.is_list_style("ListBullet"));
    EXPECT_TRUE(n.is_list_style("Body"));
    EXPECT_FALSE(n.is_list_style("LIST"));
    using P = std::pair<std::string, uint8_t>;
    EXPECT_EQ(n.resolve(std::string("Numbered"), std::nullopt), (P{"1", 1}));
    // The instance is inherited from Numbered, but the level is 2, from the w:pStyle link, and not
    // the inherited 1.
    EXPECT_EQ(n.resolve(std::string("Derived"), std::nullopt), (P{"1", 2}));
    EXPECT_EQ(n.resolve(std::string("Off"), std::nullopt), std::nullopt);
    EXPECT_EQ(n.resolve(std::string("LoopA"), std::nullopt), std::nullopt);
    // A direct numId of 0 switches off the numbering that the style would have given.
    EXPECT_EQ(n.resolve(std::string("Numbered"), DirectNumbering{"0", std::nullopt}), std::nullopt);
    // The direct level is handed back as it is, though definition 1 describes only levels 0 and 2.
    EXPECT_EQ(n.resolve(std::nullopt, DirectNumbering{"1", 4}), (P{"1", 4}));
    EXPECT_EQ(n.resolve(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(n.resolve_abstract("10"), "a14");
    EXPECT_EQ(n.resolve_abstract("20"), std::nullopt);

    // Case, the space, a leading zero and a plus sign make no difference, but trailing text, a
    // missing number or 7 gives no level.
    struct Heading {
        const char* text;
        std::optional<uint8_t> level;
    } headings[] = {{"Heading 1", 1},
                    {"heading1", 1},
                    {"HEADING 3", 3},
                    {"Heading 04", 4},
                    {"Heading", std::nullopt},
                    {"Heading 7", std::nullopt},
                    {"Heading1Char", std::nullopt},
                    {"heading +2", 2}};
    for (const auto& h : headings) EXPECT_EQ(parse_heading_level(h.text), h.level) << h.text;
    // M, CM, XC and IV add up as 1000 + 900 + 90 + 4. Zero has no Roman form and stays a digit.
    EXPECT_EQ(to_roman(1994), "MCMXCIV");
    EXPECT_EQ(to_roman(0), "0");
    EXPECT_EQ(parse_u32("+12"), 12u);
    // One more than the largest 32-bit value gives no result instead of wrapping to 0.
    EXPECT_EQ(parse_u32("4294967296"), std::nullopt);
    EXPECT_EQ(parse_u8(" 1"), std::nullopt);
}

}  // namespace
