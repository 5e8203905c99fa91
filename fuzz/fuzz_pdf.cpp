// The PDF converter: the input as a PDF file through poppler, the harvest and the text
// building, with at most eight pages read. Every conversion gives a document or an error;
// a document's Markdown is valid UTF-8 and every kept picture has a well-formed name.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "check.hpp"
#include "convert/assets.hpp"
#include "convert/converted.hpp"
#include "convert/pdf.hpp"
#include "filesystem/private_files.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace {

namespace convert = tavvel_lib::convert;
namespace engine = tavvel_lib::convert::pdf_engine;

// Bounds the work per input: a 500-page file reports 8 pages, a 3-page file still 3.
constexpr int kMostPages = 8;

// Stands in for the poppler engine in convert_with, so the converter runs unchanged. Opening,
// harvesting and rendering all go to poppler; only the page count differs.
class CappedEngine : public engine::Engine {
  public:
    tavvel_lib::Result<std::unique_ptr<engine::Document>> open(
        const convert::SourceFile& source) override {
        auto doc = engine::poppler().open(source);
        // Poppler's own error is passed on as it is, so a refused file takes the converter's real
        // error path.
        if (!doc) return tl::unexpected(doc.error());
        return std::unique_ptr<engine::Document>(std::make_unique<Capped>(std::move(*doc)));
    }

  private:
    struct Capped : engine::Document {
        explicit Capped(std::unique_ptr<engine::Document> d) : inner(std::move(d)) {}
        // The cap works only through this count: the calls below hand their page index on
        // unchecked, so a caller that ignores the count could reach later pages.
        int page_count() const override { return std::min(inner->page_count(), kMostPages); }
        tl::expected<engine::PageHarvest, engine::PageError> harvest_page(
            int i, const engine::AbortCheck& abort) override {
            return inner->harvest_page(i, abort);
        }
        tl::expected<engine::Rendering, engine::PageError> render_page(
            int i, uint32_t w, bool shown, const engine::AbortCheck& abort) override {
            return inner->render_page(i, w, shown, abort);
        }
        tl::expected<engine::Rendering, engine::PageError> render_rect(
            int i, uint32_t w, const engine::PixelRect& rect,
            const engine::AbortCheck& abort) override {
            return inner->render_rect(i, w, rect, abort);
        }
        // Owned here, so the poppler document lives exactly as long as its wrapper.
        std::unique_ptr<engine::Document> inner;
    };
};

}  // namespace

// Poppler loads fontconfig's configuration once for the process and keeps it to the end.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // A static initialiser, so logging is silenced once, on the first input, and not again for
    // each one.
    static const bool quiet = (tavvel_lib::log::set_quiet(true), true);
    (void)quiet;
    // The process id keeps fuzzers running side by side off each other's file; within one process
    // each input reuses the same path.
    const std::string path = "/tmp/fuzz-pdf-" + std::to_string(::getpid()) + ".pdf";
    // Opening with "wb" truncates, so a short input never keeps the tail of a longer one before
    // it.
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    // An empty input counts as written (0 == 0) and is converted as an empty file; a short write
    // skips the conversion.
    const bool written = std::fwrite(data, 1, size, f) == size;
    // Closing flushes the buffered bytes, which must happen before the file is opened again for
    // reading.
    std::fclose(f);
    if (written) {
        CappedEngine capped;
        convert::CancelFlag cancel{false};
        auto opened = tavvel_lib::filesystem::private_files::open_file_for_reading(
            path, tavvel_lib::filesystem::private_files::PrivateFiles{});
        FUZZ_REQUIRE(opened.has_value());
        // The source gets the bare descriptor while `opened` keeps hold of it, so `opened` has to
        // outlive this call.
        auto doc = convert::pdf::convert_with(capped, convert::SourceFile{path, opened->fd.get()},
                                              "fuzz", "fuzz", cancel);
        if (!doc) {
            FUZZ_REQUIRE(!doc.error().message().empty());
        } else {
            FUZZ_REQUIRE(tavvel_lib::util::valid_utf8(doc->markdown));
            for (const auto& w : doc->warnings) FUZZ_REQUIRE(tavvel_lib::util::valid_utf8(w));
            for (const auto& a : doc->assets)
                FUZZ_REQUIRE(convert::assets::is_asset_file_name(a.name));
        }
    }
    ::unlink(path.c_str());
    return 0;
}
