// The Word converter: the input as word/document.xml of a fixed package (with numbering,
// styles, notes, relationships and a picture beside it), and the input as a whole package.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "convert/docx.hpp"
#include "package_fuzz.hpp"

namespace {

// Just the eight signature bytes are real PNG; the text after them is no chunk, so a full decode
// would fail.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "fuzz-picture";

// Level 0 of list 1 formats with %2, a deeper level's counter, and its bullet level has no
// lvlText. List 2 has no levels, just a link to style S, and starts at 4294967295, the largest
// 32-bit unsigned value, so one more step wraps to 0 in that width.
const char* const kNumbering =
    "<w:numbering xmlns:w=\"w\"><w:abstractNum w:abstractNumId=\"1\"><w:lvl w:ilvl=\"0\">"
    "<w:start w:val=\"1\"/><w:numFmt w:val=\"lowerLetter\"/><w:lvlText w:val=\"%1.%2)\"/>"
    "</w:lvl><w:lvl w:ilvl=\"1\"><w:numFmt w:val=\"bullet\"/></w:lvl></w:abstractNum>"
    "<w:abstractNum w:abstractNumId=\"2\"><w:numStyleLink w:val=\"S\"/></w:abstractNum>"
    "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"1\"/></w:num><w:num w:numId=\"2\">"
    "<w:abstractNumId w:val=\"2\"/><w:lvlOverride w:ilvl=\"0\"><w:startOverride "
    "w:val=\"4294967295\"/></w:lvlOverride></w:num></w:numbering>";
// S closes a loop: it names numId 2, whose abstractNum 2 links back to S. H reaches the same loop
// through basedOn.
const char* const kStyles =
    "<w:styles xmlns:w=\"w\"><w:style w:styleId=\"S\"><w:name w:val=\"List 1\"/><w:pPr>"
    "<w:numPr><w:numId w:val=\"2\"/></w:numPr></w:pPr></w:style><w:style w:styleId=\"H\">"
    "<w:name w:val=\"heading 2\"/><w:basedOn w:val=\"S\"/></w:style></w:styles>";
const char* const kFootnotes =
    "<w:footnotes xmlns:w=\"w\"><w:footnote w:id=\"1\"><w:p><w:r><w:t>note</w:t></w:r></w:p>"
    "</w:footnote></w:footnotes>";
// Targets are relative to word/, so rId1 gives word/media/a.png, while rId2 climbs out to
// media/a.png, which is not the picture's path. rId3 has a raw space in its address.
const char* const kRels =
    "<Relationships><Relationship Id=\"rId1\" Target=\"media/a.png\"/><Relationship "
    "Id=\"rId2\" Target=\"../x/../media/a.png\"/><Relationship Id=\"rId3\" "
    "Target=\"https://example.com/a b\" TargetMode=\"External\"/></Relationships>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // The view borrows libFuzzer's buffer, which is valid during this call alone.
    fuzz_package::run(std::string_view(reinterpret_cast<const char*>(data), size),
                      "word/document.xml",
                      {{"word/numbering.xml", kNumbering},
                       {"word/styles.xml", kStyles},
                       {"word/footnotes.xml", kFootnotes},
                       {"word/_rels/document.xml.rels", kRels},
                       {"word/media/a.png", kPng}},
                      "docx",
                      [](const tavvel_lib::convert::SourceFile& source,
                         const tavvel_lib::convert::CancelFlag& cancel) {
                          return tavvel_lib::convert::docx::convert(source, "fuzz", "fuzz", cancel);
                      });
    // Zero lets libFuzzer keep the input in its corpus; -1 would reject it.
    return 0;
}
