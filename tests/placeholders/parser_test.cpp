// Placeholder extraction: the worked example with its byte offsets, the edges of the two
// forms and of the type words, and the code ranges, checked against cmark-gfm's own
// --sourcepos output for a table of documents.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "placeholders/parser.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tavvel_lib::placeholders;
using parser::CodeRange;
using types::Placeholder;
using types::PlaceholderFormat;
using types::PlaceholderType;
constexpr auto H = PlaceholderFormat::Handlebars;
constexpr auto B = PlaceholderFormat::Bracket;

// Offsets count bytes, not characters: the accented letter takes two, so the first placeholder
// starts at 6. Its 15 bytes end at 21, and the six bytes of " owes " put the next one at 27.
const std::string kExample =
    "Caf\xc3\xa9 {{CLIENT_NAME}} owes [AMOUNT:money].\n"
    "~~~\n"
    "[AMOUNT]\n"
    "~~~\n"
    "Pay [AMOUNT] by {{DUE:date}} to [CLIENT_NAME:text].\n";

TEST(PlaceholderExtraction, WorkedExampleGivesNamesTypesAndByteOffsets) {
    ASSERT_EQ(kExample.size(), 112u);
    // Ends are exclusive, and names stand in order of first appearance. The [AMOUNT] at byte 47 is
    // missing because it lies in the tilde fence. The one at 64 carries no type word, but the name
    // keeps Money from its first occurrence.
    const std::vector<Placeholder> want = {
        {"CLIENT_NAME", {{6, 21, H}, {92, 110, B}}, PlaceholderType::Text},
        {"AMOUNT", {{27, 41, B}, {64, 72, B}}, PlaceholderType::Money},
        {"DUE", {{76, 88, H}}, PlaceholderType::Date},
    };
    EXPECT_EQ(parser::extract_placeholders(kExample), want);
    EXPECT_TRUE(parser::has_placeholders(kExample));
}

// Which names a text yields, in order, with the type of each and how many occurrences.
struct Case {
    const char* label;
    std::string text;
    std::vector<std::tuple<std::string, PlaceholderType, std::size_t>> want;
};

TEST(PlaceholderExtraction, EdgesOfTheTwoForms) {
    const auto T = PlaceholderType::Text;
    // A row with an empty list expects no placeholder at all. An unknown lower-case type word
    // still yields a Text placeholder, while an upper-case one spoils the match. In the row for D
    // all four occurrences count: text settles nothing, date does, and the later money changes
    // nothing. Only Markdown code hides a placeholder, so the one in an HTML code element is
    // found.
    const std::vector<Case> cases = {
        {"lower-case letter in the name", "{{Client}} [CLIENt]", {}},
        {"space after the delimiter", "{{ NAME}} [ NAME]", {}},
        {"upper-case type word", "{{NAME:Date}} [NAME:DATE]", {}},
        {"colon without a type word", "{{NAME:}} [NAME:]", {}},
        {"leading underscore or digit", "{{_NAME}} [1NAME] [_A]", {}},
        {"hyphen in the name", "{{MY-NAME}} [MY-NAME]", {}},
        {"digits and underscores after the first letter", "[A_1B2]", {{"A_1B2", T, 1}}},
        {"letters of other scripts",
         "{{\xc3\x89T\xc3\x89}} [\xc5\x81\xd0\x96]",
         {{"\xc3\x89T\xc3\x89", T, 1}, {"\xc5\x81\xd0\x96", T, 1}}},
        {"Arabic-Indic digit is no name digit", "[A\xd9\xa1]", {}},
        {"title-case letter is no upper-case letter", "[\xc7\x85]", {}},
        {"unknown type word", "{{X:colour}}", {{"X", T, 1}}},
        {"text declares nothing, a later date does",
         "[D:text] {{D}} [D:date] [D:money]",
         {{"D", PlaceholderType::Date, 4}}},
        {"first declaration wins", "[N:number] [N:choice]", {{"N", PlaceholderType::Number, 2}}},
        {"task box with upper-case X", "- [X] done\n", {{"X", T, 1}}},
        {"link text", "See [CLIENT_NAME](https://example.com).", {{"CLIENT_NAME", T, 1}}},
        {"same name in both forms", "[N] {{N}}", {{"N", T, 2}}},
        {"inline code", "`[N]` and ``{{N}}``", {}},
        {"fenced block", "```\n[N]\n```\n", {}},
        {"indented block", "para\n\n    [N]\n", {}},
        {"HTML code element", "<code>[N]</code>", {{"N", T, 1}}},
        {"line after a closing fence", "```\nx\n```\n[N]\n", {{"N", T, 1}}},
        {"unclosed fence hides the rest", "```\n[N]\n\nmore [M]\n", {}},
        {"touching a code span still counts", "`x`[N]`y`", {{"N", T, 1}}},
        {"front matter is ordinary text", "---\ntitle: [TITLE]\n---\n", {{"TITLE", T, 1}}},
        {"dollar math is ordinary text", "$[N]$", {{"N", T, 1}}},
        {"empty text", "", {}},
    };
    for (const Case& c : cases) {
        const auto got = parser::extract_placeholders(c.text);
        // Offsets are left out here, so the table can state names, types and counts alone; the
        // inner loop below checks the offsets against the text.
        std::vector<std::tuple<std::string, PlaceholderType, std::size_t>> names;
        for (const auto& p : got)
            names.emplace_back(p.name, p.placeholder_type, p.occurrences.size());
        EXPECT_EQ(names, c.want) << c.label;
        // The quick test and the full extraction have to agree, also for texts whose only
        // candidates lie in code.
        EXPECT_EQ(parser::has_placeholders(c.text), !c.want.empty()) << c.label;
        for (const auto& p : got) {
            for (const auto& o : p.occurrences) {
                // Every occurrence covers exactly its delimiters and the name.
                const std::string covered = c.text.substr(o.start, o.end - o.start);
                const bool hb = o.format == H;
                EXPECT_EQ(covered.substr(0, hb ? 2 : 1), hb ? "{{" : "[") << c.label;
                EXPECT_EQ(covered.substr(covered.size() - (hb ? 2 : 1)), hb ? "}}" : "]")
                    << c.label;
                // The name follows the opening delimiter directly, at 2 or 1. A type word may
                // stand between it and the closing delimiter, as in [D:date], so the end of the
                // name is not checked.
                EXPECT_EQ(covered.find(p.name), hb ? 2u : 1u) << c.label;
            }
        }
    }
}

TEST(PlaceholderExtraction, TripleBracesGiveOneInnerOccurrence) {
    const auto got = parser::extract_placeholders("a {{{NAME}}} b");
    ASSERT_EQ(got.size(), 1u);
    // The braces stand at 2, 3 and 4 and the name at 5 to 8. The match takes the inner pairs, 3 up
    // to 11, and leaves the outermost brace on each side as plain text.
    EXPECT_EQ(got[0].occurrences, (std::vector<types::PlaceholderOccurrence>{{3, 11, H}}));
}

TEST(PlaceholderExtraction, OccurrencesAreInTextOrderAcrossForms) {
    const std::string text = "[A] {{A}} [B] {{A:date}}";
    const auto got = parser::extract_placeholders(text);
    ASSERT_EQ(got.size(), 2u);
    // The two forms are merged by position rather than listed form by form: A is found at 0, 4 and
    // 14, with B at 10 in between under its own name.
    EXPECT_EQ(got[0].occurrences,
              (std::vector<types::PlaceholderOccurrence>{{0, 3, B}, {4, 9, H}, {14, 24, H}}));
    // The type comes from the third occurrence; the two before it declare none.
    EXPECT_EQ(got[0].placeholder_type, PlaceholderType::Date);
    EXPECT_EQ(got[1].name, "B");
}

// ---- code ranges against cmark-gfm --sourcepos ------------------------------------------

std::string xml_unescape(std::string s) {
    // The ampersand has to come last. Replaced first, "&amp;lt;" would become "&lt;" and then "<",
    // though the document held the four characters "&lt;".
    const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities) {
        // Each replacement is one character long, so going on at the next position skips it and
        // never reads its result again: "&amp;amp;" ends as "&amp;".
        for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1))
            s.replace(at, std::strlen(from), to);
    }
    return s;
}

// One code node of the peer's tree, in document order.
struct PeerCode {
    // Lines count from 1 and both ends are inclusive. The literal is the code without its fence or
    // backticks, as the peer reports it.
    bool block = false;
    int first_line = 0;
    int last_line = 0;
    std::string literal;
};

std::vector<PeerCode> peer_code(const std::string& doc) {
    // The directory object has to live until the command has run, since cmark-gfm reads the
    // document from there.
    tavvel_test::TempDir dir("tavvel-cmark");
    tavvel_test::write_file(dir / "doc.md", doc);
    const auto r = tavvel_test::run_process(
        "/usr/bin/cmark-gfm", {"--sourcepos", "-t", "xml", (dir / "doc.md").string()});
    // An ASSERT would not compile in a function that returns a value, so a failed run is recorded
    // here and parsing goes on with whatever output there is.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<PeerCode> out;
    // Group 1 is the kind, 2 and 4 are the first and last line, 5 is the end column and 7 the
    // text. Stopping the text at "<" is enough because XML escapes that character in content. For
    // an element closed with "/>" group 7 is empty.
    const std::regex node(
        R"re(<(code_block|code) sourcepos="(\d+):(\d+)-(\d+):(\d+)"[^>]*?(/>|>([^<]*)</code(_block)?>))re");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), node), end; it != end; ++it) {
        PeerCode c;
        c.block = (*it)[1] == "code_block";
        c.first_line = std::stoi((*it)[2]);
        c.last_line = std::stoi((*it)[4]);
        // An end column of 0 stands for the end of the line before.
        if (std::stoi((*it)[5]) == 0) --c.last_line;
        c.literal = xml_unescape((*it)[7]);
        out.push_back(c);
    }
    return out;
}

int line_of(const std::string& text, std::size_t offset) {
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + offset, '\n'));
}

TEST(PlaceholderCodeRanges, MatchTheBlocksAndSpansOfCmarkGfm) {
    if (::access("/usr/bin/cmark-gfm", X_OK) != 0) GTEST_SKIP() << "cmark-gfm is not installed";
    // Several documents come in pairs where a small change decides whether an indented line is
    // code. After the rule "* * *" it is code, but after a line of text holding the same stars it
    // only continues the paragraph. An unclosed CDATA block swallows everything to the end, while
    // a closed one leaves the later indented line as code.
    const std::vector<std::pair<const char*, std::string>> docs = {
        {"one backtick", "a `x [N]` b\n"},
        {"two backticks around one", "a `` x ` y `` b\n"},
        {"three backticks, spaces kept", "```  two spaces  ``` end\n"},
        {"span over a line break", "a `one\ntwo` b\n"},
        {"backtick fence", "text\n\n```md\n[N]\n```\nafter\n"},
        {"tilde fence", "~~~\n{{N}}\n~~~\n"},
        {"unclosed fence", "intro\n\n```\nline\n\nrest [N]\n"},
        {"indented code", "para\n\n    code [N]\n    more\n\nafter\n"},
        {"code in list items", "- item `c`\n- ```\n  [N]\n  ```\n"},
        {"code in a block quote", "> quote `q`\n>\n>     indented\n"},
        {"HTML code element", "<code>[N]</code> and <p>`inline`</p>\n"},
        {"front matter", "---\ntitle: `t`\n---\n\n    indented in front matter\n"},
        {"no trailing line feed", "```\nx"},
        {"CR LF lines", "a `b`\r\n\r\n```\r\nc\r\n```\r\n"},
        // Where link, escape and emphasis marks meet code.
        {"a link destination holds backticks", "[a](b`c)` and `[N]`\n"},
        {"a reference label holds backticks", "[`a`]: /u\n\n[x][`a`] `[N]`\n"},
        {"an escaped backtick", "\\`[N]` and `x`\n"},
        {"brackets beside spans", "`[A]`[A] [B] `c` ![d] e\n"},
        {"an unclosed CDATA block", "<![CDATA[\n\n[a] b\n\n    code [N]\n"},
        {"a CDATA block closed later", "<![CDATA[\n\n[a]]]>\n\n    code [N]\n"},
        {"a comment block closed later", "<!--\n\n[a] -->\n\n    code [N]\n"},
        {"escaped rule marks", "\\*\\*\\*\n\n    code [N]\n"},
        {"a rule of stars", "para\n\n* * *\n    code [N]\n"},
        {"stars in a letter line", "text * * * _a_ [b]\n    lazy [N]\n\n    code\n"},
        {"a list item holding code", "- [x] *item* \\a &amp;\n\n      code [N]\n"},
        {"a quote holding code", "> [a] *b* !c\n>\n>     code [N]\n"},
    };
    for (const auto& [label, doc] : docs) {
        const std::vector<PeerCode> peer = peer_code(doc);
        const std::vector<CodeRange> ours = parser::code_ranges(doc);
        // Equal sizes are asserted, not just expected, because the loop uses one index for both
        // lists.
        ASSERT_EQ(ours.size(), peer.size()) << label;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            const CodeRange& r = ours[i];
            ASSERT_LT(r.start, r.end) << label;
            ASSERT_LE(r.end, doc.size()) << label;
            // Ranges may touch but not overlap, so the start may equal the end before it.
            if (i > 0) EXPECT_GE(r.start, ours[i - 1].end) << label << ": in document order";
            // For a block only the lines are compared. The end is exclusive, so the last byte is
            // at r.end - 1; when a block ends in a line feed, r.end itself would already count as
            // the next line.
            if (peer[i].block) {
                EXPECT_EQ(line_of(doc, r.start), peer[i].first_line) << label;
                EXPECT_EQ(line_of(doc, r.end - 1), peer[i].last_line) << label;
                continue;
            }
            // A span: backtick runs of one length at both ends, the literal between.
            const std::string covered = doc.substr(r.start, r.end - r.start);
            // The first byte that is no backtick gives the length of the opening run. A range of
            // nothing but backticks has none, and the arithmetic below would then be meaningless.
            const std::size_t open = covered.find_first_not_of('`');
            ASSERT_NE(open, std::string::npos) << label;
            // For "`` x ` y ``" the size is 11 and the last byte that is no backtick is at 8, so
            // the closing run is 11 - 1 - 8 = 2. The single backtick inside is not counted.
            const std::size_t close = covered.size() - 1 - covered.find_last_not_of('`');
            EXPECT_GT(open, 0u) << label << ": " << covered;
            EXPECT_EQ(open, close) << label << ": " << covered;
            std::string inner = covered.substr(open, covered.size() - open - close);
            // CommonMark turns a line ending within a span into a space. This has to happen before
            // the strip below, because a line ending at the edge counts as a space there too.
            std::erase(inner, '\r');
            for (char& c : inner)
                if (c == '\n') c = ' ';
            // One space goes from each side, unless the span is all spaces. Three backticks around
            // "  two spaces  " therefore leave one space at each end.
            if (inner.size() >= 2 && inner.front() == ' ' && inner.back() == ' ' &&
                inner.find_first_not_of(' ') != std::string::npos)
                inner = inner.substr(1, inner.size() - 2);
            EXPECT_EQ(inner, peer[i].literal) << label;
        }
    }
}

}  // namespace

namespace {

// 4 MiB of link, image, escape or emphasis marks, among placeholders or not: what the
// extraction holds at its peak grows with the text by a small factor, not by the couple of
// hundred bytes a CommonMark node costs per mark. Measured in a child of its own.
TEST(PlaceholderExtraction, MarksCostMemoryLinearInTheText) {
    constexpr std::size_t kBytes = std::size_t{4} << 20;
    const std::vector<std::string> units = {"[",      "[A]",  "[A][B]",  "{{A}}[",
                                            "*a _b ", "\\x&", "[a] `b` "};
    for (const std::string& unit : units) {
        std::string text;
        // The loop stops at the first size of at least kBytes, so the text overshoots by less than
        // one unit and never outgrows this reservation.
        text.reserve(kBytes + unit.size());
        while (text.size() < kBytes) text += unit;
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // The peak reported by getrusage never falls, so in a shared process the peak of an
        // earlier unit could hide that of a later one. Each unit gets a new child instead.
        const pid_t pid = ::fork();
        if (pid == 0) {
            struct rusage before {};
            ::getrusage(RUSAGE_SELF, &before);
            const bool any = parser::has_placeholders(text);
            const auto found = parser::extract_placeholders(text);
            struct rusage after {};
            ::getrusage(RUSAGE_SELF, &after);
            // The second number is 1 when both functions agree. The pipe carries the result, and
            // the child then leaves by _exit, so it never runs on into the parent's loop or test
            // cleanup.
            const long grown[2] = {after.ru_maxrss - before.ru_maxrss, any == !found.empty()};
            (void)!::write(fds[1], grown, sizeof grown);
            ::_exit(0);
        }
        ::close(fds[1]);
        long grown[2] = {-1, 0};
        // The parent has closed its own writing end, so a child that dies early gives end of file
        // here instead of a read that blocks forever.
        const bool read_all = ::read(fds[0], grown, sizeof grown) == sizeof grown;
        ::close(fds[0]);
        // The child is reaped before the assertion below can leave the test.
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(read_all) << unit;
        EXPECT_EQ(grown[1], 1) << unit << ": has_placeholders agrees with the extraction";
        // KiB: at most 24 bytes of peak per byte of text.
        EXPECT_LT(grown[0], static_cast<long>(24 * kBytes / 1024)) << unit;
    }
}

// Long runs that a pattern must scan and give up on do not stop the search: what follows
// them is still found.
TEST(PlaceholderExtraction, LongFailedCandidatesDoNotEndTheSearch) {
    // Each head fails in its own way: a name without its bracket, a name closed by a single brace,
    // a type word without an end, and millions of openers with no name after them.
    const std::vector<std::string> heads = {
        "[" + std::string(9'000'000, 'A'),
        "{{" + std::string(9'000'000, 'B') + "}",
        "[A:" + std::string(9'000'000, 'z'),
        std::string(3'000'000, '[') + std::string(3'000'000, '{'),
    };
    for (const std::string& head : heads) {
        const std::string text = head + " [LAST] {{FINAL}}";
        const auto got = parser::extract_placeholders(text);
        // The message shows four bytes of the head, since the whole would print millions.
        ASSERT_EQ(got.size(), 2u) << head.substr(0, 4);
        EXPECT_EQ(got[0].name, "LAST");
        // One space separates the head from [LAST]: the first head has 9000001 bytes, so the
        // placeholder starts at 9000002.
        EXPECT_EQ(got[0].occurrences[0].start, head.size() + 1);
        EXPECT_EQ(got[1].name, "FINAL");
    }
}

}  // namespace
