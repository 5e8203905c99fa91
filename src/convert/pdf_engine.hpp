#pragma once
// What the PDF converter asks of a PDF reader: per page, the glyphs with their boxes and
// sizes, the image rectangles, the page's size and rotation, and an RGBA rendering at a
// pixel width. Glyphs, regions and renderings share one frame: points of the page's crop
// box unturned (its own rotation not applied), origin at its lower-left corner, y upward.
// Only a rendering asked for as displayed is turned, the way a viewer shows the page.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "convert/converted.hpp"
#include "convert/pdf_extract.hpp"
#include "convert/pdf_images.hpp"
#include "util/result.hpp"

namespace tavvel_lib::convert::pdf_engine {

// Asked between drawing operators; true stops the page's work.
using AbortCheck = std::function<bool()>;

struct PageHarvest {
    std::vector<pdf_extract::Glyph> glyphs;   // in content order, sizes positive
    std::vector<pdf_images::Region> regions;  // in drawing order, forms included
    float width = 0, height = 0;
    int quarter_turns = 0;      // 0..3, clockwise as displayed
    uint64_t unpositioned = 0;  // characters left out for a box that is not finite
};

struct Rendering {
    std::vector<uint8_t> rgba;  // rows from the top, `stride` bytes apart
    uint32_t width = 0, height = 0;
    std::size_t stride = 0;
    uint32_t x = 0, y = 0;  // where it stands in the rendering of the whole page
};

// A rectangle of a page's rendering in pixels, rows from the top.
struct PixelRect {
    uint32_t x = 0, y = 0, width = 0, height = 0;
};

// Most glyphs one page may give; past it the page's reading stops.
inline constexpr std::size_t kMaxPageGlyphs = 200000;
// Most pixels one image object may declare to be drawn; a larger one is never decoded.
inline constexpr uint64_t kMaxImagePixels = 100'000'000;
inline bool image_too_large(uint32_t width, uint32_t height) {
    return uint64_t{width} * height > kMaxImagePixels;
}
inline bool image_too_large(int width, int height) {
    return width > 0 && height > 0 &&
           image_too_large(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
}

enum class PageFailure { Aborted, TooMuchText, Unreadable };

struct PageError {
    PageFailure failure = PageFailure::Unreadable;
    std::string reason;
};

class Document {
  public:
    virtual ~Document() = default;
    virtual int page_count() const = 0;
    // `index` counts from 0.
    virtual tl::expected<PageHarvest, PageError> harvest_page(int index,
                                                              const AbortCheck& abort) = 0;
    // `width_px` is the width of the picture asked for, turned or not. Images that declare
    // more than kMaxImagePixels are left out of it, and the abort check is also asked while
    // an image is decoded.
    virtual tl::expected<Rendering, PageError> render_page(int index, uint32_t width_px,
                                                           bool as_displayed,
                                                           const AbortCheck& abort) = 0;
    // Only `rect` of the unturned page's rendering at `width_px`. This one renders the whole
    // page and cuts the rectangle out; an engine may draw the rectangle alone.
    virtual tl::expected<Rendering, PageError> render_rect(int index, uint32_t width_px,
                                                           const PixelRect& rect,
                                                           const AbortCheck& abort) {
        auto whole = render_page(index, width_px, false, abort);
        if (!whole) return whole;
        const uint32_t x1 = std::min(whole->width, rect.x + rect.width);
        const uint32_t y1 = std::min(whole->height, rect.y + rect.height);
        Rendering out;
        out.x = std::min(rect.x, x1);
        out.y = std::min(rect.y, y1);
        auto cut = pdf_images::crop_rgba(whole->rgba.data(), whole->rgba.size(), whole->stride,
                                         out.x, out.y, x1, y1);
        if (!cut)
            return tl::unexpected(PageError{PageFailure::Unreadable, "the page gave no picture"});
        out.rgba = std::move(cut->rgba);
        out.width = cut->width;
        out.height = cut->height;
        out.stride = std::size_t{out.width} * 4;
        return out;
    }
};

inline constexpr std::string_view kPasswordProtected =
    "This PDF is password-protected and cannot be imported";
inline constexpr std::string_view kUnreadablePrefix = "This file could not be read as a PDF: ";

class Engine {
  public:
    virtual ~Engine() = default;
    // The document in the source's descriptor; only a regular file is read.
    virtual Result<std::unique_ptr<Document>> open(const SourceFile& source) = 0;
};

// The engine on poppler, shared by the process. Poppler keeps global state, so every use
// of it runs under the lock below.
Engine& poppler();

// Held around every use of the engine. Waiting gives up once the cancel flag is set.
class EngineLock {
  public:
    // Fails with "Conversion cancelled" when the flag is set before the lock is had.
    static Result<EngineLock> acquire(const std::atomic<bool>& cancel);
    EngineLock(EngineLock&&) noexcept;
    EngineLock& operator=(EngineLock&&) = delete;
    ~EngineLock();

  private:
    EngineLock() = default;
    bool held_ = false;
};

}  // namespace tavvel_lib::convert::pdf_engine
