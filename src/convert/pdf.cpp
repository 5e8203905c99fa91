/*
 * Turns a PDF into Markdown with pictures in two passes over its pages. The first pass of
 * harvest_document takes each page's glyphs and picture regions; a plan made from all pages
 * together then tells scans, pictures and decoration apart, and the second pass renders, crops and
 * encodes what was planned. Vectors indexed by page tie the passes together, and a Budget limits
 * the second one. convert_with holds the engine lock around the harvest, then merges text and
 * pictures and words the warnings from the harvest's counters.
 */
#include "convert/pdf.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "convert/pdf_images.hpp"
#include "convert/png.hpp"
#include "text/trim.hpp"
#include "util/log.hpp"

namespace tavvel_lib::convert::pdf {

namespace {

using Clock = std::chrono::steady_clock;
using pdf_engine::PageFailure;

// The page is scaled so that its longer side has this many pixels, unless the limit in pixels per
// point below gives a smaller scale.
constexpr double kLongSidePixels = 1568.0;
constexpr double kMostPixelsPerPoint = 2.0;

// An empty region means the whole page, as for a scan. The anchor is a height in page points
// measured from the bottom: the top edge of a region, or the page height for a scan.
struct PlannedPicture {
    std::optional<pdf_images::Region> region;
    std::string alt;
    float anchor = 0;
};

// What the pictures of one document have used so far. The clock starts when the object is made,
// and it is a steady one, so a change of the system time does not alter the limit.
struct Budget {
    Clock::time_point start = Clock::now();
    uint64_t count = 0;
    uint64_t bytes = 0;
    bool out_of_time() const {
        return Clock::now() - start > std::chrono::seconds(kPictureSeconds);
    }
    // Asked before a picture is added, so the last one accepted may carry the bytes past their
    // limit.
    bool reached() const {
        return count >= kMaxPictures || bytes >= kMaxPictureBytes || out_of_time();
    }
};

std::string plural(uint64_t n, std::string_view one, std::string_view many) {
    return std::string(n == 1 ? one : many);
}

std::string joined(const std::vector<uint32_t>& numbers) {
    std::string out;
    for (uint32_t n : numbers) {
        if (!out.empty()) out += ", ";
        out += std::to_string(n);
    }
    return out;
}

// Keeps the Cancelled kind, so that a caller can tell a cancelled import from a failed one.
Error cancelled() { return Error(ErrorKind::Cancelled, std::string(kCancelledMessage)); }

}  // namespace

// Keeps at most two newlines in a row, which is one blank line: four newlines between two words
// become two. Any other character, a space included, starts the count again.
std::string collapse_blank_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    int run = 0;
    for (char c : text) {
        if (c == '\n') {
            if (++run > 2) continue;
        } else {
            run = 0;
        }
        out += c;
    }
    return out;
}

Result<HarvestedDocument> harvest_document(pdf_engine::Document& doc,
                                           const std::filesystem::path& path,
                                           const CancelFlag& cancel,
                                           std::vector<std::string>& warnings,
                                           assets::AssetCollector& collector) {
    const int count = doc.page_count();
    if (count > kMaxPages)
        return fail("The PDF has " + std::to_string(count) + " pages; at most " +
                    std::to_string(kMaxPages) + " can be imported");
    // A relaxed load is enough, as the flag is read alone and no other data depends on its order.
    const pdf_engine::AbortCheck stop_on_cancel = [&] {
        return cancel.load(std::memory_order_relaxed);
    };

    HarvestedDocument out;
    // These vectors and out.pages get one entry per page, in page order, whether or not the page
    // could be read; the second pass indexes them all with the same i.
    std::vector<pdf_images::PageMeta> metas;
    std::vector<bool> rotated;
    std::vector<int> quarter_turns;
    std::vector<uint32_t> unreadable;
    uint64_t unpositioned = 0;
    for (int i = 0; i < count; ++i) {
        const uint32_t n = static_cast<uint32_t>(i) + 1;
        TRY(check_cancel(cancel));
        pdf_extract::PageContent content;
        pdf_images::PageMeta meta;
        bool turned = false;
        int turns = 0;
        auto page = doc.harvest_page(i, stop_on_cancel);
        if (!page) {
            // Too much text on one page ends the import, while the other failures below cost just
            // that page's content.
            if (page.error().failure == PageFailure::TooMuchText)
                return fail("Page " + std::to_string(n) +
                            " holds too much text to import (more than " +
                            std::to_string(pdf_engine::kMaxPageGlyphs) + " characters)");
            // A cancel also makes the harvest of a page fail, so it is ruled out before the page
            // is listed as unreadable.
            if (cancel.load(std::memory_order_relaxed)) return fail(cancelled());
            log::warn("PDF extraction: failed to read text of page {} in {}: {}", n, path.string(),
                      page.error().reason);
            unreadable.push_back(n);
        } else {
            unpositioned += page->unpositioned;
            meta.regions = std::move(page->regions);
            meta.width = page->width;
            meta.height = page->height;
            // Counted before the glyphs are moved into the content below. Spaces are left out, so
            // a page of blanks counts as having no text.
            for (const auto& g : page->glyphs)
                if (g.ch != ' ') ++meta.text_chars;
            // Only one to three quarter turns count as rotated; any other value is treated as
            // upright.
            turned = page->quarter_turns >= 1 && page->quarter_turns <= 3;
            turns = page->quarter_turns;
            content.glyphs = std::move(page->glyphs);
        }
        metas.push_back(std::move(meta));
        rotated.push_back(turned);
        quarter_turns.push_back(turns);
        out.pages.push_back(std::move(content));
    }
    if (unpositioned > 0) {
        log::warn("PDF extraction: skipped {} character(s) with unreadable bounds in {}",
                  unpositioned, path.string());
        warnings.push_back(std::to_string(unpositioned) +
                           " character(s) could not be positioned and were omitted");
    }
    if (!unreadable.empty())
        warnings.push_back("Text could not be read from page(s): " + joined(unreadable));

    // Planning waits for the metadata of all pages, since it is given the whole list at once.
    pdf_images::Plan plan = pdf_images::plan(metas);
    out.decorative = plan.decorative;

    // Made after the text pass, so that reading text uses none of the time allowed for pictures.
    Budget budget;
    // Just the cancel flag and the clock can change while a page is being rendered; the count and
    // the bytes are tested between pictures.
    const pdf_engine::AbortCheck stop_render = [&] {
        return cancel.load(std::memory_order_relaxed) || budget.out_of_time();
    };
    for (int i = 0; i < count; ++i) {
        const uint32_t n = static_cast<uint32_t>(i) + 1;
        TRY(check_cancel(cancel));
        const pdf_images::PageMeta& meta = metas[i];
        std::vector<PlannedPicture> planned;
        if (plan.pages[i].scan()) {
            out.scanned_pages.push_back(n);
            planned.push_back({std::nullopt, "Scanned page " + std::to_string(n), meta.height});
        } else {
            for (const auto& r :
                 std::get<pdf_images::PagePlan::Pictures>(plan.pages[i].value).regions)
                planned.push_back({r, "", r.y1});
        }
        auto& pictures = out.pages[i].pictures;
        if (planned.empty()) continue;
        // An image too large to decode is never drawn: its picture, or its scanned page,
        // is left out before the page is rendered.
        const auto too_large = [&](const pdf_images::Region& r) {
            if (!pdf_engine::image_too_large(r.image_width, r.image_height)) return false;
            // Widened to 64 bits before multiplying, because the product of two 32-bit sides can
            // overflow. Only images over the limit take part in finding the largest, which the
            // warning later quotes.
            const uint64_t px = uint64_t{r.image_width} * r.image_height;
            if (px > uint64_t{out.largest_width} * out.largest_height) {
                out.largest_width = r.image_width;
                out.largest_height = r.image_height;
            }
            return true;
        };
        if (plan.pages[i].scan()) {
            bool huge = false;
            // The call stands left of the "||", so every region is measured and the largest size
            // is right even after one was found too large.
            for (const auto& r : meta.regions) huge = too_large(r) || huge;
            if (huge) {
                pictures.push_back({"<!-- [image omitted: too large] -->", planned[0].anchor});
                ++out.too_large;
                continue;
            }
        } else {
            // Regions that are too large leave a marker at their anchor, and the rest go on to be
            // rendered.
            std::vector<PlannedPicture> kept;
            for (auto& p : planned) {
                if (p.region && too_large(*p.region)) {
                    pictures.push_back({"<!-- [image omitted: too large] -->", p.anchor});
                    ++out.too_large;
                } else {
                    kept.push_back(std::move(p));
                }
            }
            planned = std::move(kept);
            if (planned.empty()) continue;
        }
        // Regions on a turned page are replaced by markers, while a turned scan goes on, since it
        // needs no cropping.
        if (rotated[i] && !plan.pages[i].scan()) {
            for (const auto& p : planned)
                pictures.push_back({"<!-- [image omitted: rotated page] -->", p.anchor});
            out.rotated += planned.size();
            continue;
        }
        std::optional<pdf_engine::Rendering> shot;
        // A turned scan is captured as the page is shown; cropped pages are never turned.
        const bool as_displayed = rotated[i];
        // One or three quarter turns swap the sides and a half turn does not: a page of 600 x 800
        // points turned once is shown 800 wide and 600 high.
        const bool sideways = as_displayed && quarter_turns[i] % 2 == 1;
        const double w_pt = sideways ? meta.height : meta.width;
        const double h_pt = sideways ? meta.width : meta.height;
        // A page of 595 x 842 points gets 1568 / 842, about 1.86, and becomes 1108 x 1568 pixels;
        // one of 300 x 400 would get 3.92 and is held to 2. The 1.0 avoids dividing by zero on an
        // empty page.
        const double scale =
            std::min(kLongSidePixels / std::max({w_pt, h_pt, 1.0}), kMostPixelsPerPoint);
        const uint32_t target = static_cast<uint32_t>(std::max(1.0, std::round(w_pt * scale)));
        // Worked out again from the rounded width, so that the regions are placed at the scale the
        // page is really rendered at.
        const double s = target / std::max(w_pt, 1.0);
        const uint32_t page_h =
            static_cast<uint32_t>(std::max(1.0, std::round(std::max(h_pt, 0.0) * s)));
        // Each region's pixels; one of a pixel or less in either direction is dropped
        // before anything is drawn. Only the rectangle round the rest is rendered.
        std::vector<pdf_engine::PixelRect> rects(planned.size());
        std::optional<pdf_engine::PixelRect> around;
        bool whole_page = false;
        for (std::size_t k = 0; k < planned.size(); ++k) {
            if (!planned[k].region) {
                whole_page = true;
                continue;
            }
            const auto& r = *planned[k].region;
            // Edges are rounded outwards and clipped to the page. Page heights grow upwards and
            // pixel rows downwards, so y1 gives the top row. At 2 pixels a point on a page 784
            // high, x 10 to 60 and y 700 to 760 become columns 20 to 120 and rows 48 to 168.
            const double px0 = std::max(0.0, std::floor(s * r.x0));
            const double px1 = std::min<double>(target, std::ceil(s * r.x1));
            const double py0 = std::max(0.0, std::floor(s * (h_pt - r.y1)));
            const double py1 = std::min<double>(page_h, std::ceil(s * (h_pt - r.y0)));
            if (!(px1 > px0 + 1) || !(py1 > py0 + 1)) continue;
            auto& rect = rects[k];
            rect = {static_cast<uint32_t>(px0), static_cast<uint32_t>(py0),
                    static_cast<uint32_t>(px1 - px0), static_cast<uint32_t>(py1 - py0)};
            if (!around) {
                around = rect;
            } else {
                // The far edges are taken before x and y move, since they depend on the old
                // origin. Columns 20 to 120 joined with 200 to 250 give x 20 and width 230.
                const uint32_t x1 = std::max(around->x + around->width, rect.x + rect.width);
                const uint32_t y1 = std::max(around->y + around->height, rect.y + rect.height);
                around->x = std::min(around->x, rect.x);
                around->y = std::min(around->y, rect.y);
                around->width = x1 - around->x;
                around->height = y1 - around->y;
            }
        }
        // Every region was dropped, so there is nothing to render.
        if (!whole_page && !around) continue;
        // Once the budget is used up the page is not rendered; shot stays empty and the loop below
        // writes the limit markers.
        if (!budget.reached()) {
            auto r = whole_page ? doc.render_page(i, target, as_displayed, stop_render)
                                : doc.render_rect(i, target, *around, stop_render);
            if (r) {
                // On failure the cancel flag is tested first, because a cancel and the clock stop
                // a rendering through the same check. An abort without a cancel is the clock's
                // doing and is not counted as a failed rendering.
                shot = std::move(*r);
            } else if (cancel.load(std::memory_order_relaxed)) {
                return fail(cancelled());
            } else if (r.error().failure != PageFailure::Aborted) {
                log::warn("PDF pictures: rendering page {} of {} failed: {}", n, path.string(),
                          r.error().reason);
                for (const auto& p : planned)
                    pictures.push_back({"<!-- [image omitted] -->", p.anchor});
                out.render_failed += planned.size();
                continue;
            }
            // Stopped by the budget's clock: the pictures below count as over the limit.
        }
        for (std::size_t k = 0; k < planned.size(); ++k) {
            const auto& p = planned[k];
            if (p.region && rects[k].width == 0) continue;
            // Asked again for each picture, as the ones before it on the same page may have used
            // up the budget.
            if (budget.reached() || !shot) {
                pictures.push_back({"<!-- [image omitted: limit reached] -->", p.anchor});
                ++out.over_limit;
                continue;
            }
            const uint32_t w = std::max<uint32_t>(shot->width, 1);
            const uint32_t h = std::max<uint32_t>(shot->height, 1);
            std::optional<pdf_images::Crop> pixels;
            if (p.region) {
                const auto& rect = rects[k];
                // The offsets below are unsigned, so a region starting before the rendered
                // rectangle would wrap to a huge value.
                if (rect.x < shot->x || rect.y < shot->y) continue;
                // The engine's rendering may end a row or column short of the reckoning.
                const uint32_t x0 = rect.x - shot->x, y0 = rect.y - shot->y;
                const uint32_t x1 = std::min(x0 + rect.width, shot->width);
                const uint32_t y1 = std::min(y0 + rect.height, shot->height);
                if (!(x1 > x0 + 1) || !(y1 > y0 + 1)) continue;
                pixels = pdf_images::crop_rgba(shot->rgba.data(), shot->rgba.size(), shot->stride,
                                               x0, y0, x1, y1);
                if (!pixels) continue;
            } else if (shot->stride == std::size_t{w} * 4) {
                pixels = pdf_images::Crop{shot->rgba, w, h};
            } else {
                pixels = pdf_images::crop_rgba(shot->rgba.data(), shot->rgba.size(), shot->stride,
                                               0, 0, w, h);
                if (!pixels) continue;
            }
            auto encoded = png::encode_png(pixels->rgba, pixels->width, pixels->height);
            if (!encoded) {
                log::warn("PDF pictures: PNG encoding failed on page {}: {}", n,
                          encoded.error().message());
                continue;
            }
            // Counted whatever the collector answers, since the work of rendering and encoding is
            // done. The size has to be read before the bytes are moved away.
            ++budget.count;
            budget.bytes += encoded->size();
            const auto outcome = collector.add(std::move(*encoded), std::nullopt);
            // A picture the collector did not store is represented by the marker text it returned.
            std::string md = outcome.stored()
                                 ? assets::image_markdown(p.alt, outcome.stored()->name)
                                 : outcome.marker();
            pictures.push_back({std::move(md), p.anchor});
        }
    }
    if (budget.count > 0) {
        const auto elapsed = std::chrono::duration<double>(Clock::now() - budget.start).count();
        log::info("PDF pictures: {} captured ({} kB) from {} in {:.2f}s", budget.count,
                  budget.bytes / 1024, path.string(), elapsed);
    }
    return out;
}

// Takes the engine as a parameter and leaves its choice to the caller.
Result<ConvertedDocument> convert_with(pdf_engine::Engine& engine, const SourceFile& source,
                                       const std::string& title, const std::string& source_path,
                                       const CancelFlag& cancel) {
    const std::filesystem::path& path = source.path;
    std::vector<std::string> warnings;
    assets::AssetCollector collector;
    HarvestedDocument harvested;
    {
        // The document is declared after the lock and so is closed before the lock is released.
        // The block ends here so that the Markdown is put together without holding the engine.
        auto lock = TRY(pdf_engine::EngineLock::acquire(cancel));
        auto doc = TRY(engine.open(source));
        harvested = TRY(harvest_document(*doc, path, cancel, warnings, collector));
    }
    const std::string text =
        collapse_blank_lines(pdf_extract::pages_to_markdown_with_images(harvested.pages));
    ConvertedDocument out;
    out.title = title;
    // The trimmed text is copied into the result, because text ends with this function.
    out.markdown = std::string(text::trim_space(text));
    out.source_format = "pdf";
    out.source_path = source_path;

    const auto& scanned = harvested.scanned_pages;
    if (!scanned.empty()) {
        const uint64_t n = scanned.size();
        warnings.push_back(std::to_string(n) + " " + plural(n, "page is a", "pages are") +
                           " scanned " + plural(n, "image", "images") + " (" +
                           plural(n, "page", "pages") + " " + joined(scanned) + "); the text on " +
                           plural(n, "it", "them") + " was not recognized");
    } else if (out.markdown.size() < 50) {
        warnings.push_back(
            "Very little text was extracted: this PDF may be scanned or image-based");
    }
    if (const uint64_t n = harvested.decorative; n > 0)
        warnings.push_back(std::to_string(n) + " repeated or decorative " +
                           plural(n, "image", "images") + " (logos, backgrounds, rules) " +
                           plural(n, "was", "were") + " left out");
    if (const uint64_t n = harvested.over_limit; n > 0)
        warnings.push_back(
            "The limit for pictures in one document (64 pictures, 100 MB or 20 s of rendering) "
            "was reached; " +
            std::to_string(n) + " more " + plural(n, "was", "were") + " left out");
    if (const uint64_t n = harvested.render_failed; n > 0)
        warnings.push_back(std::to_string(n) + " " + plural(n, "picture", "pictures") +
                           " could not be rendered and " + plural(n, "was", "were") + " left out");
    if (const uint64_t n = harvested.too_large; n > 0)
        warnings.push_back(std::to_string(n) + " " + plural(n, "picture", "pictures") + " " +
                           plural(n, "was", "were") + " left out for declaring more than " +
                           std::to_string(pdf_engine::kMaxImagePixels / 1000000) +
                           " million pixels (the largest " +
                           std::to_string(harvested.largest_width) + " x " +
                           std::to_string(harvested.largest_height) + ")");
    if (const uint64_t n = harvested.rotated; n > 0)
        warnings.push_back(std::to_string(n) + " " + plural(n, "picture", "pictures") +
                           " on rotated " + plural(n, "page", "pages") + " " +
                           plural(n, "was", "were") +
                           " left out (rotated pages are not supported yet)");
    // The collector's warnings come last, after those about the pages and the rendering.
    for (auto& w : collector.warnings()) warnings.push_back(std::move(w));
    out.warnings = std::move(warnings);
    out.assets = std::move(collector.assets);
    return out;
}

Result<ConvertedDocument> convert(const SourceFile& source, const std::string& title,
                                  const std::string& source_path, const CancelFlag& cancel) {
    return convert_with(pdf_engine::poppler(), source, title, source_path, cancel);
}

}  // namespace tavvel_lib::convert::pdf
