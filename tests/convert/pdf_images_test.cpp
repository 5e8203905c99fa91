// Which regions of PDF pages become pictures, and cropping a rendered page.

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "convert/pdf_images.hpp"

namespace {

using namespace tavvel_lib::convert::pdf_images;

// A page of 100 x 100 points with the given characters and regions.
PageMeta meta(uint64_t chars, std::vector<Region> regions) {
    return PageMeta{std::move(regions), chars, 100, 100};
}

// Covering `share` of a 100 x 100 page, from the lower-left corner.
Region cover(float share) { return Region{0, 100, 0, 100 * share}; }

struct Want {
    bool scan = false;
    std::size_t kept = 0;
};

TEST(PdfPicturePlan, EdgeCases) {
    const Region logo{10, 40, 80, 95};
    const struct {
        const char* name;
        std::vector<PageMeta> pages;
        std::vector<Want> want;
        uint64_t decorative;
    } cases[] = {
        {"19 characters and 60 % is a scan", {meta(19, {cover(0.6f)})}, {{true, 0}}, 0},
        {"20 characters keeps the picture", {meta(20, {cover(0.6f)})}, {{false, 1}}, 0},
        {"50 characters and 80 % is a background", {meta(50, {cover(0.8f)})}, {{false, 0}}, 1},
        {"79 % is kept", {meta(50, {cover(0.79f)})}, {{false, 1}}, 0},
        {"11.9 points wide is decorative", {meta(60, {{10, 21.9f, 10, 50}})}, {{false, 0}}, 1},
        {"12 points wide is kept", {meta(60, {{10, 22, 10, 50}})}, {{false, 1}}, 0},
        {"outside the page is ignored", {meta(60, {{150, 190, 10, 50}})}, {{false, 0}}, 0},
        {"a logo on 3 of 3 pages",
         {meta(60, {logo}), meta(60, {logo}), meta(60, {logo})},
         {{false, 0}, {false, 0}, {false, 0}},
         3},
        {"a picture on 2 of 10 pages is kept",
         [&] {
             std::vector<PageMeta> p(10, meta(60, {}));
             p[0].regions = {logo};
             p[5].regions = {logo};
             return p;
         }(),
         {{false, 1}, {}, {}, {}, {}, {false, 1}, {}, {}, {}, {}},
         0},
        {"one place twice on a page is one picture", {meta(60, {logo, logo})}, {{false, 1}}, 0},
        {"a scan test looks only at pages under 20 characters",
         {meta(5, {cover(0.5f), {10, 30, 10, 30}})},
         {{false, 2}},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Plan p = plan(c.pages);
        ASSERT_EQ(p.pages.size(), c.want.size());
        EXPECT_EQ(p.decorative, c.decorative);
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(p.pages[i].scan(), c.want[i].scan) << "page " << i;
            if (!c.want[i].scan)
                EXPECT_EQ(std::get<PagePlan::Pictures>(p.pages[i].value).regions.size(),
                          c.want[i].kept)
                    << "page " << i;
        }
    }
}

TEST(PdfPicturePlan, ClippedAndTopFirst) {
    // Beyond the page it is clipped; equal tops keep their object order.
    const Plan p = plan({meta(60, {{-20, 50, 10, 40}, {60, 90, 30, 130}, {10, 40, 60, 100}})});
    const auto& kept = std::get<PagePlan::Pictures>(p.pages[0].value).regions;
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].x0, 60);
    EXPECT_EQ(kept[0].y1, 100);
    EXPECT_EQ(kept[1].x0, 10);
    EXPECT_EQ(kept[2].x0, 0);
    EXPECT_EQ(kept[2].x1, 50);
}

TEST(PdfCrop, Rectangles) {
    // A 4 x 3 bitmap with rows padded to 20 bytes; each pixel's bytes say where it is.
    const std::size_t stride = 20;
    std::vector<uint8_t> px(stride * 3, 0xEE);
    for (uint8_t y = 0; y < 3; ++y)
        for (uint8_t x = 0; x < 4; ++x)
            for (uint8_t k = 0; k < 4; ++k) px[y * stride + x * 4 + k] = y * 16 + x;
    auto c = crop_rgba(px.data(), px.size(), stride, 1, 1, 3, 3);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->width, 2u);
    EXPECT_EQ(c->height, 2u);
    const std::vector<uint8_t> want = {17, 17, 17, 17, 18, 18, 18, 18,
                                       33, 33, 33, 33, 34, 34, 34, 34};
    EXPECT_EQ(c->rgba, want);

    auto whole = crop_rgba(px.data(), px.size(), stride, 0, 0, 4, 3);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->rgba.size(), 48u);  // the padding is gone
    EXPECT_EQ(whole->rgba[16], 16);

    // The last row reaches the end exactly; one pixel more is past the buffer.
    EXPECT_TRUE(crop_rgba(px.data(), stride * 2 + 16, stride, 0, 2, 4, 3));
    EXPECT_FALSE(crop_rgba(px.data(), stride * 2 + 16, stride, 0, 2, 5, 3));
    EXPECT_FALSE(crop_rgba(px.data(), px.size(), stride, 0, 3, 1, 4));
    EXPECT_FALSE(crop_rgba(px.data(), px.size(), stride, 2, 0, 1, 1));

    auto empty = crop_rgba(px.data(), px.size(), stride, 2, 0, 2, 3);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->width, 0u);
    EXPECT_EQ(empty->height, 3u);
    EXPECT_TRUE(empty->rgba.empty());
    // Coordinates whose offsets overflow give nothing rather than wrapping.
    EXPECT_FALSE(crop_rgba(px.data(), px.size(), SIZE_MAX / 2, 0, 0, 1, 3));
}

}  // namespace
