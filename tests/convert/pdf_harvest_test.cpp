// The PDF harvest and its finishing on a scripted engine: the page limits, cancellation at
// a page boundary and while waiting for the engine's lock, failed pages and renderings, and
// the warnings that follow from them.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "convert/pdf.hpp"

namespace {

namespace convert = tavvel_lib::convert;
using tavvel_lib::Result;
namespace engine = tavvel_lib::convert::pdf_engine;
using convert::pdf_extract::Glyph;
using convert::pdf_images::Region;

// What the scripted engine answers for one page. The two outcomes are independent: a page can give
// its text and still fail to render. A page whose harvest is an error must carry a render_error
// too if it may be rendered, since render_page takes the page size from the harvest.
struct ScriptedPage {
    tl::expected<engine::PageHarvest, engine::PageError> harvest;
    std::optional<engine::PageError> render_error;
};

class ScriptedDocument : public engine::Document {
  public:
    // `harvested` is held by reference, so the vector passed in must outlive the document. This
    // lets a test read the record after the conversion has dropped the document.
    ScriptedDocument(std::vector<ScriptedPage> pages, int count,
                     std::function<void(int)> on_harvest, std::vector<int>& harvested)
        : harvested(harvested),
          pages_(std::move(pages)),
          count_(count),
          on_harvest_(std::move(on_harvest)) {}
    int page_count() const override { return count_; }
    tl::expected<engine::PageHarvest, engine::PageError> harvest_page(
        int index, const engine::AbortCheck&) override {
        // Recorded before the hook runs and before the outcome is known, so failed pages and the
        // page that triggers a cancel are listed too.
        harvested.push_back(index);
        if (on_harvest_) on_harvest_(index);
        // at() throws for an index beyond the scripted pages, so a told count larger than the
        // script only works if the conversion stops before harvesting.
        return pages_.at(index).harvest;
    }
    tl::expected<engine::Rendering, engine::PageError> render_page(
        int index, uint32_t width_px, bool, const engine::AbortCheck&) override {
        if (pages_.at(index).render_error) return tl::unexpected(*pages_.at(index).render_error);
        // A white page, as tall as the page is in proportion.
        const auto& h = *pages_.at(index).harvest;
        engine::Rendering r;
        r.width = width_px;
        // The fraction is cut off: a page of 100000 x 10000 points at a width of 1568 pixels gives
        // 156.8, so 156 rows.
        r.height = static_cast<uint32_t>(width_px * h.height / h.width);
        // Four bytes a pixel with no row padding; widening to size_t first keeps the product from
        // wrapping in 32 bits.
        r.stride = std::size_t{r.width} * 4;
        r.rgba.assign(r.stride * r.height, 255);
        return r;
    }
    std::vector<int>& harvested;

  private:
    std::vector<ScriptedPage> pages_;
    int count_;
    std::function<void(int)> on_harvest_;
};

class ScriptedEngine : public engine::Engine {
  public:
    std::vector<ScriptedPage> pages;
    int count = -1;  // the page count told, when not the pages scripted
    std::function<void(int)> on_harvest;
    int opened = 0;
    std::vector<int> harvested;  // page indexes, over every document opened
    Result<std::unique_ptr<engine::Document>> open(const convert::SourceFile&) override {
        ++opened;
        // Each document gets its own copy of the pages and the hook, so one engine can be opened
        // repeatedly, while the record of harvested pages is shared.
        return std::unique_ptr<engine::Document>(std::make_unique<ScriptedDocument>(
            pages, count < 0 ? static_cast<int>(pages.size()) : count, on_harvest, harvested));
    }
};

// A page of 200 x 100 points with one line of `text` and the given image regions.
ScriptedPage text_page(std::string_view text, std::vector<Region> regions = {}, float width = 200,
                       float height = 100) {
    engine::PageHarvest h;
    h.width = width;
    h.height = height;
    float x = 10;
    for (char c : text) {
        // Each character is 4 points wide on a line between y = 80 and 90. Text should be ASCII,
        // because a negative char would turn into a huge code here.
        h.glyphs.push_back(Glyph{static_cast<uint32_t>(c), x, x + 4, 80, 90, 8, false});
        x += 4;
    }
    h.regions = std::move(regions);
    return ScriptedPage{h, std::nullopt};
}

Result<convert::ConvertedDocument> run(ScriptedEngine& e, convert::CancelFlag& cancel) {
    return convert::pdf::convert_with(e, convert::SourceFile{"scripted.pdf", -1}, "scripted",
                                      "scripted.pdf", cancel);
}

// Sixty characters lie above the fifty-byte threshold, so the warning about very little text stays
// out of tests that check something else.
const std::string kEnough(60, 'x');

TEST(PdfHarvest, NamedLimits) {
    convert::CancelFlag cancel{false};
    ScriptedEngine many;
    // No pages are scripted, so the refusal has to come from the told count alone; harvesting even
    // page 0 would throw.
    many.count = 5001;
    auto r = run(many, cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "The PDF has 5001 pages; at most 5000 can be imported");

    ScriptedEngine crowded;
    crowded.pages = {text_page(kEnough), text_page(kEnough), text_page(kEnough)};
    // Index 1 is reported as page 2. The engine supplies only the kind of failure, and the wording
    // with its limit comes from the conversion.
    crowded.pages[1].harvest =
        tl::unexpected(engine::PageError{engine::PageFailure::TooMuchText, ""});
    r = run(crowded, cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Page 2 holds too much text to import (more than 200000 characters)");

    ScriptedEngine at_limit;
    at_limit.pages = {text_page(kEnough)};
    at_limit.count = 5000;
    // resize keeps the first page and adds 4999 short ones, so the script really covers all 5000
    // pages.
    at_limit.pages.resize(5000, text_page("y"));
    EXPECT_TRUE(run(at_limit, cancel));
}

TEST(PdfHarvest, CancelStopsAtTheNextPage) {
    convert::CancelFlag cancel{false};
    ScriptedEngine e;
    e.pages = {text_page(kEnough), text_page(kEnough), text_page(kEnough)};
    e.on_harvest = [&](int index) {
        // Set while page 0 is being harvested: that page is still recorded, and page 1 must never
        // be asked for.
        if (index == 0) cancel.store(true);
    };
    auto r = run(e, cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Conversion cancelled");
    EXPECT_EQ(e.harvested, std::vector<int>{0});

    // Already set: nothing is opened.
    ScriptedEngine untouched;
    untouched.pages = {text_page(kEnough)};
    r = run(untouched, cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Conversion cancelled");
    EXPECT_EQ(untouched.opened, 0);
}

TEST(PdfHarvest, WaitingForTheLockGivesUpOnCancel) {
    ScriptedEngine e;
    e.pages = {text_page(kEnough)};
    // The holder has its own flag, so cancelling the waiting conversion does not touch the lock
    // held here.
    convert::CancelFlag holder_flag{false};
    auto held = engine::EngineLock::acquire(holder_flag);
    ASSERT_TRUE(held);
    convert::CancelFlag cancel{false};
    auto waiting = std::async(std::launch::async, [&] { return run(e, cancel); });
    // This may happen before or after the task reaches the lock; both orders must end in the same
    // error with nothing opened.
    cancel.store(true);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto r = waiting.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Conversion cancelled");
    EXPECT_EQ(e.opened, 0);
    // Released, the next conversion runs.
    { auto gone = std::move(*held); }
    convert::CancelFlag fresh{false};
    // The lock was moved into a scope that has ended. Were it still in `held`, this call would
    // wait on its own thread for a flag nobody sets.
    EXPECT_TRUE(run(e, fresh));
}

TEST(PdfHarvest, LostPagesAndPictures) {
    convert::CancelFlag cancel{false};
    ScriptedEngine e;
    // Page 1: a picture whose page cannot be rendered. Page 2: its text cannot be read.
    // Page 3, drawn at 0.01568 pixels a point: a region of 12 points maps to one pixel and
    // is dropped without a trace; a wide one above the text is kept.
    e.pages = {text_page(kEnough, {{20, 80, 10, 60}}), text_page(""),
               text_page(kEnough, {{1000, 1012, 10, 5000}, {100, 50000, 10, 5000}}, 100000, 10000)};
    // Only the picture is lost: the page's text stays, and a placeholder marks the gap in the
    // markdown.
    e.pages[0].render_error = engine::PageError{engine::PageFailure::Unreadable, "broken"};
    e.pages[1].harvest = tl::unexpected(engine::PageError{engine::PageFailure::Unreadable, "no"});
    auto r = run(e, cancel);
    ASSERT_TRUE(r) << r.error().message();
    // Of three regions one survives. The narrow one on page 3 has its edges at 1000 and 1012
    // points, which is 15.68 and 15.87 pixels, both inside the same pixel.
    ASSERT_EQ(r->assets.size(), 1u);
    // Position on the page decides the order, with y growing upwards. On page 1 the region ends at
    // 60, below the text at 80, so the placeholder follows it; on page 3 the picture reaches 5000
    // and comes first. Page 2 adds nothing, not even a blank block.
    EXPECT_EQ(r->markdown, kEnough + "\n\n<!-- [image omitted] -->\n\n![](assets/" +
                               r->assets[0].name + ")\n\n" + kEnough);
    EXPECT_EQ(r->warnings,
              (std::vector<std::string>{"Text could not be read from page(s): 2",
                                        "1 picture could not be rendered and was left out"}));
    EXPECT_EQ(r->source_format, "pdf");
    EXPECT_EQ(r->title, "scripted");
}

TEST(PdfHarvest, VeryLittleTextBelowFiftyBytes) {
    // The threshold is strict: 49 bytes warn and 50 do not. A page without any text still converts
    // successfully, to empty markdown.
    const struct {
        std::size_t bytes;
        bool warned;
    } cases[] = {{49, true}, {50, false}, {0, true}};
    for (const auto& c : cases) {
        convert::CancelFlag cancel{false};
        ScriptedEngine e;
        e.pages = {text_page(std::string(c.bytes, 'z'))};
        auto r = run(e, cancel);
        ASSERT_TRUE(r);
        // A single line on a single page gains no separators, so the output size equals the
        // scripted size and the boundary is tested exactly.
        EXPECT_EQ(r->markdown.size(), c.bytes);
        const std::vector<std::string> want =
            c.warned ? std::vector<std::string>{"Very little text was extracted: this PDF may be "
                                                "scanned or image-based"}
                     : std::vector<std::string>{};
        EXPECT_EQ(r->warnings, want) << c.bytes;
    }
}

TEST(PdfHarvest, CollapsesBlankLines) {
    // Three or more newlines in a row shrink to two. Any other character breaks the run: the space
    // in the second case leaves the first newline alone and only the three after it shrink, and
    // each carriage return keeps its newlines apart, so that text is unchanged.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a\n\n\n\nb", "a\n\nb"},
        {"a\n \n\n\nb", "a\n \n\nb"},
        {"a\r\n\r\n\r\nb", "a\r\n\r\n\r\nb"},
        {"\n\n\n", "\n\n"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(convert::pdf::collapse_blank_lines(c.in), c.out);
}

}  // namespace
