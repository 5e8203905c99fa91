// The Word converter: the input as word/document.xml of a fixed package (with numbering,
// styles, notes, relationships and a picture beside it), and the input as a whole package.
// Every conversion gives a document or an error; a document's Markdown is valid UTF-8 and
// every kept picture has a well-formed content name.

#include <unistd.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "check.hpp"
#include "convert/assets.hpp"
#include "convert/converted.hpp"
#include "convert/docx.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace {

namespace convert = tavvel_lib::convert;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "fuzz-picture";

const char* const kNumbering =
    "<w:numbering xmlns:w=\"w\"><w:abstractNum w:abstractNumId=\"1\"><w:lvl w:ilvl=\"0\">"
    "<w:start w:val=\"1\"/><w:numFmt w:val=\"lowerLetter\"/><w:lvlText w:val=\"%1.%2)\"/>"
    "</w:lvl><w:lvl w:ilvl=\"1\"><w:numFmt w:val=\"bullet\"/></w:lvl></w:abstractNum>"
    "<w:abstractNum w:abstractNumId=\"2\"><w:numStyleLink w:val=\"S\"/></w:abstractNum>"
    "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"1\"/></w:num><w:num w:numId=\"2\">"
    "<w:abstractNumId w:val=\"2\"/><w:lvlOverride w:ilvl=\"0\"><w:startOverride "
    "w:val=\"4294967295\"/></w:lvlOverride></w:num></w:numbering>";
const char* const kStyles =
    "<w:styles xmlns:w=\"w\"><w:style w:styleId=\"S\"><w:name w:val=\"List 1\"/><w:pPr>"
    "<w:numPr><w:numId w:val=\"2\"/></w:numPr></w:pPr></w:style><w:style w:styleId=\"H\">"
    "<w:name w:val=\"heading 2\"/><w:basedOn w:val=\"S\"/></w:style></w:styles>";
const char* const kFootnotes =
    "<w:footnotes xmlns:w=\"w\"><w:footnote w:id=\"1\"><w:p><w:r><w:t>note</w:t></w:r></w:p>"
    "</w:footnote></w:footnotes>";
const char* const kRels =
    "<Relationships><Relationship Id=\"rId1\" Target=\"media/a.png\"/><Relationship "
    "Id=\"rId2\" Target=\"../x/../media/a.png\"/><Relationship Id=\"rId3\" "
    "Target=\"https://example.com/a b\" TargetMode=\"External\"/></Relationships>";

std::string scratch_path() { return "/tmp/fuzz-docx-" + std::to_string(::getpid()) + ".docx"; }

bool write_package(const std::string& path, std::string_view document) {
    int code = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!z) return false;
    const std::pair<const char*, std::string_view> members[] = {
        {"word/document.xml", document},
        {"word/numbering.xml", kNumbering},
        {"word/styles.xml", kStyles},
        {"word/footnotes.xml", kFootnotes},
        {"word/_rels/document.xml.rels", kRels},
        {"word/media/a.png", kPng}};
    for (const auto& [name, data] : members) {
        zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
        if (!src || zip_file_add(z, name, src, 0) < 0) {
            zip_discard(z);
            return false;
        }
    }
    return zip_close(z) == 0;
}

void check_conversion(const std::string& path) {
    convert::CancelFlag cancel{false};
    auto doc = convert::docx::convert(path, "fuzz", "fuzz", cancel);
    if (!doc) {
        FUZZ_REQUIRE(!doc.error().message().empty());
        return;
    }
    FUZZ_REQUIRE(tavvel_lib::util::valid_utf8(doc->markdown));
    FUZZ_REQUIRE(tavvel_lib::util::valid_utf8(doc->title));
    for (const auto& w : doc->warnings) FUZZ_REQUIRE(tavvel_lib::util::valid_utf8(w));
    for (const auto& a : doc->assets) FUZZ_REQUIRE(convert::assets::is_asset_file_name(a.name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool quiet = (tavvel_lib::log::set_quiet(true), true);
    (void)quiet;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string path = scratch_path();

    if (write_package(path, input)) check_conversion(path);

    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        const bool written = std::fwrite(data, 1, size, f) == size;
        std::fclose(f);
        if (written) check_conversion(path);
    }
    ::unlink(path.c_str());
    return 0;
}
