// The PDF renderer over any text: the first byte chooses whether the rest is Markdown or the
// bytes of a picture the Markdown draws. Every render either fails with a description or
// gives a whole PDF; the JPEG size reader never reads past its bytes.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "check.hpp"
#include "services/export/pdf_images.hpp"
#include "services/export/pdf_renderer.hpp"

namespace pdf = tavvel_lib::services::pdf_export;

namespace {

const std::filesystem::path& picture_path() {
    static const std::filesystem::path p =
        std::filesystem::temp_directory_path() / ("fuzz-pdf-render-" + std::to_string(::getpid()));
    return p;
}

}  // namespace

// fontconfig keeps what it reads of its rules and faces for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0 || size > 200'000) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    (void)pdf::jpeg_size(rest);

    static const pdf::RenderFonts fonts{
        "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
        "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
        "/usr/share/fonts/truetype/liberation2/LiberationMono-Regular.ttf"};
    const pdf::PdfStyle style;
    std::set<std::string, std::less<>> allowed;
    std::string markdown(rest);
    if (data[0] & 1) {
        std::ofstream(picture_path(), std::ios::binary | std::ios::trunc) << rest;
        allowed.insert(picture_path().string());
        markdown = "Before\n\n![A caption](<" + picture_path().string() + ">)\n\nAfter\n";
    }
    const auto out = pdf::render_pdf(markdown, style, fonts, allowed);
    if (out) {
        FUZZ_REQUIRE(out->starts_with("%PDF-"));
        FUZZ_REQUIRE(out->find("%%EOF") != std::string::npos);
    } else {
        FUZZ_REQUIRE(!out.error().message().empty());
    }
    return 0;
}
