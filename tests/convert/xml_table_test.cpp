// The shared routines of the converters: Markdown tables and cells, XML names, attributes,
// on/off properties and references, the event walk with its bounds and cancel checks, the
// escaping of text that looks like markup, and bounded reading of package members.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "convert/assets.hpp"
#include "convert/limits.hpp"
#include "convert/markdown_text.hpp"
#include "convert/table.hpp"
#include "convert/xml.hpp"
#include "convert/zip.hpp"
#include "support/source_file.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_package.hpp"

namespace {

namespace convert = tavvel_lib::convert;
namespace xml = convert::xml;
namespace table = convert::table;

// The first row becomes the header, and the widest row sets the column count, so shorter rows are
// padded with empty cells: a header of just "h" above "1", "2", "3" gives "| h |  |  |". Rows
// without cells give no table at all. Inside a cell a pipe or backslash gains a backslash, and a
// run of whitespace, line breaks included, shrinks to one space, since a table row must stay on
// one line.
TEST(MarkdownTable, RowsBecomePipeTables) {
    struct Case {
        std::vector<table::Row> rows;
        std::string out;
    } cases[] = {
        {{}, ""},
        {{{}, {}}, ""},
        {{{"a"}}, "| a |\n| --- |\n"},
        {{{"Name", "Qty"}, {"a|b"}, {"x\r\ny", "  2 "}},
         "| Name | Qty |\n| --- | --- |\n| a\\|b |  |\n| x y | 2 |\n"},
        {{{"h"}, {"1", "2", "3"}}, "| h |  |  |\n| --- | --- | --- |\n| 1 | 2 | 3 |\n"},
        {{{" \n \r"}, {"a\n\n  b"}, {"x\\|y"}}, "|  |\n| --- |\n| a b |\n| x\\\\|y |\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(table::format_markdown_table(c.rows), c.out);
    // Pieces are trimmed and joined with a single space. The first gets no space before it, and
    // the blank one adds nothing, not even a separator, so "hello" and "world" end as "hello
    // world".
    std::string cell;
    table::append_to_cell(cell, "  hello ");
    EXPECT_EQ(cell, "hello");
    table::append_to_cell(cell, "world");
    table::append_to_cell(cell, "   ");
    EXPECT_EQ(cell, "hello world");
}

// Records the events of a walk as text: <name>, </name>, "text", &ref;
class Recorder : public xml::Events {
  public:
    bool start(const xml::Element& e) override {
        out += "<" + std::string(e.name()) + ">";
        // The count is raised before it is compared, so the first event is number 1 and the
        // default stop_at of 0 matches none: the walk then runs until the input or a bound ends
        // it.
        return ++events != stop_at;
    }
    bool end(const xml::Element& e) override {
        out += "</" + std::string(e.name()) + ">";
        return ++events != stop_at;
    }
    bool text(std::string_view t) override {
        // The quotes show where one text event ends and the next begins. Without them, text split
        // around a reference could not be told from text delivered in one piece.
        out += "\"" + std::string(t) + "\"";
        return ++events != stop_at;
    }
    // The name arrives without its ampersand and semicolon, which are put back here, so "&#65;" in
    // the input reads "&#65;" in the record and a walk that decoded it would show up as a
    // difference.
    bool reference(std::string_view name) override {
        out += "&" + std::string(name) + ";";
        return ++events != stop_at;
    }
    std::string out;
    uint64_t events = 0;
    uint64_t stop_at = 0;
};

// Each case compares both the events and the ending, because a malformed part must still give
// balanced events. For "<a><b></a>" the end tag does not match the open b, so the walk closes b,
// then a, and reports Malformed. A consumer may therefore rely on one end for each start even when
// the input breaks off.
TEST(XmlWalk, EventsKeepReferencesAndCloseWhatIsOpenAtAnError) {
    struct Case {
        const char* name;
        std::string in;
        std::string events;
        xml::Ending ending;
    } cases[] = {
        {"references arrive undecoded", "<a>x&amp;y&#65;&nbsp;z</a>",
         "<a>\"x\"&amp;\"y\"&#65;&nbsp;\"z\"</a>", xml::Ending::Complete},
        {"a lone ampersand is text", "<a>R & D</a>", "<a>\"R & D\"</a>", xml::Ending::Complete},
        {"empty elements start and end", "<a><b/>t</a>", "<a><b></b>\"t\"</a>",
         xml::Ending::Complete},
        {"comments, instructions and CDATA give nothing",
         "<?xml version=\"1.0\"?><a><!-- c --><?pi x?><![CDATA[raw]]>t</a>", "<a>\"t\"</a>",
         xml::Ending::Complete},
        {"a cut-off part closes its open elements and keeps their text", "<a><b>kept</b><c>cut of",
         "<a><b>\"kept\"</b><c>\"cut of\"</c></a>", xml::Ending::Malformed},
        {"a mismatched end tag is malformed", "<a><b></a>", "<a><b></b></a>",
         xml::Ending::Malformed},
        {"a DOCTYPE defines nothing and expands nothing",
         "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\"><!ENTITY y \"yy\">]><a>&x;&y;</a>",
         "<a>&x;&y;</a>", xml::Ending::Complete},
        {"empty input is malformed", "", "", xml::Ending::Malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        const auto end = xml::walk(c.in, r);
        EXPECT_EQ(r.out, c.events);
        EXPECT_EQ(end.ending, c.ending);
    }
}

TEST(XmlWalk, NestingAndSizeBoundsStopTheWalk) {
    // Builds depth open tags, the text "x" in the innermost element, and as many end tags. The "x"
    // serves as a probe: it is recorded only if the walk really got down to the last level.
    const auto nested = [](std::size_t depth) {
        std::string s;
        for (std::size_t i = 0; i < depth; ++i) s += "<d>";
        s += "x";
        for (std::size_t i = 0; i < depth; ++i) s += "</d>";
        return s;
    };
    Recorder at_bound;
    EXPECT_EQ(xml::walk(nested(convert::limits::kMaxXmlDepth), at_bound).ending,
              xml::Ending::Complete);
    EXPECT_NE(at_bound.out.find("\"x\""), std::string::npos);
    Recorder past;
    EXPECT_EQ(xml::walk(nested(convert::limits::kMaxXmlDepth + 1), past).ending,
              xml::Ending::TooLarge);
    // With one level too many the walk gives up before the text, so nothing from below the bound
    // reaches the consumer. The ending alone would not show that.
    EXPECT_EQ(past.out.find("\"x\""), std::string::npos);

    // The root counts as an element too. One r and kMaxXmlNodes - 1 empty e elements make exactly
    // kMaxXmlNodes, which must still pass; the second walk adds two more and must end as TooLarge.
    std::string crowd = "<r>";
    for (std::size_t i = 0; i + 1 < convert::limits::kMaxXmlNodes; ++i) crowd += "<e/>";
    Recorder full;
    EXPECT_EQ(xml::walk(crowd + "</r>", full).ending, xml::Ending::Complete);
    Recorder over;
    EXPECT_EQ(xml::walk(crowd + "<e/><e/></r>", over).ending, xml::Ending::TooLarge);
}

// Sets the flag at a chosen event and counts what is still delivered after it.
class CancelAt : public xml::Events {
  public:
    // The flag is held by reference and has to be the same one that is handed to the walk;
    // otherwise setting it here would stop nothing.
    CancelAt(convert::CancelFlag& flag, uint64_t at) : flag_(flag), at_(at) {}
    bool start(const xml::Element&) override { return tick(); }
    bool end(const xml::Element&) override { return tick(); }
    bool text(std::string_view) override { return tick(); }
    bool reference(std::string_view) override { return tick(); }
    uint64_t after = 0;

  private:
    // Returns true even after setting the flag, so the consumer itself never asks for a stop and
    // an early end can come only from the walk's own look at the flag. The event that sets it is
    // not counted: with at_ = 1, counting starts at event 2.
    bool tick() {
        if (++seen_ == at_)
            flag_.store(true);
        else if (seen_ > at_)
            ++after;
        return true;
    }
    convert::CancelFlag& flag_;
    uint64_t at_;
    uint64_t seen_ = 0;
};

TEST(XmlWalk, ASetCancelFlagStopsWithinOneCheckInterval) {
    std::string big = "<body>";
    // Each paragraph gives five events: start, text, reference, text, end. With the two of body
    // that makes 1,000,002, so even the latest cancel point, 123457, leaves far more events than
    // one check interval.
    for (int i = 0; i < 200000; ++i) big += "<p>text &amp; more</p>";
    big += "</body>";
    for (uint64_t at : {1u, 4095u, 4096u, 10000u, 123457u}) {
        SCOPED_TRACE(at);
        convert::CancelFlag flag{false};
        CancelAt events(flag, at);
        EXPECT_EQ(xml::walk(big, events, &flag).ending, xml::Ending::Cancelled);
        // The walk may look at the flag only now and then, so some events after the cancel are
        // allowed, but fewer than one full interval. The cancel points vary because the delay
        // depends on where between two checks the flag is set.
        EXPECT_LT(events.after, convert::limits::kCancelCheckEvents);
    }
    // The counterpart to the cancelled walks: the same document with an unset flag runs to its
    // end, so neither the size bounds nor the mere presence of a flag stopped the others.
    convert::CancelFlag unset{false};
    Recorder whole;
    EXPECT_EQ(xml::walk(big, whole, &unset).ending, xml::Ending::Complete);
}

TEST(XmlHelpers, NamesAttributesTogglesAndReferences) {
    // The local name is what follows the last colon, so "a:b:c" gives "c" and a name that ends in
    // a colon gives nothing. The byte 0xFF cannot occur in UTF-8, and a name made of it comes back
    // empty instead of being passed on.
    EXPECT_EQ(xml::local_name("r:embed"), "embed");
    EXPECT_EQ(xml::local_name("a:b:c"), "c");
    EXPECT_EQ(xml::local_name("x:"), "");
    EXPECT_EQ(xml::local_name("w:\xff"), "");

    // The attribute value is expected as written, with spaces and references kept, while the
    // toggle judges it trimmed: " false " is off. Only "0", "false" and "off" switch off here, in
    // lower case, so "FALSE" and an empty value are on, as is a missing attribute. The last two
    // cases fix that the first attribute with the local name wins.
    struct AttrCase {
        std::string element;
        std::optional<std::string> val;
        bool on;
    } cases[] = {
        {"<b/>", std::nullopt, true},
        {"<b w:val=\" false \"/>", " false ", false},
        {"<b w:val=\"FALSE\"/>", "FALSE", true},
        {"<b w:val=\"0\"/>", "0", false},
        {"<b w:val=\"off\"/>", "off", false},
        {"<b w:val=\"1\"/>", "1", true},
        {"<b w:val=\"\"/>", "", true},
        {"<b w:val=\"a&amp;b\"/>", "a&amp;b", true},
        {"<b w:val=\"first\" val=\"second\"/>", "first", true},
        {"<b w:val=\"0\" w:val=\"1\"/>", "0", false},
    };
    // Reads both answers from the first element's start event and then returns false, as nothing
    // later in the input matters to the case.
    struct Grab : xml::Events {
        std::optional<std::string> val;
        bool on = false;
        bool start(const xml::Element& e) override {
            val = xml::attr(e, "val");
            on = xml::toggle_on(e);
            return false;
        }
        bool end(const xml::Element&) override { return true; }
        bool text(std::string_view) override { return true; }
        bool reference(std::string_view) override { return true; }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        Grab g;
        (void)xml::walk(c.element, g);
        EXPECT_EQ(g.val, c.val);
        EXPECT_EQ(g.on, c.on);
    }

    // A reference that cannot be resolved is given back in its written form, so no text is lost.
    // That covers an unknown name, bad digits, the capital X that XML does not accept, zero, the
    // surrogate D800 and a number too large for Unicode. 1F600 is valid and becomes four UTF-8
    // bytes.
    struct Ref {
        const char* name;
        std::string text;
    } refs[] = {{"#65", "A"},
                {"#x41", "A"},
                {"#X41", "&#X41;"},
                {"amp", "&"},
                {"lt", "<"},
                {"gt", ">"},
                {"quot", "\""},
                {"apos", "'"},
                {"copy", "&copy;"},
                {"#xZZ", "&#xZZ;"},
                {"#0", "&#0;"},
                {"#xD800", "&#xD800;"},
                {"#x1F600", "\xF0\x9F\x98\x80"},
                {"#99999999999", "&#99999999999;"}};
    for (const auto& r : refs) EXPECT_EQ(convert::xml_ref_text(r.name), r.text) << r.name;
    // An undecodable name is dropped from the fallback text, leaving "&;", so the result stays
    // valid UTF-8.
    EXPECT_EQ(convert::xml_ref_text("\xff"), "&;");
    // The last ampersand has no semicolon after it and so is plain text, while "&amp;" and "&#32;"
    // before it are decoded.
    EXPECT_EQ(convert::xml_decode_refs("media/a&amp;b&#32;c&x.png"), "media/a&b c&x.png");
}

TEST(MarkdownText, TextThatOpensMarkupIsEscaped) {
    namespace mt = convert::markdown_text;
    // An angle bracket is escaped only when a letter, slash, exclamation mark or question mark
    // follows, since just those can open markup. In "a<<b" the first is followed by another
    // bracket and stays, the second by b and is escaped. A backslash already in the text is
    // doubled first, or it would cancel the added one.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"<b>", "\\<b>"},
                 {"</b>", "\\</b>"},
                 {"<!-- x -->", "\\<!-- x -->"},
                 {"<?php", "\\<?php"},
                 {"3 < 4", "3 < 4"},
                 {"<", "<"},
                 {"<1>", "<1>"},
                 {"a<<b", "a<\\<b"},
                 {"\\<b", "\\\\\\<b"},
                 {"\\\\<b", "\\\\\\\\\\<b"}};
    for (const auto& c : cases) EXPECT_EQ(mt::escape_source_text(c.in), c.out) << c.in;
    std::string out;
    // The bracket at the end of the first piece is harmless until "script>" arrives, so appending
    // has to look back at the end of the output as well as at the new piece.
    mt::append_source_text(out, "x <");
    mt::append_source_text(out, "script>");
    EXPECT_EQ(out, "x \\<script>");
    std::string prev = "a <";
    mt::escape_trailing_angle(prev, " b");
    EXPECT_EQ(prev, "a <");
    mt::escape_trailing_angle(prev, "b");
    EXPECT_EQ(prev, "a \\<");
    // The backslash here belongs to the text, so it is doubled and the bracket gets its own. This
    // is also the value that the previous call left in prev: a second call on the same join would
    // escape again, so a join must be handled once.
    std::string own = "a \\<";
    mt::escape_trailing_angle(own, "b");
    EXPECT_EQ(own, "a \\\\\\<");
}

// Each case is file text whose rendering would not show its own words.
TEST(MarkdownText, TextThatWouldBecomeMarkdownIsEscaped) {
    namespace mt = convert::markdown_text;
    // Markers are judged by their surroundings. Underscores inside "snake_case" cannot open
    // emphasis and stay, those at the edges of "_under_" are escaped; an ampersand is escaped
    // where a reference follows, not where a space does.
    struct Case {
        const char* in;
        const char* out;
    } inline_cases[] = {{"a `b` c", "a \\`b\\` c"},
                        {"see [1](x)", "see \\[1\\](x)"},
                        {"*not* bold", "\\*not\\* bold"},
                        {"~~gone~~", "\\~\\~gone\\~\\~"},
                        {"snake_case", "snake_case"},
                        {"_under_", "\\_under\\_"},
                        {"&amp; &#32; & x", "\\&amp; \\&#32; & x"},
                        {"\\*", "\\\\\\*"},
                        {"C:\\dir\\", "C:\\\\dir\\\\"}};
    // A backslash that ends one piece is still shown when the next begins with markup.
    std::string split;
    mt::append_source_text(split, "\"\\");
    mt::append_source_text(split, "<nl>\"");
    EXPECT_EQ(split, "\"\\\\\\<nl>\"");
    for (const auto& c : inline_cases) EXPECT_EQ(mt::escape_source_text(c.in), c.out) << c.in;
    std::string pieces;
    // At a join the ampersand is escaped as soon as a letter follows, without waiting for a
    // semicolon, which might come only in a later piece.
    mt::append_source_text(pieces, "AT&");
    mt::append_source_text(pieces, "T");
    EXPECT_EQ(pieces, "AT\\&T");

    // A line start is escaped only if it would really count as a block marker: one to six hashes
    // followed by a space or the line's end, a bullet or number followed by a space, a quote sign,
    // or a line of rule characters. So "-5 degrees", "1.5 litres" and seven hashes stay. Text
    // behind leading image comments moves to a new line, because Markdown treats the rest of a
    // comment's line as raw HTML; its dash then opens a line and is escaped.
    const Case line_cases[] = {
        {"# postmap hash:/etc/postfix/generic", "\\# postmap hash:/etc/postfix/generic"},
        {"#", "\\#"},
        {"###### six", "\\###### six"},
        {"####### seven", "####### seven"},
        {"#include <x>", "#include <x>"},
        {"> quoted", "\\> quoted"},
        {"- item", "\\- item"},
        {"+ item", "\\+ item"},
        {"-5 degrees", "-5 degrees"},
        {"1. first", "1\\. first"},
        {"2026) year", "2026\\) year"},
        {"1.5 litres", "1.5 litres"},
        {"---", "\\---"},
        {"- - -", "\\- - -"},
        {"===", "\\==="},
        {"a = b", "a = b"},
        {"one\n# two\n  > three", "one\n\\# two\n  \\> three"},
        {"**bold** text", "**bold** text"},
        {"<!-- [image omitted] --><!-- [image omitted: EMF] -->- caption",
         "<!-- [image omitted] --><!-- [image omitted: EMF] -->\n\\- caption"},
        {"<!-- [image omitted] -->", "<!-- [image omitted] -->"},
        {"see <!-- [image omitted] -->", "see <!-- [image omitted] -->"}};
    for (const auto& c : line_cases) EXPECT_EQ(mt::escape_line_starts(c.in), c.out) << c.in;

    // A heading drops a closing run of hashes that stands after a space, so "Number #" needs the
    // escape and "C#" does not. A line break becomes a space, as the heading would otherwise end
    // there.
    const Case heading_cases[] = {
        {"Use C#", "Use C#"}, {"Number #", "Number \\#"}, {"##", "\\##"}, {"one\ntwo", "one two"}};
    for (const auto& c : heading_cases) EXPECT_EQ(mt::heading_text(c.in), c.out) << c.in;
    // The fence must be longer than any run of backticks in the content, or the content would
    // close it: a run of three gives a fence of four, no run gives the usual three.
    EXPECT_EQ(mt::fenced_block("a ``` b"), "````\na ``` b\n````");
    EXPECT_EQ(mt::fenced_block("# x"), "```\n# x\n```");
}

TEST(ZipMembers, ReadsAreBoundedByLimitAndRatio) {
    tavvel_test::TempDir dir("zip-test");
    // The fixed seed gives the same bytes on every run. Random bytes hardly compress, so "noise"
    // and "zeros" have the same inflated size, 3 MiB, and differ only in their ratio.
    std::mt19937 rng(7);
    std::string noise(3 << 20, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    tavvel_test::write_package(dir / "p.zip", {{"exact", std::string(1000, 'x')},
                                               {"noise", noise},
                                               {"zeros", std::string(3 << 20, '\0')},
                                               {"Name", "upper"}});
    auto archive = tavvel_test::with_source(dir / "p.zip", [](const convert::SourceFile& s) {
        return convert::zip::Archive::open(s.fd);
    });
    ASSERT_TRUE(archive) << archive.error().message();
    // A missing member and a refused read both give nothing, so the lookup is checked on its own;
    // a misspelt name then cannot pass for a refusal.
    auto read = [&](const char* name, uint64_t limit) {
        const auto m = archive->find(name);
        EXPECT_TRUE(m) << name;
        return m ? convert::assets::read_bounded(*m, limit) : std::nullopt;
    };
    // Why a read was refused.
    auto refusal = [&](const char* name, uint64_t limit) {
        const auto m = archive->find(name);
        EXPECT_TRUE(m) << name;
        // Starts as a reason that neither caller expects, so OverLimit and TooSteep can only have
        // been set by the read itself.
        auto why = convert::zip::Refusal::Unreadable;
        EXPECT_FALSE(m && convert::zip::read_capped(*m, limit, &why)) << name;
        return why;
    };
    // The limit is inclusive: 1000 bytes pass a limit of 1000 and are refused at 999, with no
    // shortened content in return.
    EXPECT_EQ(read("exact", 1000).value_or(""), std::string(1000, 'x'));
    EXPECT_FALSE(read("exact", 999));
    EXPECT_EQ(refusal("exact", 999), convert::zip::Refusal::OverLimit);
    EXPECT_EQ(read("noise", 64 << 20).value_or("").size(), noise.size());
    // Three MiB of zeros inflate far beyond 200 times their stored size.
    EXPECT_FALSE(read("zeros", 64 << 20));
    EXPECT_EQ(refusal("zeros", 64 << 20), convert::zip::Refusal::TooSteep);
    // Names are matched exactly: the stored "Name" is not found as "name", and a path with dots is
    // not reduced to "exact".
    EXPECT_FALSE(archive->find("name"));
    EXPECT_FALSE(archive->find("../exact"));
    // The budget belongs to the archive, not to one read, so the reads above have already lowered
    // what is left, though they have not used it up.
    EXPECT_FALSE(archive->budget_spent());
    EXPECT_LT(archive->budget_left(), convert::limits::kMaxDecompressedBytes);
}

}  // namespace
