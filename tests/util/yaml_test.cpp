/*
 * Pins down the YAML reader, the Node tree it yields and the writer. Reading tests compare a dump
 * of the tree, or an error message with its line and column, against tables of input. Writing
 * tests build nodes in code and check the emitted text, and the rewrite tests parse, sometimes
 * edit, and emit again to show which source forms survive. A shared helper joins both sides: it
 * emits a node, parses the text and demands an equal node, for fixed tables as well as for seeded
 * random trees.
 */
#include "util/yaml.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavvel_lib::util::yaml {
namespace {

// Parses text that is expected to be good. A failure is recorded and a null node returned, so the
// calling test goes on without dereferencing an error; a fatal assertion cannot be used in a
// function that returns a value.
Node parsed(const std::string& text) {
    auto r = parse(text);
    EXPECT_TRUE(r.has_value()) << text << "\n-> " << (r ? "" : r.error().message());
    return r ? *r : Node();
}

// A readable dump of a node, so failures show what was read.
std::string show(const Node& n) {
    // The prefix keeps kinds apart that print alike: int:5 against str:"5". Collections put a
    // comma after each child, the last one included, so one entry shows as {"a":int:1,}, and the
    // expected strings in the tests have to follow that.
    switch (n.kind()) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return n.as_bool() ? "bool:true" : "bool:false";
        case Kind::Int:
            return "int:" + std::to_string(n.as_int());
        case Kind::Float: {
            double f = n.as_float();
            // NaN and infinity are spelled out by hand, since what printf gives for them can vary
            // with the library, for instance in the sign of a NaN.
            if (std::isnan(f)) return "float:nan";
            if (std::isinf(f)) return f < 0 ? "float:-inf" : "float:inf";
            char buf[64];
            // 17 significant digits tell any two doubles apart. The price is that 1.5E-2 shows as
            // 0.014999999999999999 in the expected results.
            std::snprintf(buf, sizeof buf, "float:%.17g", f);
            return buf;
        }
        case Kind::String:
            return "str:" + double_quoted(n.as_string());
        case Kind::Sequence: {
            std::string out = "[";
            for (const auto& i : n.items()) out += show(i) + ",";
            return out + "]";
        }
        case Kind::Mapping: {
            std::string out = "{";
            for (const auto& [k, v] : n.entries()) out += double_quoted(k) + ":" + show(v) + ",";
            return out + "}";
        }
    }
    return "?";
}

// Declared ahead because parse tests use it long before the round-trip section defines it.
void expect_round_trip(const Node& node);

// ---- typing of scalars ---------------------------------------------------------------------

TEST(YamlParse, TypesPlainScalarsByTheCoreSchemaOnly) {
    // Source text of a scalar, then its dump. Signs belong to decimal numbers alone, so -0x1F is
    // text. An integer past 64 bits falls through to float when it is decimal, as
    // 9223372036854775808 does, but becomes text when it is hexadecimal, because the float pattern
    // has no such form. 1e999 is too large for a double and reads as infinity.
    const std::pair<const char*, const char*> cases[] = {
        {"null", "null"},
        {"Null", "null"},
        {"NULL", "null"},
        {"~", "null"},
        {"", "null"},
        {"nULL", "str:\"nULL\""},
        {"true", "bool:true"},
        {"True", "bool:true"},
        {"TRUE", "bool:true"},
        {"false", "bool:false"},
        {"FALSE", "bool:false"},
        {"tRUE", "str:\"tRUE\""},
        {"yes", "str:\"yes\""},  // YAML 1.1 booleans are text here
        {"no", "str:\"no\""},
        {"on", "str:\"on\""},
        {"off", "str:\"off\""},
        {"y", "str:\"y\""},
        {"\"true\"", "str:\"true\""},  // quoted scalars are always text
        {"'null'", "str:\"null\""},
        {"\"5\"", "str:\"5\""},
        {"!!str 5", "str:\"5\""},
        {"!!str true", "str:\"true\""},
        {"!!str", "str:\"\""},
        {"! 5", "str:\"5\""},
        {"!<tag:yaml.org,2002:str> 6", "str:\"6\""},
        {"!custom 5", "int:5"},  // other tags are ignored
        {"0", "int:0"},
        {"42", "int:42"},
        {"-12", "int:-12"},
        {"+5", "int:5"},
        {"007", "int:7"},  // [-+]?[0-9]+ is decimal in the core schema
        {"-0", "int:0"},
        {"0o17", "int:15"},
        {"0x1F", "int:31"},
        {"0xff", "int:255"},
        {"0o", "str:\"0o\""},
        {"0o8", "str:\"0o8\""},
        {"-0x1F", "str:\"-0x1F\""},
        {"0b101", "str:\"0b101\""},
        {"1_000", "str:\"1_000\""},
        {"9223372036854775807", "int:9223372036854775807"},
        {"-9223372036854775808", "int:-9223372036854775808"},
        {"9223372036854775808", "float:9.2233720368547758e+18"},
        {"0x8000000000000000", "str:\"0x8000000000000000\""},
        {"1.5", "float:1.5"},
        {"-2.25", "float:-2.25"},
        {"1.", "float:1"},
        {".5", "float:0.5"},
        {"1e3", "float:1000"},
        {"1.5E-2", "float:0.014999999999999999"},
        {"+.5e+1", "float:5"},
        {"1e", "str:\"1e\""},
        {".", "str:\".\""},
        {".inf", "float:inf"},
        {"-.Inf", "float:-inf"},
        {"+.INF", "float:inf"},
        {".nan", "float:nan"},
        {".NaN", "float:nan"},
        {"-.nan", "str:\"-.nan\""},
        {"1e999", "float:inf"},
        {"12:30", "str:\"12:30\""},
        {"2025-01-31", "str:\"2025-01-31\""},
        {"hello world", "str:\"hello world\""},
        {"|\n  lit\n", "str:\"lit\\n\""},
    };
    for (const auto& [scalar, expected] : cases) {
        // Placing the scalar behind a key lets the empty entry stand for a missing value and gives
        // the literal block a parent to be indented under.
        std::string doc = std::string("v: ") + scalar + "\n";
        Node n = parsed(doc);
        ASSERT_TRUE(n.is_mapping()) << doc;
        // Fatal, because the line after it dereferences the result of find.
        ASSERT_NE(n.find("v"), nullptr) << doc;
        EXPECT_EQ(show(*n.find("v")), expected) << doc;
    }
}

TEST(YamlParse, RefusesTextThatIsNotUtf8WithItsPosition) {
    // Some of these made the underlying parser loop forever.
    struct Case {
        std::string text;
        std::string message;
    };
    // The position is that of the first byte of the ill-formed sequence. In "title: caf\xc3" seven
    // characters precede "caf", so the cut-off lead byte is in column 11. The encoded surrogate
    // \xed\xa0\x80 is refused like a truncated sequence.
    const Case cases[] = {
        {"%\xe2", "the text is not valid UTF-8 at line 1 column 2"},
        {"%\xff", "the text is not valid UTF-8 at line 1 column 2"},
        {"%x\n%\xe2", "the text is not valid UTF-8 at line 2 column 2"},
        {"title: caf\xc3\n", "the text is not valid UTF-8 at line 1 column 11"},
        {"a: \xc3\xa9\nb: \xed\xa0\x80\n", "the text is not valid UTF-8 at line 2 column 4"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.message);
    }
    auto good = parse("a: \xc3\xa9\n");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->find("a")->as_string(), "\xc3\xa9");
}

TEST(YamlParse, ScalarTextIsTheSourceText) {
    // A node that was read keeps the spelling from the source, so 1.50 does not turn into 1.5.
    // Quotes are not part of that text.
    Node n = parsed("a: 0x1F\nb: 1.50\nc: ~\nd: 'x'\n");
    EXPECT_EQ(n.find("a")->scalar_text(), "0x1F");
    EXPECT_EQ(n.find("b")->scalar_text(), "1.50");
    EXPECT_EQ(n.find("c")->scalar_text(), "~");
    EXPECT_EQ(n.find("d")->scalar_text(), "x");
    // Nodes made in code have no source, so their text is formatted from the value. The float 2
    // becomes "2.0" because "2" would read back as an integer.
    EXPECT_EQ(Node::integer(5).scalar_text(), "5");
    EXPECT_EQ(Node::floating(2).scalar_text(), "2.0");
    EXPECT_EQ(Node::null().scalar_text(), "null");
}

TEST(YamlParse, KeysAreText) {
    // Keys are not typed by the core schema: 1, true and ~ stay the text they were written as, and
    // 1.50 keeps its final zero.
    Node n = parsed("1: a\ntrue: b\n1.50: c\n~: d\n\"quoted key\": e\n");
    std::vector<std::string> keys;
    for (const auto& [k, v] : n.entries()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"1", "true", "1.50", "~", "quoted key"}));
}

// ---- documents and errors -------------------------------------------------------------------

TEST(YamlParse, EmptyOrCommentOnlyTextIsNull) {
    // parse gives null both for text without a document and for a document without content.
    // Callers who must tell these apart use parse_document, tested next.
    for (const char* text : {"", "\n\n", "# only a comment\n", "---\n", "--- \n...\n", "  \n"}) {
        auto r = parse(text);
        ASSERT_TRUE(r) << text << ": " << r.error().message();
        EXPECT_TRUE(r->is_null()) << text;
    }
}

TEST(YamlParse, TellsNoDocumentFromAnEmptyOne) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "none"},
        {"# comment\n", "none"},
        {"\n  \n", "none"},
        {"---\n", "null"},
        {"--- # c\n...\n", "null"},
        {"~\n", "null"},
        {"a: 1\n", "{\"a\":int:1,}"},
    };
    for (const auto& [text, expected] : cases) {
        auto r = parse_document(text);
        ASSERT_TRUE(r) << text << ": " << r.error().message();
        // There are two layers to unwrap: the result of parsing, then an optional that is empty
        // when the text holds no document. "---" opens a document, so it gives a null node and not
        // "none".
        EXPECT_EQ(*r ? show(**r) : "none", expected) << text;
    }
    EXPECT_EQ(parse_document("a\n---\nb\n").error().message(), "found more than one document");
}

// The text is a C string, so a case with an embedded NUL cannot be expressed here; the test for
// forbidden characters has its own struct with std::string for that.
struct ErrorCase {
    const char* text;
    const char* message;  // exact
};

// Taking the array by reference lets the compiler deduce N and keeps the range loop usable. The
// whole message is compared, so a reworded or moved error fails the test.
template <std::size_t N>
void expect_refused(const ErrorCase (&cases)[N]) {
    for (const auto& c : cases) {
        auto r = parse(c.text);
        ASSERT_FALSE(r) << double_quoted(c.text);
        EXPECT_EQ(r.error().message(), c.message) << double_quoted(c.text);
    }
}

void expect_read(std::initializer_list<const char*> texts) {
    for (const char* text : texts) {
        auto r = parse(text);
        // The streamed part is evaluated just when the check fails, so error() is not asked of a
        // successful result.
        EXPECT_TRUE(r) << double_quoted(text) << ": " << r.error().message();
    }
}

TEST(YamlParse, ErrorsNameTheProblemAndWhereItIs) {
    // A duplicate is reported at its second occurrence: in "{a: 1, b: 2, a: 3}" that is column 14.
    // Keys are compared by their text after quotes are removed, so 'a' repeats a and "1" repeats
    // 1. Several documents in one text are refused without a position.
    const ErrorCase cases[] = {
        {"a: 1\nb: 2\na: 3\n", "duplicate key `a` at line 3 column 1"},
        {"top:\n  x: 1\n  y: 2\n  x: 3\n", "duplicate key `x` at line 4 column 3"},
        {"- a: 1\n  a: 2\n", "duplicate key `a` at line 2 column 3"},
        {"{a: 1, b: 2, a: 3}\n", "duplicate key `a` at line 1 column 14"},
        {"1: a\n\"1\": b\n", "duplicate key `1` at line 2 column 1"},  // keys are text
        {"a: 1\n---\nb: 2\n", "found more than one document"},
        {"--- a\n--- b\n", "found more than one document"},
        {"a\n...\nb\n", "found more than one document"},
        {"a: *nothing\n", "unknown alias `nothing` at line 1 column 4"},
        {"a: 1\n'a': 2\n", "duplicate key `a` at line 2 column 1"},
        {"x:\n  - \"k\": 1\n    k: 2\n", "duplicate key `k` at line 3 column 5"},
        {"? [a, b]\n: 1\n", "a mapping key must be a scalar at line 1 column 3"},
    };
    expect_refused(cases);
}

TEST(YamlParse, SyntaxErrorsCarryLineAndColumn) {
    const std::pair<const char*, const char*> cases[] = {
        {"a: b: c\n", " at line 1 column 5"},           {"a: [1, 2\n", " at line 2 column 1"},
        {"ok: 1\nbad: \"open\n", " at line 2 column "}, {"\tx: 1\n", " at line 1 column 1"},
        {"key: [a, b}\n", " at line 1 column 11"},      {"- a\nb: 1\n", " at line 2 column 1"},
    };
    for (const auto& [text, where] : cases) {
        auto r = parse(text);
        ASSERT_FALSE(r) << text;
        const std::string& m = r.error().message();
        EXPECT_NE(m.find(where), std::string::npos) << text << " -> " << m;
        EXPECT_GT(m.find(" at line "), 0u) << m;  // some description comes first
    }
}

TEST(YamlParse, AliasesResolveToCopies) {
    Node n = parsed("base: &b\n  x: 1\n  y: [a, b]\ncopy: *b\nname: &n text\nagain: *n\n");
    // An alias yields a full value at its place in the tree, so code that walks the nodes does not
    // have to follow references.
    EXPECT_EQ(*n.find("copy"), *n.find("base"));
    EXPECT_EQ(show(*n.find("again")), "str:\"text\"");
}

TEST(YamlParse, RefusesAliasBombs) {
    // a0 holds ten items and each later list holds ten aliases of the list before it, so a8 stands
    // for 10^9 scalars although the text has nine short lines. The reader has to refuse while it
    // expands, not after the tree is built.
    std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 9; ++i) {
        std::string prev = "*a" + std::to_string(i - 1);
        text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        for (int k = 0; k < 10; ++k) text += (k ? ", " : "") + prev;
        text += "]\n";
    }
    auto r = parse(text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("more than"), std::string::npos) << r.error().message();
}

TEST(YamlParse, RefusesVeryDeepNesting) {
    // Writes one opening bracket per level and then closes them. 256 levels are the most that is
    // accepted; in the deeper text the bracket in column 257 is the first beyond that, and the
    // error names it.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto ok = parse(nested(256));
    ASSERT_TRUE(ok) << ok.error().message();
    // A tree at the limit must also survive being written, which shows that the writer's layout
    // adds no level of its own.
    expect_round_trip(*ok);
    auto r = parse(nested(100000));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "the document nests deeper than 256 levels at line 1 column 257");
}

TEST(YamlParse, KeepsOrderAndMarks) {
    Node n = parsed("zeta: 1\nalpha:\n  second: x\n  first: y\nmid:\n  - b\n  - a\n");
    EXPECT_EQ(show(n),
              "{\"zeta\":int:1,\"alpha\":{\"second\":str:\"x\",\"first\":str:\"y\",},"
              "\"mid\":[str:\"b\",str:\"a\",],}");
    Node& alpha = *n.find("alpha");
    // Lines and columns count from 1. In "  first: y" the key begins in column 3 and its value in
    // column 10, so the mark of a key and the mark of its value are separate positions.
    EXPECT_EQ(n.key_mark("alpha").line, 2);
    EXPECT_EQ(n.key_mark("alpha").column, 1);
    EXPECT_EQ(alpha.key_mark("first").line, 4);
    EXPECT_EQ(alpha.key_mark("first").column, 3);
    EXPECT_EQ(alpha.find("first")->mark().line, 4);
    EXPECT_EQ(alpha.find("first")->mark().column, 10);
    // The mark of a sequence item is that of its value and not of the dash: in "  - a" the dash is
    // in column 3 and the mark in column 5.
    EXPECT_EQ(n.find("mid")->items()[1].mark().line, 7);
    EXPECT_EQ(n.find("mid")->items()[1].mark().column, 5);
}

// ---- what YAML forbids, refused with its place ------------------------------------------------

TEST(YamlParse, ExplicitKeysBeforeATabAndABlockAreRefusedNotFatal) {
    // Each of these brought the previous parser down with the whole program.
    const ErrorCase cases[] = {
        {"? i:\t|", "a mapping key must be a scalar at line 1 column 3"},
        {"? i:\t>", "a mapping key must be a scalar at line 1 column 3"},
        {"title: x\n? note:\t|", "a mapping key must be a scalar at line 2 column 3"},
        {"title: x\n? note:\t>\n", "a mapping key must be a scalar at line 2 column 3"},
    };
    // In these texts "? " opens a key and "i:" or "note:" starts a mapping inside it. The key is
    // therefore a collection, and the refusal points at that inner mapping in column 3.
    expect_refused(cases);
}

TEST(YamlParse, TabsWhereYamlWantsSpacesAreNamedPlainly) {
    // The position is that of the tab itself. A tab may not serve as indentation, not even on an
    // otherwise empty line or on the second line of a quoted scalar, but it may follow enough
    // spaces: the quoted text with "  \ty" is read below while the one with "\ty" is refused here.
    const ErrorCase cases[] = {
        {"a: 1\n\t\nb: 2\n", "a tab is not allowed at line 2 column 1; use spaces there"},
        {"items:\n\t- a\n\t- b\n", "a tab is not allowed at line 2 column 1; use spaces there"},
        {"a:\n  - x\n\t- y\n", "a tab is not allowed at line 3 column 1; use spaces there"},
        {"key:\n\tvalue\n", "a tab is not allowed at line 2 column 1; use spaces there"},
        {"title: x\n\tnote: y\n", "a tab is not allowed at line 2 column 1; use spaces there"},
        {"a: \"x\n\ty\"\n", "a tab is not allowed at line 2 column 1; use spaces there"},
        {"\tx: 1\n", "a tab is not allowed at line 1 column 1; use spaces there"},
    };
    expect_refused(cases);
    // Where YAML lets a tab stand, it stands.
    expect_read({"a:\tb\n", "a: 1\n  \t\nb: 2\n", "a: |\n  x\ty\n", "a: \"x\n  \ty\"\n"});
}

TEST(YamlParse, RefusesCharactersYamlDoesNotAllow) {
    struct Case {
        std::string text;
        const char* message;
    };
    // Texts with a NUL are built with an explicit length, because a C string would end at it.
    // Columns count characters, not bytes: in the U+FFFE case the two-byte letter takes one
    // column, which puts the forbidden character in column 5. The rule holds inside quotes and
    // comments too.
    const Case cases[] = {
        // A NUL used to end the text there, quietly dropping everything after it.
        {std::string("a: 1\nb: x\0y\nroots: [r]\n", 23),
         "the control character U+0000 is not allowed in YAML at line 2 column 5"},
        {std::string("\0", 1),
         "the control character U+0000 is not allowed in YAML at line 1 column 1"},
        {"a: \x01\n", "the control character U+0001 is not allowed in YAML at line 1 column 4"},
        {"a: b\x1b[0m\n", "the control character U+001B is not allowed in YAML at line 1 column 5"},
        {"'x\x7f'\n", "the control character U+007F is not allowed in YAML at line 1 column 3"},
        {"a: \xc2\x80\n", "the control character U+0080 is not allowed in YAML at line 1 column 4"},
        {"a: \xc3\xa9\xef\xbf\xbe\n",
         "the character U+FFFE is not allowed in YAML at line 1 column 5"},
        {"# c\xef\xbf\xbf\n", "the character U+FFFF is not allowed in YAML at line 1 column 4"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.text);
        ASSERT_FALSE(r) << double_quoted(c.text);
        EXPECT_EQ(r.error().message(), c.message) << double_quoted(c.text);
    }
    // Tab, line breaks and the printable ranges are fine, a byte order mark first too.
    expect_read({"a:\tb\r\nc: d\n",
                 "\xef\xbb\xbf"
                 "a: \xe2\x98\x83 \xf0\x9f\x98\x81\n"});
}

// Nine "lol"s, then five levels of nine aliases each: half a million items from 237 bytes.
std::string nested_aliases(int levels) {
    // The first line is 62 bytes and each level adds 35, so five levels give 62 + 5 * 35 = 237.
    // The test checks that number, so a change of the text here has to be followed there.
    std::string text =
        "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
    for (int i = 1; i <= levels; ++i) {
        // Names run on from 'a', one letter per level, and each list refers to the one before it:
        // level 1 gives "b: &b [*a,*a,...]". Beyond 25 levels the names would leave the alphabet.
        const char cur = static_cast<char>('a' + i), prev = static_cast<char>('a' + i - 1);
        text += std::string(1, cur) + ": &" + cur + " [";
        for (int k = 0; k < 9; ++k) text += std::string(k ? ",*" : "*") + prev;
        text += "]\n";
    }
    return text;
}

TEST(YamlParse, AliasesMayGrowADocumentOnlyTenfold) {
    const std::string bomb = nested_aliases(5);
    ASSERT_EQ(bomb.size(), 237u);
    auto r = parse(bomb);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "the alias at line 4 column 14 expands the document to more than 10 times its own "
              "size");
    // Two levels grow 237 bytes into some 900 nodes and bytes: within what small documents may.
    auto small = parse(nested_aliases(2));
    ASSERT_TRUE(small) << small.error().message();
    EXPECT_EQ(small->find("c")->items().size(), 9u);
    // Walks to the far end of the expanded tree: the last item of c is a copy of b, whose last
    // item is a copy of a, whose last item is the scalar.
    EXPECT_EQ(small->find("c")->items()[8].items()[8].items()[8].as_string(), "lol");
    // A large document may repeat more, in proportion to its own size.
    std::string big = "base: &b [" + std::string(2000, 'x') + "]\n";
    // Nine copies of a 2000-character value add about 18000 characters to a text of some 2100
    // bytes, which stays under ten times its size.
    for (int i = 0; i < 9; ++i) big += "copy" + std::to_string(i) + ": *b\n";
    EXPECT_TRUE(parse(big));
    big += "copy9: *b\ncopy10: *b\n";
    auto over = parse(big);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(),
              "the alias at line 12 column 9 expands the document to more than 10 times its own "
              "size");
}

TEST(YamlParse, SeedInputsAreReadOrRefusedWithTheirPlace) {
    // The hostile inputs kept as files (the fuzzers start from the same folder).
    const std::filesystem::path dir =
        std::filesystem::path(TAVVEL_SOURCE_DIR) / "tests" / "util" / "data" / "yaml_seeds";
    int seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        // Opened as binary, so that carriage returns and odd bytes reach the parser as they are in
        // the file.
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        ++seeds;
        auto r = parse(text);
        if (r) {
            // Input that is accepted has to hold up in the writer as well; being read without an
            // error is not enough.
            expect_round_trip(*r);
            continue;
        }
        const std::string& m = r.error().message();
        // The message about several documents is the one refusal allowed here without a position.
        EXPECT_TRUE(m.find(" at line ") != std::string::npos || m == "found more than one document")
            << entry.path().filename() << ": " << m;
    }
    // Without this an empty folder would let the test pass with nothing checked.
    EXPECT_GE(seeds, 10);
}

// ---- the Node model --------------------------------------------------------------------------

TEST(YamlNode, SetReplacesInPlaceOrAppendsAndEraseRemoves) {
    Node m = parsed("a: 1\nb: 2\nc: 3\n");
    // Replacing a value keeps the entry where it was, while a new key goes to the end. This keeps
    // an edited document in the order its author chose.
    m.set("b", Node::string("two"));
    m.set("d", Node::boolean(true));
    EXPECT_EQ(show(m), "{\"a\":int:1,\"b\":str:\"two\",\"c\":int:3,\"d\":bool:true,}");
    EXPECT_EQ(m.key_mark("c").line, 3);
    EXPECT_TRUE(m.erase("a"));
    // Erasing a key that is not there returns false and leaves the mapping alone.
    EXPECT_FALSE(m.erase("zzz"));
    EXPECT_EQ(m.key_mark("c").line, 3);  // marks follow their entries
    EXPECT_EQ(show(m), "{\"b\":str:\"two\",\"c\":int:3,\"d\":bool:true,}");
    // A default node is null, and the first set turns it into a mapping, so a tree can be built
    // without creating the mapping beforehand.
    Node fresh;
    fresh.set("k", Node::integer(1));
    EXPECT_TRUE(fresh.is_mapping());
}

TEST(YamlNode, KindNamesAndEquality) {
    const std::pair<Node, const char*> cases[] = {
        {Node::null(), "null"},           {Node::boolean(true), "a boolean"},
        {Node::integer(1), "an integer"}, {Node::floating(1), "a float"},
        {Node::string("x"), "a string"},  {Node::sequence(), "a sequence"},
        {Node::mapping(), "a mapping"},
    };
    for (const auto& [node, name] : cases) EXPECT_EQ(node.kind_name(), name);
    // Kind is part of equality: the integer 1 and the float 1 differ although their numbers agree.
    // The round-trip tests rely on this to notice a float written without its decimal point.
    EXPECT_NE(Node::integer(1), Node::floating(1));
    EXPECT_NE(Node::string("1"), Node::integer(1));
    // Two NaN nodes are equal, unlike two NaN doubles. Without that, a tree holding a NaN could
    // not equal its own copy read back.
    EXPECT_EQ(Node::floating(std::nan("")), Node::floating(std::nan("")));
    // An integer may be asked for as a float, so a caller who wants a number need not care whether
    // it was written 1 or 1.0.
    EXPECT_EQ(Node::integer(1).as_float(), 1.0);
}

// ---- writing ---------------------------------------------------------------------------------

TEST(YamlEmit, BlockStyleLayout) {
    Node doc = Node::mapping();
    doc.set("title", Node::string("Notes"));
    doc.set("count", Node::integer(3));
    // A whole float is written with a decimal point, 1.0, and 1e20 as 1.0e20, so that both read
    // back as floats.
    doc.set("ratio", Node::floating(1));
    doc.set("small", Node::floating(0.1));
    doc.set("big", Node::floating(1e20));
    doc.set("odd", Node::floating(-std::numeric_limits<double>::infinity()));
    doc.set("none", Node::null());
    doc.set("flag", Node::boolean(false));
    doc.set("empty_map", Node::mapping());
    doc.set("empty_list", Node::sequence());
    Node entities = Node::sequence();
    Node e1 = Node::mapping();
    e1.set("type", Node::string("person"));
    e1.set("value", Node::string("Ada"));
    entities.push_back(e1);
    Node e2 = Node::mapping();
    // This is the text "true", not the boolean, so the writer must quote it; "person" in the entry
    // before needs no quotes.
    e2.set("type", Node::string("true"));
    e2.set("tags", Node::sequence());
    entities.push_back(e2);
    doc.set("entities", entities);
    Node nested = Node::sequence();
    // A sequence inside a sequence starts on the line of its parent's dash, as "- - 1", and its
    // later items line up under the inner dash.
    Node inner = Node::sequence();
    inner.push_back(Node::integer(1));
    inner.push_back(Node::integer(2));
    nested.push_back(inner);
    nested.push_back(Node::string("- dash"));
    doc.set("nested", nested);
    Node deep = Node::mapping();
    Node level = Node::mapping();
    level.set("key: with colon", Node::string("v"));
    deep.set("level", level);
    doc.set("deep", deep);
    doc.set("text", Node::string("line one\nline two\n"));

    // A collection with content starts on the line after its key, two spaces deeper, sequences
    // included. An empty one stays on the key's line as {} or [], since with nothing after the
    // colon the value would read as null.
    EXPECT_EQ(emit(doc),
              "title: Notes\n"
              "count: 3\n"
              "ratio: 1.0\n"
              "small: 0.1\n"
              "big: 1.0e20\n"
              "odd: -.inf\n"
              "none: null\n"
              "flag: false\n"
              "empty_map: {}\n"
              "empty_list: []\n"
              "entities:\n"
              "  - type: person\n"
              "    value: Ada\n"
              "  - type: \"true\"\n"
              "    tags: []\n"
              "nested:\n"
              "  - - 1\n"
              "    - 2\n"
              "  - \"- dash\"\n"
              "deep:\n"
              "  level:\n"
              "    \"key: with colon\": v\n"
              "text: |\n"
              "  line one\n"
              "  line two\n");
}

TEST(YamlEmit, LiteralBlockHeaders) {
    // The sign after the bar records the line breaks at the end: "-" for none, nothing for one,
    // "+" for more. The digit is needed when the first line starts with spaces: under "|2" the
    // text "  indented" is written with four spaces, two of them content, where without the digit
    // the reader would take four as the block's indentation. A blank first line needs no digit.
    const std::pair<const char*, const char*> cases[] = {
        {"a\nb", "v: |-\n  a\n  b\n"},
        {"a\nb\n", "v: |\n  a\n  b\n"},
        {"a\nb\n\n", "v: |+\n  a\n  b\n\n"},
        {"a\n\nb\n", "v: |\n  a\n\n  b\n"},
        {"  indented\nnext\n", "v: |2\n    indented\n  next\n"},
        {"\nafter blank\n", "v: |\n\n  after blank\n"},
        {"tab\there\nok", "v: |-\n  tab\there\n  ok\n"},
    };
    for (const auto& [text, expected] : cases) {
        Node m = Node::mapping();
        m.set("v", Node::string(text));
        EXPECT_EQ(emit(m), expected) << double_quoted(text);
    }
}

TEST(YamlEmit, TopLevelScalarsAndEmptyCollections) {
    EXPECT_EQ(emit(Node::mapping()), "{}\n");
    EXPECT_EQ(emit(Node::sequence()), "[]\n");
    EXPECT_EQ(emit(Node::null()), "null\n");
    EXPECT_EQ(emit(Node::string("plain")), "plain\n");
    // The text 42 is quoted at the top level just as under a key, or it would come back as an
    // integer.
    EXPECT_EQ(emit(Node::string("42")), "\"42\"\n");
    EXPECT_EQ(emit(Node::floating(2)), "2.0\n");
    EXPECT_EQ(emit(Node::string("a\nb\n")), "|\n  a\n  b\n");
    // At the top level a text whose first line begins with a space goes into double quotes, not
    // into a block with an indentation digit as it does under a key.
    EXPECT_EQ(emit(Node::string(" a\nb")), "\" a\\nb\"\n");
}

TEST(YamlQuoting, NeedsQuotesWhenPlainWouldReadDifferently) {
    // Quotes are needed where the plain form would be typed as something else, would start like
    // YAML syntax, or would lose characters. A colon or hash inside a word is harmless, so "a:b"
    // and "a#b" stay plain while "a: b" and "a #b" do not. YAML 1.1 words such as "yes" stay plain
    // because this reader takes them as text. The rule is cautious in places: "-x" is quoted
    // although YAML allows it plain.
    const std::pair<const char*, bool> cases[] = {
        {"hello", false},
        {"hello world", false},
        {"yes", false},
        {"on", false},
        {"a:b", false},
        {"a#b", false},
        {"007x", false},
        {"café", false},
        {"1_000", false},
        {"path/to/file.md", false},
        {"what?", false},
        {"50%", false},
        {"", true},
        {"null", true},
        {"~", true},
        {"True", true},
        {"false", true},
        {"12", true},
        {"-3", true},
        {"0x1F", true},
        {"0o7", true},
        {"1.5", true},
        {"1e3", true},
        {".inf", true},
        {".nan", true},
        {" lead", true},
        {"trail ", true},
        {"- item", true},
        {"-x", true},
        {"?", true},
        {": x", true},
        {",", true},
        {"[a]", true},
        {"]", true},
        {"{a}", true},
        {"}", true},
        {"# c", true},
        {"&anchor", true},
        {"*alias", true},
        {"!tag", true},
        {"|", true},
        {">", true},
        {"'q'", true},
        {"\"q\"", true},
        {"%YAML", true},
        {"@at", true},
        {"`tick", true},
        {"a: b", true},
        {"a #b", true},
        {"key:", true},
        {"tab\tin", true},
        {"two\nlines", true},
        {"bell\a", true},
        {"---", true},
        {"...", true},
        {"... more", true},
        {"\xef\xbb\xbf"
         "bom",
         true},
        {"line\xe2\x80\xa8sep", true},
        {"bad\xff", true},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(needs_quotes(text), expected) << double_quoted(text);
    }
}

TEST(YamlQuoting, DoubleQuotedEscapes) {
    const std::pair<std::string, const char*> cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
        {std::string("nul\0x", 5), "\"nul\\0x\""},
        {"\x1b[0m", "\"\\e[0m\""},
        {"\x7f", "\"\\x7F\""},
        {"\xc2\x85", "\"\\x85\""},
        {"\xe2\x80\xa8", "\"\\u2028\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(double_quoted(text), expected);
}

// ---- round trips -----------------------------------------------------------------------------

// Texts that push on every quoting and block rule.
const std::vector<std::string>& tricky_strings() {
    // Kept static, so callers share one list by reference. Both the position test and the random
    // trees draw on it, so a string added here is tried in both. Entries have to be valid UTF-8,
    // because the reader refuses ill-formed bytes. Those that contain a NUL need an explicit
    // length.
    static const std::vector<std::string> strings = {
        "",
        "plain",
        "two words",
        "yes",
        "no",
        "null",
        "Null",
        "~",
        "true",
        "FALSE",
        "0",
        "007",
        "-1",
        "+1",
        "0x10",
        "0o10",
        "1.0",
        "1e10",
        ".5",
        ".inf",
        "-.INF",
        ".NaN",
        " leading",
        "trailing ",
        " ",
        "  both  ",
        "- dash",
        "-",
        "--",
        "---",
        "...",
        "--- doc",
        "? q",
        ": colon",
        "a: b",
        "a:",
        "a:b",
        "#hash",
        "a #b",
        "a#b",
        "[x]",
        "{y}",
        "x, y",
        "&a",
        "*a",
        "!a",
        "!!str",
        "|",
        ">",
        "'single'",
        "\"double\"",
        "it's",
        "%p",
        "@x",
        "`x`",
        "back\\slash",
        "tab\there",
        "\ttab first",
        "cr\rhere",
        "crlf\r\nline",
        "line\n",
        "line",
        "a\nb",
        "a\nb\n",
        "a\nb\n\n",
        "a\nb\n\n\n",
        "\nstarts with newline",
        "\n\nstarts with two",
        "  indented first\nsecond",
        "first\n  indented second\n",
        " \nspace line first",
        "a\n \nb",
        "a\n\t\nb",
        "end with spaces\n   ",
        "ends spaces   \nx",
        "\n",
        "\n\n",
        " \n ",
        "# not a comment\n# still text\n",
        "key: value\n- item\n",
        "--- \n...\n",
        "unicode caf\xc3\xa9 \xe2\x98\x83",
        "nel\xc2\x85here",
        "ls\xe2\x80\xa8here",
        std::string("nul\0byte", 8),
        "bell\a",
        "\xef\xbb\xbf"
        "bom",
        "esc\x1b[1m",
        "del\x7f",
        "multi\nline with: colon\nand #hash\n",
        "trailing tab\t",
        std::string(1200, 'k'),
    };
    return strings;
}

void expect_round_trip(const Node& node) {
    // Equality has to rest on kinds and values here: a node built in code is compared with one
    // that carries marks and written forms from the emitted text.
    std::string text = emit(node);
    auto back = parse(text);
    // A fatal failure in this helper returns from the helper alone, so the calling test goes on
    // with its next node.
    ASSERT_TRUE(back) << "emitted:\n" << text << "\nerror: " << back.error().message();
    EXPECT_EQ(*back, node) << "emitted:\n"
                           << text << "\nread back: " << show(*back)
                           << "\nexpected: " << show(node);
}

TEST(YamlRoundTrip, EveryTrickyStringInEveryPosition) {
    for (const auto& s : tricky_strings()) {
        SCOPED_TRACE(double_quoted(s));
        Node str = Node::string(s);
        // At the top level there is no key or dash in front of the text, so strings such as "---"
        // or "..." stand at the start of a line, where they could be taken for document markers.
        expect_round_trip(str);  // top level

        Node as_value = Node::mapping();
        as_value.set("k", str);
        expect_round_trip(as_value);

        Node as_key = Node::mapping();
        // Keys are the harder place: YAML holds a key written without "?" to one line and 1024
        // characters. The strings with line breaks and the one of 1200 letters test how the writer
        // copes with that.
        as_key.set(s, Node::integer(1));
        expect_round_trip(as_key);

        Node as_item = Node::sequence();
        as_item.push_back(str);
        // An item after the string shows whether the string ended where it should: a block that
        // kept one line break too many or too few, or that swallowed the next dash, would change
        // the tree.
        as_item.push_back(Node::string("after"));
        expect_round_trip(as_item);

        Node in_item_map = Node::sequence();
        Node m = Node::mapping();
        // Uses the string as first key and as value in a mapping that starts on a dash's line,
        // itself nested under a key. This combines the compact layout with deeper indentation. The
        // list has no string "next", so the second key does not replace the first.
        m.set(s, str);
        m.set("next", str);
        in_item_map.push_back(m);
        Node nested = Node::mapping();
        nested.set("outer", in_item_map);
        expect_round_trip(nested);
    }
}

TEST(YamlRoundTrip, NumbersKeepTheirKindAndValue) {
    // Chosen for the edges: 1.0 must not turn into an integer, 1.0 / 3.0 needs 17 digits, and
    // 5e-324 is the smallest double above zero. 9007199254740993 is 2^53 + 1, which a double
    // cannot hold, so the value tested is really 9007199254740992.
    const double floats[] = {0.0,
                             -0.0,
                             1.0,
                             -1.0,
                             0.1,
                             1.0 / 3.0,
                             1e20,
                             1e-20,
                             1e300,
                             5e-324,
                             123456789.0,
                             9007199254740993.0,
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::nan("")};
    // The two limits matter most. The magnitude of the minimum is one more than the maximum, so a
    // reader that took the digits first and the sign afterwards would overflow.
    const int64_t ints[] = {0,
                            1,
                            -1,
                            7,
                            1000000,
                            std::numeric_limits<int64_t>::max(),
                            std::numeric_limits<int64_t>::min()};
    Node seq = Node::sequence();
    for (double f : floats) {
        seq.push_back(Node::floating(f));
        expect_round_trip(Node::floating(f));
    }
    for (int64_t i : ints) {
        seq.push_back(Node::integer(i));
        expect_round_trip(Node::integer(i));
    }
    expect_round_trip(seq);
    // -0.0 and 0.0 compare equal as doubles, so a lost sign has to be looked for with signbit.
    auto back = parse(emit(Node::floating(-0.0)));
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::signbit(back->as_float()));
}

// Random trees built from the tricky strings and all scalar kinds.
Node random_node(std::mt19937& rng, int depth) {
    const auto& strings = tricky_strings();
    auto pick = [&](std::size_t n) {
        // Both ends of the distribution are included, hence n - 1. n must be at least 1, because
        // zero would wrap round to a huge upper end.
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    // Cases 0 to 4 are scalars, so below depth 3 the smaller range ends the recursion; with the
    // root at depth 0, collections occur at depths 0 to 3. Higher up, 5 and 6 give a mapping and 7
    // a sequence, so mappings are twice as likely.
    std::size_t kind = pick(depth > 3 ? 5 : 8);
    switch (kind) {
        case 0:
            return Node::null();
        case 1:
            return Node::boolean(pick(2) == 0);
        case 2:
            // The generator gives 32 bits, so taking off 2^31 spreads the values evenly from -2^31
            // to 2^31 - 1.
            return Node::integer(static_cast<int64_t>(rng()) - (1LL << 31));
        case 3:
            // Scales a 32-bit value by a power of two between 2^-60 and 2^19, which yields tiny
            // fractions as well as large whole numbers.
            return Node::floating(
                std::ldexp(static_cast<double>(rng()), static_cast<int>(pick(80)) - 60));
        case 4:
            return Node::string(strings[pick(strings.size())]);
        case 5:
        case 6: {
            Node m = Node::mapping();
            std::size_t n = pick(4);
            for (std::size_t i = 0; i < n; ++i) {
                // The same key may be drawn twice. set then replaces the earlier value, so the
                // mapping can end up with fewer than n entries but has no duplicate key, which the
                // reader would refuse.
                m.set(strings[pick(strings.size())], random_node(rng, depth + 1));
            }
            return m;
        }
        default: {
            Node s = Node::sequence();
            std::size_t n = pick(4);
            for (std::size_t i = 0; i < n; ++i) s.push_back(random_node(rng, depth + 1));
            return s;
        }
    }
}

TEST(YamlRoundTrip, RandomTrees) {
    // With a fixed seed a build makes the same trees on each run, so a failure at some i can be
    // repeated. The distribution's algorithm is left to the standard library, so another library
    // may produce other trees.
    std::mt19937 rng(20250131);
    for (int i = 0; i < 400; ++i) {
        SCOPED_TRACE(i);
        expect_round_trip(random_node(rng, 0));
    }
}

TEST(YamlRoundTrip, ParsedDocumentsWriteBackToTheSameTree) {
    // Takes forms the writer would not choose itself: lists level with their key, flow mappings,
    // folded blocks, an explicit key and items without a value. The layout may change on the way,
    // and the helper asks for the same values.
    const char* docs[] = {
        "title: Weekly notes\ntags: [work, \"2024\"]\nstatus: draft\n",
        "entities:\n- type: person\n  value: Ada\n  confidence: 0.85\n- {type: place, value: "
        "Rome}\n",
        "prompts:\n  summary:\n    system: >\n      folded text\n      joins lines\n    user: |\n"
        "      Line 1\n      Line 2\n",
        "a: &x {b: [1, 2.5, null, ~, yes, 'no']}\nc: *x\n",
        "? complex\n: value\nempty:\nlist:\n  -\n  - ''\n",
    };
    for (const char* text : docs) {
        Node first = parsed(text);
        expect_round_trip(first);
    }
}

// ---- writing back what was read --------------------------------------------------------------

TEST(YamlRewrite, UntouchedScalarsKeepTheirTextStyleAndTag) {
    // Already in the writer's layout, so nothing may change at all.
    const std::string text =
        "big: 123456789012345678901234\n"
        "octal_looking: 01234\n"
        "hex: 0xFF\n"
        "version: 1.10\n"
        "exponent: 1E3\n"
        "yes_word: yes\n"
        "tilde: ~\n"
        "empty:\n"
        "tagged: !!str 5\n"
        "local: !custom 5\n"
        "verbatim: !<tag:yaml.org,2002:str> x\n"
        "single: 'it''s'\n"
        "double: \"tab\\there\"\n"
        "plain words: over several\n"
        "  lines\n"
        "quoted lines: \"first\n"
        "  second\"\n"
        "literal: |\n"
        "  line one\n"
        "    indented\n"
        "folded: >-\n"
        "  folded\n"
        "  text\n"
        "\n"
        "  kept apart\n"
        "keep: |+\n"
        "  end\n"
        "\n"
        "'quoted key': 1\n"
        "\"0x10\": key text\n"
        "list:\n"
        "  - 007\n"
        "  - 'x'\n"
        "  - k: !!str true\n";
    Node n = parsed(text);
    EXPECT_EQ(emit(n), text);
    // The number is too large for 64 bits and is held as a float, which cannot carry its 24
    // digits. It comes out unchanged above because the writer uses the source text of an untouched
    // scalar and not its value.
    EXPECT_EQ(n.find("big")->kind(), Kind::Float);
    EXPECT_EQ(n.find("single")->style(), Style::SingleQuoted);
    EXPECT_EQ(n.find("double")->style(), Style::DoubleQuoted);
    EXPECT_EQ(n.find("literal")->style(), Style::Literal);
    EXPECT_EQ(n.find("folded")->style(), Style::Folded);
    EXPECT_EQ(n.find("tagged")->tag(), "!!str");
    EXPECT_EQ(n.find("hex")->style(), Style::Plain);
    // A node made in code reports the plain style; whether it needs quotes is settled when it is
    // written.
    EXPECT_EQ(Node::string("x").style(), Style::Plain);
}

TEST(YamlRewrite, OnlyChangedAndNewValuesAreFormattedAfresh) {
    Node n = parsed("a: 0xFF\nb: 1.10\nc: 'x'\n");
    // The new value replaces the node together with its written form, so 1.10 becomes 1.1 while
    // 0xFF stays. The 255 added next is the same number as 0xFF but has no source form and is
    // written in decimal.
    n.set("b", Node::floating(1.1));
    n.set("d", Node::integer(255));
    n.insert(0, "first", Node::string("yes"));
    EXPECT_EQ(emit(n), "first: yes\na: 0xFF\nb: 1.1\nc: 'x'\nd: 255\n");
    // A null that becomes a mapping keeps nothing of the null.
    Node m = parsed("k: ~\n");
    m.find("k")->set("x", Node::integer(1));
    EXPECT_EQ(emit(m), "k:\n  x: 1\n");
}

TEST(YamlRewrite, BlockScalarsMoveToTheirNewIndentation) {
    // A block is shifted as a whole: its base follows the new parent and extra indentation is
    // kept. Under "|2" the base line stands at column 6 of the source and the line above it four
    // deeper; after the move they have 4 and 8 spaces. Carriage returns are dropped, a missing
    // final line break is added, and a comment after the header survives.
    const std::pair<const char*, const char*> cases[] = {
        {"a:\n    b: |\n        deep\n          deeper\n", "a:\n  b: |\n    deep\n      deeper\n"},
        {"a:\n    b: |2\n          two\n      base\n", "a:\n  b: |2\n        two\n    base\n"},
        {"- >\n     folded\n     on\n\n     next\n", "- >\n  folded\n  on\n\n  next\n"},
        {"a: |\r\n  crlf\r\n  lines\r\n", "a: |\n  crlf\n  lines\n"},
        {"a: |\n\n  after blank\n", "a: |\n\n  after blank\n"},
        {"a: |-\n  no newline", "a: |-\n  no newline\n"},
        {"a: | # note\n  x\n", "a: | # note\n  x\n"},
        {"a:\n    - \"quoted\n      over lines\"\n", "a:\n  - \"quoted\n    over lines\"\n"},
        {"|\n   top\n", "|\n   top\n"},
    };
    for (const auto& [text, expected] : cases) {
        Node n = parsed(text);
        EXPECT_EQ(emit(n), expected) << text;
        // Moving the block must not change its value, which comparing the emitted text alone would
        // not show.
        expect_round_trip(n);
    }
}

TEST(YamlRewrite, AliasesAreWrittenAsAliasesNeverExpanded) {
    // The tree holds the expanded values, yet the text comes out at nearly its old size, because
    // each copied node remembers the anchor it came from. Flow sequences become block ones, while
    // the quotes round each "lol" are kept.
    Node n = parsed(nested_aliases(2) + "title: x\n");
    const std::string written = emit(n);
    EXPECT_EQ(written,
              "a: &a\n"
              "  - \"lol\"\n  - \"lol\"\n  - \"lol\"\n  - \"lol\"\n  - \"lol\"\n"
              "  - \"lol\"\n  - \"lol\"\n  - \"lol\"\n  - \"lol\"\n"
              "b: &b\n"
              "  - *a\n  - *a\n  - *a\n  - *a\n  - *a\n  - *a\n  - *a\n  - *a\n  - *a\n"
              "c: &c\n"
              "  - *b\n  - *b\n  - *b\n  - *b\n  - *b\n  - *b\n  - *b\n  - *b\n  - *b\n"
              "title: x\n");
    EXPECT_EQ(n.find("b")->items()[0].alias(), "a");
    EXPECT_EQ(n.find("a")->anchor(), "a");
    // An alias keys and scalars too.
    const std::string keys = "base: &k key\n*k : &v value\nagain: *v\n";
    // In "*k :" the space before the colon is needed, since a colon may be part of an anchor's
    // name and "*k:" could be taken for an alias called "k:".
    EXPECT_EQ(emit(parsed(keys)), keys);
}

TEST(YamlRewrite, AnAliasWhoseAnchorChangedIsWrittenOut) {
    Node n = parsed("base: &b {x: 1}\ncopy: *b\nlater: *b\n");
    // This changes the node inside the tree, and the two copies are values of their own. The
    // writer therefore has to compare an alias with what its anchor holds now before it may write
    // it as an alias.
    n.find("base")->set("x", Node::integer(2));
    // The copies still hold the old value, which no anchor stands for now.
    EXPECT_EQ(emit(n), "base: &b\n  x: 2\ncopy:\n  x: 1\nlater:\n  x: 1\n");
    // An anchor written again later stands for its new value from there on.
    Node m = parsed("a: &x 1\nb: *x\nc: &x 2\nd: *x\n");
    EXPECT_EQ(emit(m), "a: &x 1\nb: *x\nc: &x 2\nd: *x\n");
    // With the first &x gone, no anchor stands before b, so its value 1 is written out. d still
    // follows the second &x and stays an alias.
    m.erase("a");
    EXPECT_EQ(emit(m), "b: 1\nc: &x 2\nd: *x\n");
}

TEST(YamlRewrite, FormsThatWouldReadOtherwiseInTheirNewPlaceAreWrittenAfresh) {
    // The writer puts out no %TAG directive, so a shorthand tag is joined to its prefix and
    // written in full. Escapes are settled anew in the joined tag: %21 becomes a plain "!", while
    // %20 and %02 stay escaped.
    const std::pair<const char*, const char*> cases[] = {
        // Indented in the text, these plain scalars start like a document marker at the top.
        {" ---\n", "\"---\"\n"},
        {" --- |0\n", "\"--- |0\"\n"},
        {" ...\n", "\"...\"\n"},
        {" ---\tx\n", "\"---\\tx\"\n"},
        // An empty key stands only behind its anchor.
        {"&a : x\nb: *a\n", "&a : x\nb: *a\n"},
        // Under %TAG directives tags go out in full, escaped where they must be.
        {"%TAG !e! tag:example.com%2000:app/\n---\n- !e!tag%21 baz\n",
         "- !<tag:example.com%2000:app/tag!> baz\n"},
        {"%TAG !e! tag:e.com,2000:\n---\n- !e!x%02 baz\n", "- !<tag:e.com,2000:x%02> baz\n"},
    };
    for (const auto& [text, expected] : cases) {
        Node n = parsed(text);
        EXPECT_EQ(emit(n), expected) << double_quoted(text);
        expect_round_trip(n);
    }
}

TEST(YamlRewrite, KeepWrittenFormsCarriesFormsOntoARebuiltTree) {
    Node read = parsed(
        "theme: 'dark'\nsize: 0x10\nroots:\n  - path: \"~/Notes\"\n    indexing: true\n"
        "  - path: ~/Old\n    indexing: false\nshared: &s [a, b]\nagain: *s\n");
    // The same values rebuilt in code, one changed, one added, in another order.
    Node fresh = Node::mapping();
    // Equal in value to the 0x10 that was read, so it may take over that spelling, although it was
    // made from the number 16 and now comes before theme.
    fresh.set("size", Node::integer(16));
    fresh.set("theme", Node::string("dark"));
    Node roots = Node::sequence();
    Node first = Node::mapping();
    first.set("path", Node::string("~/Notes"));
    first.set("indexing", Node::boolean(true));
    roots.push_back(first);
    Node second = Node::mapping();
    // Differs from the path that was read, so the new text must win over the old form.
    second.set("path", Node::string("~/Other"));
    second.set("indexing", Node::boolean(false));
    roots.push_back(second);
    fresh.set("roots", roots);
    Node shared = Node::sequence();
    shared.push_back(Node::string("a"));
    shared.push_back(Node::string("b"));
    fresh.set("shared", shared);
    // The same list stored under a second key, with no anchor or alias of its own; "&s" and "*s"
    // in the result come from the tree that was read.
    fresh.set("again", shared);
    fresh.set("new", Node::string("0x10"));
    // Changes the first tree and takes forms from the second. Values and order stay those of the
    // rebuilt tree, and mapping entries are paired by key: size comes first in the output although
    // theme came first in the source.
    keep_written_forms(fresh, read);
    EXPECT_EQ(emit(fresh),
              "size: 0x10\ntheme: 'dark'\nroots:\n  - path: \"~/Notes\"\n    indexing: true\n"
              "  - path: ~/Other\n    indexing: false\nshared: &s\n  - a\n  - b\nagain: *s\n"
              "new: \"0x10\"\n");
    // A value of another kind is not the same value, whatever its text.
    Node other = Node::mapping();
    // Had the text taken over the plain form of the old size, it would be written as 0x10 and read
    // back as an integer.
    other.set("size", Node::string("0x10"));
    keep_written_forms(other, read);
    EXPECT_EQ(emit(other), "size: \"0x10\"\n");
}

}  // namespace
}  // namespace tavvel_lib::util::yaml
