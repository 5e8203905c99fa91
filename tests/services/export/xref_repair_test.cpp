// The cross-reference repair over hand-made files: the section it appends, byte for byte, and
// every shape that gives nothing.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "services/export/xref_repair.hpp"

namespace {

using namespace tavvel_lib::services::pdf_export;

// A file of object headers and bodies followed by a final cross-reference stream dictionary;
// the stream data is never read by the repair, so a placeholder stands in for it.
struct Fixture {
    std::string bytes;
    std::map<uint64_t, std::size_t> offsets;  // object number -> offset of its digits
    // Offset of the cross-reference stream's object number, the same value that the file gives
    // after startxref.
    std::size_t xref = 0;
};

// The header is free text so that a test can misshape it; number is only the key under which
// build() files the offset and is not checked against the header.
struct Object {
    std::string header;  // what stands between the preceding LF and the body
    std::string body;
    uint64_t number = 0;
};

// Lays the objects out in the order given and ends with the stream. The stream's header must begin
// with a line feed, because the offset of its digits is taken as one byte past the text before it.
Fixture build(const std::vector<Object>& objects, const std::string& dict,
              const std::string& xref_header = "\n11 0 obj\n") {
    Fixture f;
    f.bytes = "%PDF-1.5";
    for (const Object& o : objects) {
        f.bytes += "\n";
        // Taken after the line feed and before the header, so for a plain header it points at the
        // first digit, as a cross-reference entry does.
        f.offsets[o.number] = f.bytes.size();
        f.bytes += o.header + "\n" + o.body + "\nendobj";
    }
    f.xref = f.bytes.size() + 1;  // after the LF of the stream object's header
    f.bytes += xref_header + dict + "stream\nDATA\nendstream\nendobj\nstartxref\n" +
               std::to_string(f.xref) + "\n%%EOF\n";
    return f;
}

// The default body is a small dictionary, the kind of object that the repair looks for.
Object obj(uint64_t n, const std::string& body = "<</K 1>>") {
    return {std::to_string(n) + " 0 obj", body, n};
}

std::vector<Object> example_objects() {
    std::vector<Object> out;
    for (uint64_t n = 1; n <= 9; ++n) out.push_back(obj(n));
    return out;
}

// /Index holds pairs of first number and count: 0 3 covers 0 to 2, and 5 4 covers 5 to 8. Of the
// nine example objects that leaves out 3, 4 and 9, which the repair has to add.
const std::string kExampleDict =
    "<</Type/XRef/Size 12/W[1 4 2]/Index[0 3 5 4]/Root 1 0 R/Length 70>>";

// One entry for widths 1 4 2: type 1, the offset in four bytes with the highest first, and
// generation 0 in two. Offset 300 gives 01 00 00 01 2C 00 00. It works only for objects in plain
// use, not for free or compressed ones.
std::string entry(std::size_t offset) {
    std::string e(1, '\x01');
    for (int shift = 24; shift >= 0; shift -= 8) e.push_back(static_cast<char>(offset >> shift));
    return e + std::string(2, '\0');
}

TEST(XrefRepair, SectionOfTheExampleLayout) {
    const Fixture f = build(example_objects(), kExampleDict);
    const auto patch = build_xref_repair_patch(f.bytes);
    ASSERT_TRUE(patch);
    const std::size_t length = f.bytes.size();
    // The new section takes the old /Size, 12, as its object number and raises /Size to 13. Its
    // index lists 3 and 4 as one run, then 9, then itself; four entries of 7 bytes make the length
    // of 28. The section starts with a line feed, so its own offset, in the last entry and after
    // startxref, is the old length plus 1.
    const std::string expected =
        "\n12 0 obj\n<</Type/XRef/Size 13/W[1 4 2]/Index[3 2 9 1 12 1]/Prev " +
        std::to_string(f.xref) + "/Root 1 0 R/Length 28>>stream\n" + entry(f.offsets.at(3)) +
        entry(f.offsets.at(4)) + entry(f.offsets.at(9)) + entry(length + 1) +
        "\nendstream\nendobj\nstartxref\n" + std::to_string(length + 1) + "\n%%EOF";
    EXPECT_EQ(*patch, expected);
    // Appended, the file ends in a section with /Prev: nothing more to repair.
    EXPECT_FALSE(build_xref_repair_patch(f.bytes + *patch));
}

TEST(XrefRepair, CrlfLineEndsFindTheSameObjects) {
    // Every LF of the file preceded by a CR; a header's digits still follow an LF.
    Fixture lf = build(example_objects(), kExampleDict);
    std::string crlf;
    // Stops before startxref because the added CRs move the stream; the offset is measured again
    // below and written by hand.
    for (char c : lf.bytes.substr(0, lf.bytes.rfind("startxref"))) {
        if (c == '\n') crlf.push_back('\r');
        crlf.push_back(c);
    }
    const std::size_t xref = crlf.rfind("11 0 obj");
    crlf += "startxref\r\n" + std::to_string(xref) + "\r\n%%EOF\r\n";
    const auto patch = build_xref_repair_patch(crlf);
    ASSERT_TRUE(patch);
    // The slash after the number makes the match end there, so a longer offset with the same first
    // digits would not pass.
    EXPECT_NE(patch->find("/Index[3 2 9 1 12 1]/Prev " + std::to_string(xref) + "/"),
              std::string::npos);
    // The fixture's offsets belong to the LF text, so they are found afresh. The search includes
    // the line feed before the number, and adding 1 steps over it to the digits.
    const std::string entries = entry(crlf.find("\n3 0 obj") + 1) +
                                entry(crlf.find("\n4 0 obj") + 1) +
                                entry(crlf.find("\n9 0 obj") + 1) + entry(crlf.size() + 1);
    EXPECT_NE(patch->find(">>stream\n" + entries + "\nendstream"), std::string::npos);
}

TEST(XrefRepair, WhatTheNewDictionaryCarries) {
    struct Row {
        const char* name;
        std::string dict;
        std::string wanted;  // a piece the section must hold; "" for none at all
    };
    // The wanted pieces follow from what /Index leaves out. With /Size 5 and 0 to 2 covered, 3 and
    // 4 are missing and the new section is 5, one run of three: [3 3]; objects 6 to 9 lie above
    // the size and are ignored. A range from 5 with the largest 64-bit count must stop at the top,
    // not wrap round, so only 3 and 4 are added. An absent /Index means that everything is
    // covered, while an empty one covers nothing.
    const Row rows[] = {
        {"info and id",
         "<</Type/XRef/Size 12/W[1 4 2]/Index[0 3 5 4]/Root 1 0 R/Info 6 0 R/ID[<ab><cd>]>>",
         "/Root 1 0 R/Info 6 0 R/ID[<ab><cd>]/Length 28>>"},
        {"id not UTF-8 left out",
         "<</Type/XRef/Size 12/W[1 4 2]/Index[0 3 5 4]/Root 1 0 R/ID[(\xff)]>>",
         "/Root 1 0 R/Length 28>>"},
        {"spaced widths", "<</Type/XRef/Size 12/W [ 1 4 2 ]/Index[0 3 5 4]/Root 1 0 R>>",
         "/Index[3 2 9 1 12 1]"},
        {"empty index covers nothing", "<</Type/XRef/Size 12/W[1 4 2]/Index[]/Root 1 0 R>>",
         "/Index[1 9 12 1]"},
        {"objects at or above /Size never added",
         "<</Type/XRef/Size 5/W[1 4 2]/Index[0 3]/Root 1 0 R>>", "/Index[3 3]/Prev"},
        {"saturating index range",
         "<</Type/XRef/Size 12/W[1 4 2]/Index[0 3 5 18446744073709551615]/Root 1 0 R>>",
         "/Index[3 2 12 1]"},
        {"no /Index covers all", "<</Type/XRef/Size 12/W[1 4 2]/Root 1 0 R>>", ""},
        {"missing /Root", "<</Type/XRef/Size 12/W[1 4 2]/Index[0 3 5 4]>>", ""},
        {"missing /Size", "<</Type/XRef/W[1 4 2]/Index[0 3 5 4]/Root 1 0 R>>", ""},
        {"/Filter", "<</Type/XRef/Size 12/Filter/FlateDecode/W[1 4 2]/Index[0 3 5 4]/Root 1 0 R>>",
         ""},
        {"/Prev", "<</Type/XRef/Size 12/W[1 4 2]/Index[0 3 5 4]/Root 1 0 R/Prev 9>>", ""},
        {"/DecodeParms", "<</Type/XRef/Size 12/W[1 4 2]/Index[0 3 5 4]/Root 1 0 R/DecodeParms 1>>",
         ""},
        {"spaced type", "<</Type /XRef/Size 12/W[1 4 2]/Index[0 3 5 4]/Root 1 0 R>>", ""},
        {"widths 1 3 1", "<</Type/XRef/Size 12/W[1 3 1]/Index[0 3 5 4]/Root 1 0 R>>", ""},
        {"a fourth width", "<</Type/XRef/Size 12/W[1 4 2 1]/Index[0 3 5 4]/Root 1 0 R>>", ""},
        {"odd index", "<</Type/XRef/Size 12/W[1 4 2]/Index[0 3 5]/Root 1 0 R>>", ""},
        {"index covers everything", "<</Type/XRef/Size 12/W[1 4 2]/Index[0 12]/Root 1 0 R>>", ""},
        {"size past 64 bits", "<</Type/XRef/Size 18446744073709551616/W[1 4 2]/Root 1 0 R>>", ""},
        {"dictionary too far away",
         "<</Type/XRef/Size 12/W[1 4 2]/Index[0 3 5 4]/Root 1 0 R" + std::string(4100, ' ') + ">>",
         ""},
    };
    for (const Row& row : rows) {
        const Fixture f = build(example_objects(), row.dict);
        const auto patch = build_xref_repair_patch(f.bytes);
        if (row.wanted.empty()) {
            EXPECT_FALSE(patch) << row.name;
        } else {
            // Ends the test here when there is no section, since the next line reads from it.
            ASSERT_TRUE(patch) << row.name;
            EXPECT_NE(patch->find(row.wanted), std::string::npos) << row.name << "\n" << *patch;
        }
    }
}

TEST(XrefRepair, OnlyDictionaryObjectsOfGenerationZeroAfterALineFeedCount) {
    // Object 3 is the one left out; each header shape decides whether it is found.
    struct Row {
        const char* name;
        Object third;
        bool found;
    };
    // The digits must follow a line feed directly, the generation must be 0 and the body must open
    // a dictionary. Spaces, CRs and LFs may stand between "obj" and the body, but a tab may not.
    // build() puts the line feed before each header, so a leading space or CR comes between it and
    // the digits.
    const Row rows[] = {
        {"plain", {"3 0 obj", "<<>>", 3}, true},
        {"stream body", {"3 0 obj", "<</Length 0>>stream\n\nendstream", 3}, true},
        {"spaces and line ends before the body", {"3 0 obj \r\n", "<<>>", 3}, true},
        {"generation 1", {"3 1 obj", "<<>>", 3}, false},
        {"tab before the body", {"3 0 obj\t", "<<>>", 3}, false},
        {"array body", {"3 0 obj", "[1 2]", 3}, false},
        {"number body", {"3 0 obj", "42", 3}, false},
        {"space before the number", {" 3 0 obj", "<<>>", 3}, false},
        {"CR alone before the number", {"\r3 0 obj", "<<>>", 3}, false},
    };
    for (const Row& row : rows) {
        std::vector<Object> objects = {obj(1), obj(2), row.third};
        // /Index covers 0 to 2, so object 3 is the only one that can be missing. When its header
        // is not recognised nothing is left to add, and the repair gives nothing.
        const std::string dict = "<</Type/XRef/Size 4/W[1 4 2]/Index[0 3]/Root 1 0 R>>";
        const Fixture f = build(objects, dict, "\n4 0 obj\n");
        const auto patch = build_xref_repair_patch(f.bytes);
        EXPECT_EQ(patch.has_value(), row.found) << row.name;
        if (patch && row.found) {
            // Two numbers from 3: the object found and the new section itself, numbered 4 after
            // /Size.
            EXPECT_NE(patch->find("/Index[3 2]"), std::string::npos) << row.name;
        }
    }
}

TEST(XrefRepair, FilesOfOtherShapesGiveNothing) {
    const Fixture f = build(example_objects(), kExampleDict);
    std::string duplicate = f.bytes;
    duplicate.insert(f.offsets.at(9), "9 0 obj\n<<>>\nendobj\n");
    // Cut at the stream's offset, so the table's "xref" stands exactly where startxref points; the
    // offset is right and only the kind of table differs.
    std::string classic = f.bytes.substr(0, f.xref) + "xref\n0 1\n0000000000 65535 f \ntrailer\n" +
                          "<</Size 12/Root 1 0 R>>\nstartxref\n" + std::to_string(f.xref) +
                          "\n%%EOF";
    const std::pair<const char*, std::string> rows[] = {
        {"empty", ""},
        {"shorter than nine bytes", "startxre"},
        {"no startxref", f.bytes.substr(0, f.bytes.rfind("startxref"))},
        {"truncated inside the dictionary", f.bytes.substr(0, f.xref + 30)},
        {"offset past the end",
         f.bytes.substr(0, f.bytes.rfind("startxref")) + "startxref\n999999\n%%EOF"},
        {"offset of the last byte", f.bytes.substr(0, f.bytes.rfind("startxref")) + "startxref\n" +
                                        std::to_string(f.bytes.size() - 1) + "\n%%EOF"},
        {"startxref without a number",
         f.bytes.substr(0, f.bytes.rfind("startxref")) + "startxref\n%%EOF"},
        {"duplicate header", duplicate},
        {"classic table", classic},
    };
    for (const auto& [name, bytes] : rows) EXPECT_FALSE(build_xref_repair_patch(bytes)) << name;
}

TEST(XrefRepair, IntegerReaders) {
    // Gives the value and the position after its last digit: five characters of white space and
    // two digits end at 7, before the x. A vertical tab, tested below, is not white space in PDF.
    EXPECT_EQ(parse_int(" \t\r\n\f42x", 0), (std::pair<uint64_t, std::size_t>{42, 7}));
    EXPECT_EQ(parse_int("18446744073709551615", 0)->first, 18446744073709551615u);
    // One more than the largest 64-bit value; overflow gives nothing, not a wrapped number.
    EXPECT_FALSE(parse_int("18446744073709551616", 0));
    EXPECT_FALSE(parse_int("   ", 0));
    EXPECT_FALSE(parse_int("x1", 0));
    EXPECT_FALSE(parse_int("\v1", 0));
    EXPECT_EQ(find_from("abcabc", "ca"), 2u);
    EXPECT_FALSE(find_from("ab", "abc"));
    // Reads the first number after the key, here the object number of the reference 1 0 R.
    EXPECT_EQ(key_int("/Size 7/Root 1 0 R", "/Root"), 1u);
    // The number has to belong to the key itself: the 1 after /Root is not taken for /Size.
    EXPECT_FALSE(key_int("/Size/Root 1", "/Size"));
    // Text between the key and the opening bracket is passed over.
    EXPECT_EQ(key_int_array("/W x [1 4 2]", "/W"), (std::vector<uint64_t>{1, 4, 2}));
    // Reading stops at the first item that is not a number and keeps those before it, so the 2 is
    // lost.
    EXPECT_EQ(key_int_array("/W[1 4 x 2]", "/W"), (std::vector<uint64_t>{1, 4}));
    // An empty array is a result with no numbers, not a missing one. The repair relies on the
    // difference: an empty /Index covers nothing, an absent one covers all objects.
    EXPECT_EQ(key_int_array("/W[]", "/W"), std::vector<uint64_t>{});
    EXPECT_FALSE(key_int_array("/W[1 4 2", "/W"));
    EXPECT_FALSE(key_int_array("/W 1 4 2]", "/W"));
    EXPECT_FALSE(key_int_array("/X[1]", "/W"));
}

}  // namespace
