// The PDF engine on poppler's core: a raw-order text device that also records the drawn
// images' rectangles, and a Splash rendering on a white page. Both stop at the abort check.

#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Page.h>
#include <SplashOutputDev.h>
#include <Stream.h>
#include <TextOutputDev.h>
#include <fcntl.h>
#include <goo/gfile.h>
#include <splash/SplashBitmap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Error.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

#include "convert/char_class.hpp"
#include "convert/converted.hpp"
#include "convert/pdf_engine.hpp"

namespace tavvel_lib::convert::pdf_engine {

namespace {

using pdf_extract::Glyph;
using pdf_images::Region;

// Timed, so that EngineLock::acquire can wake up and look at its cancel flag. The engine and
// document classes below do not take it themselves: the caller holds an EngineLock around their
// calls.
std::timed_mutex engine_mutex;
// Poppler's last complaint while the lock is held; poppler reports through one callback.
std::string last_complaint;

// Each message replaces the one before, so a reader must clear last_complaint before the call it
// wants to explain. A null message leaves the earlier text.
void on_poppler_error(ErrorCategory, Goffset, const char* msg) {
    if (msg) last_complaint = msg;
}

// Must run before the first PDFDoc is made, which is why open calls it first. Global parameters
// that already exist are kept.
void init_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!globalParams) globalParams = std::make_unique<GlobalParams>();
        globalParams->setErrQuiet(false);
        setErrorCallback(on_poppler_error);
    });
}

// Shared by one display call, its device and the image streams. `stop` is a request from the
// device, while `aborted` is the result the caller reads afterwards. The check is borrowed and
// must outlive the call.
struct AbortState {
    const AbortCheck* check = nullptr;
    bool stop = false;  // set by the device itself
    bool aborted = false;
};

// Passed to poppler as its abort callback and also called by StoppingStream. `aborted` is set here
// and never cleared, so one yes from the check is final even if a later call would say no. A null
// or empty check never aborts.
bool abort_cb(void* data) {
    auto* st = static_cast<AbortState*>(data);
    if (st->stop || (st->check && *st->check && (*st->check)())) st->aborted = true;
    return st->aborted;
}

// Drawn characters the device takes before it stops a page: space for the glyphs the
// limit allows plus the spaces and generated characters between them.
constexpr std::size_t kMaxDrawnChars = kMaxPageGlyphs * 4;

// Collects text and image rectangles in a single display pass. The base class gathers the
// characters, which are read out as a word list after the page is done; the image calls are
// overridden to note where each picture lies.
class HarvestDev : public TextOutputDev {
  public:
    // Without a file name the base writes nothing out. Raw order keeps the words as the content
    // stream gives them; reading order is worked out later from the positions.
    HarvestDev(AbortState& abort, double page_height)
        : TextOutputDev(nullptr, false, 0, true, false), abort_(abort), height_(page_height) {}

    // The text device alone would ask for text only, and the image calls below would then not
    // come.
    bool needNonText() override { return true; }
    // Shadings and tiling patterns hold no text and no picture of their own: they are taken
    // as drawn, so that the text pass never works out their colours.
    bool useShadedFills(int) override { return true; }
    bool useTilingPatternFill() override { return true; }
    // Returning true reports the pattern as done, so poppler does not fall back to drawing its
    // cells one by one. The shading calls below answer the same way.
    bool tilingPatternFill(GfxState*, Gfx*, Catalog*, GfxTilingPattern*, const double*, int, int,
                           int, int, double, double) override {
        return true;
    }
    bool functionShadedFill(GfxState*, GfxFunctionShading*) override { return true; }
    bool axialShadedFill(GfxState*, GfxAxialShading*, double, double) override { return true; }
    bool axialShadedSupportExtend(GfxState*, GfxAxialShading*) override { return true; }
    bool radialShadedFill(GfxState*, GfxRadialShading*, double, double) override { return true; }
    bool radialShadedSupportExtend(GfxState*, GfxRadialShading*) override { return true; }
    bool gouraudTriangleShadedFill(GfxState*, GfxGouraudTriangleShading*) override { return true; }
    bool patchMeshShadedFill(GfxState*, GfxPatchMeshShading*) override { return true; }

    void drawChar(GfxState* state, double x, double y, double dx, double dy, double ox, double oy,
                  CharCode c, int n, const Unicode* u, int ulen) override {
        // A character without any Unicode value still counts as one, so a page cannot draw an
        // unlimited number of them unnoticed.
        drawn_ += static_cast<std::size_t>(std::max(ulen, 1));
        if (drawn_ > kMaxDrawnChars) {
            // Two flags: `too_much_` tells the caller why the page ended, `stop` makes the next
            // abort callback end it. Until that callback comes, further characters land here and
            // are dropped.
            too_much_ = true;
            abort_.stop = true;
            return;
        }
        TextOutputDev::drawChar(state, x, y, dx, dy, ox, oy, c, n, u, ulen);
    }
    void drawImageMask(GfxState* state, Object* ref, Stream* str, int w, int h, bool invert,
                       bool interpolate, bool inline_img) override {
        // Recorded before the size test, so an image too large to be read still has its rectangle
        // on the page.
        record(state, w, h);
        // Too large an inline image is not read: the parser looks for its end by itself.
        if (!image_too_large(w, h))
            OutputDev::drawImageMask(state, ref, str, w, h, invert, interpolate, inline_img);
    }
    void drawImage(GfxState* state, Object* ref, Stream* str, int w, int h, GfxImageColorMap* map,
                   bool interpolate, const int* mask_colors, bool inline_img) override {
        record(state, w, h);
        // The base skips an inline image's data so the content stream reads on after it.
        if (!image_too_large(w, h))
            OutputDev::drawImage(state, ref, str, w, h, map, interpolate, mask_colors, inline_img);
    }
    // Masked images come without an inline flag, so there is no inline data to read past and the
    // rectangle is enough.
    void drawMaskedImage(GfxState* state, Object*, Stream*, int w, int h, GfxImageColorMap*, bool,
                         Stream*, int, int, bool, bool) override {
        record(state, w, h);
    }
    void drawSoftMaskedImage(GfxState* state, Object*, Stream*, int w, int h, GfxImageColorMap*,
                             bool, Stream*, int, int, GfxImageColorMap*, bool) override {
        record(state, w, h);
    }

    bool too_much() const { return too_much_; }
    // Moves the list out, so it is to be called once, after the page has been displayed.
    std::vector<Region> take_regions() { return std::move(regions_); }

  private:
    // PDF draws an image into the unit square, so the transformed corners of that square give its
    // place. All four are needed because a turned or skewed image has its extremes at any of them;
    // the result is the upright box around it.
    void record(GfxState* state, int w, int h) {
        double xs[4], ys[4];
        const double ux[4] = {0, 1, 0, 1}, uy[4] = {0, 0, 1, 1};
        for (int i = 0; i < 4; ++i) state->transform(ux[i], uy[i], &xs[i], &ys[i]);
        const auto [xmin, xmax] = std::minmax({xs[0], xs[1], xs[2], xs[3]});
        const auto [ymin, ymax] = std::minmax({ys[0], ys[1], ys[2], ys[3]});
        if (!std::isfinite(xmin) || !std::isfinite(xmax) || !std::isfinite(ymin) ||
            !std::isfinite(ymax))
            return;
        // Device y runs downwards and Region's upwards, so top and bottom swap. On a page 800
        // high, an image from 100 to 300 in device space gets y0 = 500 and y1 = 700. Negative
        // declared sizes become 0, which means not known.
        regions_.push_back(
            Region{static_cast<float>(xmin), static_cast<float>(xmax),
                   static_cast<float>(height_ - ymax), static_cast<float>(height_ - ymin),
                   static_cast<uint32_t>(std::max(w, 0)), static_cast<uint32_t>(std::max(h, 0))});
    }

    AbortState& abort_;
    double height_;
    std::size_t drawn_ = 0;
    bool too_much_ = false;
    std::vector<Region> regions_;
};

// An image's data as it is decoded, ended early once the abort check says stop: the
// decoder then sees the end of its data and the drawing finishes fast.
class StoppingStream : public Stream {
  public:
    // Borrows both the stream and the state. The wrapper is made on the stack for one drawing call
    // and does not free what it wraps.
    StoppingStream(Stream* inner, AbortState& abort) : str(inner), abort_(abort) {}
    // The wrapper is not an object of the inner stream's class, so it must not claim that stream's
    // kind.
    StreamKind getKind() const override { return strWeird; }
    void reset() override { str->reset(); }
    void close() override { str->close(); }
    Goffset getPos() override { return str->getPos(); }
    void setPos(Goffset pos, int dir = 0) override { str->setPos(pos, dir); }
    BaseStream* getBaseStream() override { return str->getBaseStream(); }
    Stream* getUndecodedStream() override { return str->getUndecodedStream(); }
    Dict* getDict() override { return str->getDict(); }
    Object* getDictObject() override { return str->getDictObject(); }
    Stream* getNextStream() const override { return str; }
    int getUnfilteredChar() override { return str->getUnfilteredChar(); }
    void unfilteredReset() override { str->unfilteredReset(); }
    // Reading counts one byte towards the next check. lookChar consumes nothing and counts zero,
    // but it still reports the end once the drawing is aborted.
    int getChar() override { return stopped(1) ? EOF : str->getChar(); }
    int lookChar() override { return stopped(0) ? EOF : str->lookChar(); }
    bool isBinary(bool last = true) const override { return str->isBinary(last); }
    bool hasGetChars() override { return true; }
    // Block reads count the bytes asked for, not those delivered. A negative request counts as
    // zero, since the cast to an unsigned size would otherwise turn it into a huge number.
    int getChars(int n, unsigned char* buffer) override {
        return stopped(static_cast<std::size_t>(std::max(n, 0))) ? 0 : str->doGetChars(n, buffer);
    }

  private:
    // Asks the check once per 64 KiB of data.
    bool stopped(std::size_t bytes) {
        if (abort_.aborted) return true;
        read_ += bytes;
        // With reads of 40000 bytes the first asks nothing; the second brings the total to 80000,
        // past 65536, and asks. The next question is then due at 145536.
        if (read_ >= asked_at_ + (std::size_t{1} << 16)) {
            asked_at_ = read_;
            abort_cb(&abort_);
        }
        return abort_.aborted;
    }
    Stream* str;
    AbortState& abort_;
    std::size_t read_ = 0, asked_at_ = 0;
};

// Splash with the images bounded: one declaring too many pixels is left out, any other is
// decoded through a stream that stops at the abort check.
class RenderDev : public SplashOutputDev {
  public:
    // RGB8 gives three bytes per pixel, with rows padded to a multiple of 4 bytes: a bitmap 5
    // pixels wide uses 15 bytes of a 16-byte row. The copy in render depends on this layout.
    RenderDev(AbortState& abort, SplashColorPtr paper)
        : SplashOutputDev(splashModeRGB8, 4, false, paper), abort_(abort) {}

    void drawImageMask(GfxState* state, Object* ref, Stream* str, int w, int h, bool invert,
                       bool interpolate, bool inline_img) override {
        // Leaves out just this image; the rest of the page is still drawn.
        if (image_too_large(w, h)) return;
        StoppingStream s(str, abort_);
        SplashOutputDev::drawImageMask(state, ref, &s, w, h, invert, interpolate, inline_img);
    }
    void setSoftMaskFromImageMask(GfxState* state, Object* ref, Stream* str, int w, int h,
                                  bool invert, bool inline_img, double* base) override {
        StoppingStream s(str, abort_);
        SplashOutputDev::setSoftMaskFromImageMask(state, ref, &s, w, h, invert, inline_img, base);
    }
    void drawImage(GfxState* state, Object* ref, Stream* str, int w, int h, GfxImageColorMap* map,
                   bool interpolate, const int* mask_colors, bool inline_img) override {
        if (image_too_large(w, h)) return;
        StoppingStream s(str, abort_);
        SplashOutputDev::drawImage(state, ref, &s, w, h, map, interpolate, mask_colors, inline_img);
    }
    void drawMaskedImage(GfxState* state, Object* ref, Stream* str, int w, int h,
                         GfxImageColorMap* map, bool interpolate, Stream* mask, int mw, int mh,
                         bool mask_invert, bool mask_interpolate) override {
        // The mask declares its own size and is decoded as well, so either one being too large
        // drops the whole image.
        if (image_too_large(w, h) || image_too_large(mw, mh)) return;
        // Image and mask share one abort state, so a stop noticed while reading one also ends the
        // other.
        StoppingStream s(str, abort_), m(mask, abort_);
        SplashOutputDev::drawMaskedImage(state, ref, &s, w, h, map, interpolate, &m, mw, mh,
                                         mask_invert, mask_interpolate);
    }
    void drawSoftMaskedImage(GfxState* state, Object* ref, Stream* str, int w, int h,
                             GfxImageColorMap* map, bool interpolate, Stream* mask, int mw, int mh,
                             GfxImageColorMap* mask_map, bool mask_interpolate) override {
        if (image_too_large(w, h) || image_too_large(mw, mh)) return;
        StoppingStream s(str, abort_), m(mask, abort_);
        SplashOutputDev::drawSoftMaskedImage(state, ref, &s, w, h, map, interpolate, &m, mw, mh,
                                             mask_map, mask_interpolate);
    }

  private:
    AbortState& abort_;
};

// Size of the crop box in points before the page's own rotation, and that rotation in quarter
// turns from 0 to 3.
struct Geometry {
    double width = 0, height = 0;
    int quarter_turns = 0;
};

// An open file and its parsed document. Page indexes count from 0 here and from 1 in poppler,
// hence the index + 1 in the calls. Each harvest or rendering makes its own device and abort
// state, so nothing from one page is carried into the next but the shared complaint text.
class PopplerDocument : public Document {
  public:
    PopplerDocument(std::unique_ptr<GooFile> file, std::unique_ptr<PDFDoc> doc)
        : file_(std::move(file)), doc_(std::move(doc)) {}

    int page_count() const override { return doc_->getNumPages(); }

    // Displays the page once into a HarvestDev, then turns the words it gathered into glyphs with
    // y upwards. A page that was stopped returns an error and no partial text.
    tl::expected<PageHarvest, PageError> harvest_page(int index, const AbortCheck& abort) override {
        Geometry geo;
        if (!geometry(index, geo))
            return tl::unexpected(PageError{PageFailure::Unreadable, "the page cannot be read"});
        AbortState st{&abort};
        HarvestDev dev(st, geo.height);
        if (!dev.isOk())
            return tl::unexpected(
                PageError{PageFailure::Unreadable, "the text device could not start"});
        last_complaint.clear();
        // At 72 dpi one device unit is one point, so no scaling is needed afterwards. The page's
        // own rotation is undone, so that glyphs, regions and the size from geometry share one
        // unturned frame.
        doc_->displayPage(&dev, index + 1, 72, 72, undo(geo), false, true, false, abort_cb, &st);
        // Must be tested before `aborted`: the device stops a page with too much text through the
        // same flag, and the caller would otherwise be told of a cancellation.
        if (dev.too_much()) return tl::unexpected(PageError{PageFailure::TooMuchText, ""});
        if (st.aborted) return tl::unexpected(PageError{PageFailure::Aborted, ""});

        PageHarvest out;
        out.width = static_cast<float>(geo.width);
        out.height = static_cast<float>(geo.height);
        out.quarter_turns = geo.quarter_turns;
        out.regions = dev.take_regions();
        const auto words = dev.makeWordList();
        std::size_t chars = 0;
        for (int w = 0; words && w < words->getLength(); ++w)
            chars += static_cast<std::size_t>(std::max(words->get(w)->getLength(), 0));
        // One more than the limit is the largest count the loop can reach before it gives up.
        out.glyphs.reserve(std::min(chars, kMaxPageGlyphs + 1));
        for (int w = 0; words && w < words->getLength(); ++w) {
            const TextWord* word = words->get(w);
            const double size = word->getFontSize();
            const auto rot = static_cast<uint8_t>(word->getRotation() & 3);
            for (int i = 0; i < word->getLength(); ++i) {
                uint32_t ch = *word->getChar(i);
                // Zero, values beyond Unicode and lone surrogates are not characters; they are
                // dropped without being counted as unpositioned.
                if (ch == 0 || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) continue;
                double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
                word->getCharBBox(i, &x0, &y0, &x1, &y1);
                const bool space = char_class::white_space(ch);
                // A character without a finite box cannot be placed in a line. Lost spaces are
                // ignored, others are counted for the caller.
                if (!std::isfinite(x0) || !std::isfinite(x1) || !std::isfinite(y0) ||
                    !std::isfinite(y1)) {
                    if (!space) ++out.unpositioned;
                    continue;
                }
                if (space) ch = ' ';
                Glyph g;
                g.ch = ch;
                g.x0 = static_cast<float>(std::min(x0, x1));
                g.x1 = static_cast<float>(std::max(x0, x1));
                // Flips y as HarvestDev::record does: on a page 800 high, a box from 90 to 102
                // becomes 698 to 710. Taking min and max first keeps y0 at or below y1 whichever
                // corner poppler names first.
                g.y0 = static_cast<float>(geo.height - std::max(y0, y1));
                g.y1 = static_cast<float>(geo.height - std::min(y0, y1));
                g.size = static_cast<float>(std::fabs(size));
                // Negated so that a NaN size is caught too. The box height stands in, held to at
                // least 0.001, so a harvested glyph has a size above 0.
                if (!(g.size > 0) || !std::isfinite(g.size)) g.size = std::max(g.y1 - g.y0, 1e-3f);
                g.rot = rot;
                out.glyphs.push_back(g);
                // Counts the glyphs really kept; the device's own limit is four times as high
                // because it also counts what is dropped here.
                if (out.glyphs.size() > kMaxPageGlyphs)
                    return tl::unexpected(PageError{PageFailure::TooMuchText, ""});
            }
        }
        // Line-end hyphens are judged once the text is in reading order.
        return out;
    }

    tl::expected<Rendering, PageError> render_page(int index, uint32_t width_px, bool as_displayed,
                                                   const AbortCheck& abort) override {
        return render(index, width_px, as_displayed, nullptr, abort);
    }

    // Splash draws the rectangle alone: what lies outside it is clipped away, and an image
    // wholly outside is never decoded.
    tl::expected<Rendering, PageError> render_rect(int index, uint32_t width_px,
                                                   const PixelRect& rect,
                                                   const AbortCheck& abort) override {
        // Poppler takes these values as int, so anything above INT32_MAX would turn negative. The
        // rectangle is in pixels of the whole unturned page drawn width_px wide.
        if (rect.width == 0 || rect.height == 0 || rect.x > INT32_MAX || rect.y > INT32_MAX ||
            rect.width > INT32_MAX || rect.height > INT32_MAX)
            return tl::unexpected(PageError{PageFailure::Unreadable, "the page gave no picture"});
        return render(index, width_px, false, &rect, abort);
    }

  private:
    // Shared by both kinds of rendering: a null `rect` means the whole page. The resolution always
    // follows from the width of the whole page, so a rectangle has the same scale as the page it
    // is cut from.
    tl::expected<Rendering, PageError> render(int index, uint32_t width_px, bool as_displayed,
                                              const PixelRect* rect, const AbortCheck& abort) {
        Geometry geo;
        if (!geometry(index, geo))
            return tl::unexpected(PageError{PageFailure::Unreadable, "the page cannot be read"});
        SplashColor white = {255, 255, 255, 255};
        AbortState st{&abort};
        RenderDev dev(st, white);
        // Splash sets up its fonts for the document here, so this has to come before the page is
        // displayed.
        dev.startDoc(doc_.get());
        const bool sideways = as_displayed && geo.quarter_turns % 2 == 1;
        // A page 600 x 800 points drawn 1200 pixels wide needs 144 dpi. If it is shown with a
        // quarter turn, its 800 side lies across and 108 dpi is enough. The floor of 1 avoids a
        // division by zero.
        const double dpi = 72.0 * width_px / std::max(sideways ? geo.height : geo.width, 1.0);
        // Cleared so that the error below cannot quote a complaint about an earlier page.
        last_complaint.clear();
        if (rect)
            doc_->displayPageSlice(&dev, index + 1, dpi, dpi, undo(geo), false, true, false,
                                   static_cast<int>(rect->x), static_cast<int>(rect->y),
                                   static_cast<int>(rect->width), static_cast<int>(rect->height),
                                   abort_cb, &st);
        else
            doc_->displayPage(&dev, index + 1, dpi, dpi, as_displayed ? 0 : undo(geo), false, true,
                              false, abort_cb, &st);
        // A stopped drawing leaves a half-painted bitmap, which must not be returned as the page.
        if (st.aborted) return tl::unexpected(PageError{PageFailure::Aborted, ""});
        SplashBitmap* bitmap = dev.getBitmap();
        if (!bitmap || bitmap->getWidth() <= 0 || bitmap->getHeight() <= 0 || !bitmap->getDataPtr())
            return tl::unexpected(
                PageError{PageFailure::Unreadable,
                          last_complaint.empty() ? "the page gave no picture" : last_complaint});
        Rendering out;
        // Tells the caller where the piece sits in the whole page.
        if (rect) {
            out.x = rect->x;
            out.y = rect->y;
        }
        out.width = static_cast<uint32_t>(bitmap->getWidth());
        out.height = static_cast<uint32_t>(bitmap->getHeight());
        out.stride = std::size_t{out.width} * 4;
        out.rgba.resize(out.stride * out.height);
        const SplashColorConstPtr data = bitmap->getDataPtr();
        // The source row includes padding and the output row does not, so each side steps by its
        // own stride.
        const std::size_t row = static_cast<std::size_t>(bitmap->getRowSize());
        for (uint32_t y = 0; y < out.height; ++y) {
            const unsigned char* src = data + y * row;
            uint8_t* dst = out.rgba.data() + y * out.stride;
            for (uint32_t x = 0; x < out.width; ++x) {
                dst[x * 4] = src[x * 3];
                dst[x * 4 + 1] = src[x * 3 + 1];
                dst[x * 4 + 2] = src[x * 3 + 2];
                // The page was painted on opaque white paper, so every pixel is fully opaque.
                dst[x * 4 + 3] = 255;
            }
        }
        return out;
    }

    // The turn that, added to the page's own, draws the page unturned.
    static int undo(const Geometry& geo) { return (4 - geo.quarter_turns) % 4 * 90; }

    // Fills `geo` and returns false for an index outside the document, a page poppler cannot give
    // or a size that is not finite. Callers must not use `geo` after false.
    bool geometry(int index, Geometry& geo) {
        if (index < 0 || index >= doc_->getNumPages()) return false;
        Page* page = doc_->getPage(index + 1);
        if (!page) return false;
        // C++ keeps the sign of a remainder, so 360 is added before the second one: -90 becomes
        // 270 and gives 3 quarter turns, 450 becomes 90 and gives 1.
        const int rotate = ((page->getRotate() % 360) + 360) % 360;
        geo.quarter_turns = rotate / 90;
        // The crop box, matching the display calls, which are told not to use the media box.
        geo.width = page->getCropWidth();
        geo.height = page->getCropHeight();
        if (!std::isfinite(geo.width) || !std::isfinite(geo.height)) return false;
        return true;
    }

    // Declared first so the document that reads the file goes before it.
    std::unique_ptr<GooFile> file_;
    std::unique_ptr<PDFDoc> doc_;
};

// Poppler's own message is preferred because it is more exact than the code. It belongs to this
// file just because open clears it before parsing.
std::string reason_of(int code) {
    if (!last_complaint.empty()) return last_complaint;
    switch (code) {
        case errOpenFile:
            return "the file could not be opened";
        case errBadCatalog:
            return "its page catalog cannot be read";
        case errDamaged:
            return "the file is damaged";
        default:
            return "poppler error " + std::to_string(code);
    }
}

class PopplerEngine : public Engine {
  public:
    Result<std::unique_ptr<Document>> open(const SourceFile& source) override {
        init_once();
        // Poppler's file closes what it is given; it reads by offset, never by the position.
        const int fd = ::fcntl(source.fd, F_DUPFD_CLOEXEC, 0);
        // The duplicate leaves the caller's descriptor open and in the caller's hands whatever
        // happens here.
        if (fd < 0) return fail(Error::from_errno(errno, std::strerror(errno)));
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            // Saved because close may change errno.
            const int saved = errno;
            ::close(fd);
            return fail(Error::from_errno(saved, std::strerror(saved)));
        }
        // Reading by offset needs a regular file; a pipe, for instance, has no offsets. A
        // directory gets the system's own message.
        if (!S_ISREG(st.st_mode)) {
            ::close(fd);
            if (S_ISDIR(st.st_mode)) return fail(Error::from_errno(EISDIR, std::strerror(EISDIR)));
            return fail(ErrorKind::NotRegularFile, "Not a regular file.");
        }
        // The descriptor goes to poppler's file, which closes it with the document.
        std::unique_ptr<GooFile> file = GooFile::open(fd);
        // Without a poppler file nobody else owns the descriptor, so it is closed here.
        if (!file) {
            ::close(fd);
            return fail(Error::from_errno(EIO, std::strerror(EIO)));
        }
        last_complaint.clear();
        // PDFDoc takes over the stream, but the stream merely borrows the GooFile. `file` is
        // therefore declared before `doc`, and on an early return the document goes first.
        auto* stream = new FileStream(file.get(), 0, false, file->size(), Object(objNull));
        auto doc = std::make_unique<PDFDoc>(stream);
        if (!doc->isOk()) {
            const int code = doc->getErrorCode();
            // No password is passed, so a file that needs one fails with this code and gets its
            // own message instead of being called unreadable.
            if (code == errEncrypted) return fail(std::string(kPasswordProtected));
            return fail(std::string(kUnreadablePrefix) + reason_of(code));
        }
        return std::unique_ptr<Document>(
            std::make_unique<PopplerDocument>(std::move(file), std::move(doc)));
    }
};

}  // namespace

// One engine for the whole process, made at the first call; C++ makes that first construction
// thread-safe.
Engine& poppler() {
    static PopplerEngine engine;
    return engine;
}

// Waits for the engine in steps of 20 ms, so a cancel is noticed soon even while another thread is
// working on a long page.
Result<EngineLock> EngineLock::acquire(const std::atomic<bool>& cancel) {
    using namespace std::chrono_literals;
    while (!engine_mutex.try_lock_for(20ms)) {
        if (cancel.load(std::memory_order_relaxed))
            return fail(ErrorKind::Cancelled, std::string(kCancelledMessage));
    }
    // The flag may have been set while the mutex was being taken. No EngineLock holds it yet at
    // this point, so it has to be unlocked by hand.
    if (cancel.load(std::memory_order_relaxed)) {
        engine_mutex.unlock();
        return fail(ErrorKind::Cancelled, std::string(kCancelledMessage));
    }
    EngineLock lock;
    lock.held_ = true;
    return lock;
}

// The source gives up its claim, so the mutex is unlocked once however often the lock is moved on
// its way to the caller.
EngineLock::EngineLock(EngineLock&& other) noexcept : held_(other.held_) { other.held_ = false; }

// A standard mutex must be unlocked by the thread that locked it, so the lock has to end on the
// thread that acquired it.
EngineLock::~EngineLock() {
    if (held_) engine_mutex.unlock();
}

}  // namespace tavvel_lib::convert::pdf_engine
