// The OpenDocument converter: the input as content.xml of a fixed package (with its metadata
// and a picture beside it), the input as a whole package, and the preview's body of it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "convert/odt.hpp"
#include "convert/odt_preview.hpp"
#include "package_fuzz.hpp"
#include "preview_check.hpp"

namespace {

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "fuzz-picture";
const char* const kMeta =
    "<office:document-meta xmlns:office=\"o\" xmlns:dc=\"dc\"><office:meta><dc:title>T &amp; "
    "t</dc:title></office:meta></office:document-meta>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (tavvel_lib::util::valid_utf8(input)) {
        if (auto body = tavvel_lib::convert::odt::preview_body(std::string(input)))
            fuzz_preview::check_body(*body);
    }
    fuzz_package::run(std::string_view(reinterpret_cast<const char*>(data), size), "content.xml",
                      {{"meta.xml", kMeta}, {"Pictures/a.png", kPng}}, "odt",
                      [](const tavvel_lib::convert::SourceFile& source,
                         const tavvel_lib::convert::CancelFlag& cancel) {
                          return tavvel_lib::convert::odt::convert(source, "fuzz", "fuzz", cancel);
                      });
    return 0;
}
