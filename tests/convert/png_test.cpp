// The PNG writer: libpng reads back exactly the pixels, in one IDAT chunk, as RGB when every
// pixel is opaque and as RGBA otherwise.

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "convert/png.hpp"

namespace {

using tavvel_lib::convert::png::encode_png;

// What decode() got out of one file. The default state, 0 by 0 with colour type -1 and no pixels,
// doubles as the failure result, so a file libpng refuses shows up as failed comparisons in the
// caller.
struct Decoded {
    uint32_t width = 0, height = 0;
    int colour_type = -1;
    std::vector<uint8_t> rgba;
};

Decoded decode(const std::vector<uint8_t>& bytes) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    // libpng checks this field before it reads, and it needs the rest of the struct zeroed, so
    // both steps come before the begin call.
    image.version = PNG_IMAGE_VERSION;
    Decoded out;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return out;
    // Taken before the next line overwrites the format; after that the alpha flag would be set for
    // every file. 6 and 2 are PNG's own numbers for RGBA and RGB.
    out.colour_type = (image.format & PNG_FORMAT_FLAG_ALPHA) ? 6 : 2;
    // Asking for RGBA makes libpng fill in alpha 255 for an RGB file, so both kinds compare
    // directly with the four-byte input.
    image.format = PNG_FORMAT_RGBA;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return Decoded{};
    }
    out.width = image.width;
    out.height = image.height;
    return out;
}

// Walks the chunks by their length fields. Each chunk is 4 bytes of length, 4 of type, the data
// and 4 of CRC, so the step is 12 + len: IHDR, with 13 data bytes, starts at 8 and the next chunk
// at 33.
std::size_t count_chunks(const std::vector<uint8_t>& png, const char* type) {
    std::size_t n = 0;
    for (std::size_t at = 8; at + 8 <= png.size();) {
        const uint32_t len = (uint32_t{png[at]} << 24) | (uint32_t{png[at + 1]} << 16) |
                             (uint32_t{png[at + 2]} << 8) | png[at + 3];
        if (std::memcmp(&png[at + 4], type, 4) == 0) ++n;
        at += 12 + len;
    }
    return n;
}

TEST(PngWriter, LibpngReadsBackThePixels) {
    // The fixed seed gives the same pixels on every run.
    std::mt19937 rng(3);
    const struct {
        uint32_t w, h;
        bool opaque;
    } cases[] = {{1, 1, true}, {1, 1, false}, {37, 5, true}, {5, 37, false}, {300, 200, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        std::vector<uint8_t> rgba(std::size_t{c.w} * c.h * 4);
        for (std::size_t i = 0; i < rgba.size(); ++i)
            rgba[i] = (i % 4 == 3 && c.opaque) ? 255 : static_cast<uint8_t>(rng());
        // Random alpha bytes could all come out as 255, easily so in the 1x1 case; this keeps at
        // least one pixel translucent.
        if (!c.opaque) rgba[3] = 254;
        auto png = encode_png(rgba, c.w, c.h);
        ASSERT_TRUE(png) << png.error().message();
        EXPECT_EQ(count_chunks(*png, "IDAT"), 1u);
        // Offset 25 is 8 signature bytes, 4 of length, 4 of type, 4 of width, 4 of height and 1 of
        // bit depth.
        EXPECT_EQ((*png)[25], c.opaque ? 2 : 6);  // the colour type in IHDR
        const Decoded d = decode(*png);
        EXPECT_EQ(d.width, c.w);
        EXPECT_EQ(d.height, c.h);
        EXPECT_EQ(d.colour_type, c.opaque ? 2 : 6);
        EXPECT_EQ(d.rgba, rgba);
    }
}

// The filter type byte of each row, from the inflated IDAT of an RGB file.
std::vector<uint8_t> row_filters(const std::vector<uint8_t>& png, uint32_t w, uint32_t h) {
    // 8 + 12 + 13 bytes. This relies on IDAT following IHDR directly, with no chunk between them.
    const std::size_t idat = 33;  // signature and IHDR chunk
    const uint32_t len = (uint32_t{png[idat]} << 24) | (uint32_t{png[idat + 1]} << 16) |
                         (uint32_t{png[idat + 2]} << 8) | png[idat + 3];
    std::vector<uint8_t> raw(std::size_t{h} * (1 + std::size_t{w} * 3));
    uLongf size = raw.size();
    // A failed or short inflate returns no filters, which the caller's size check turns into a
    // failure.
    if (uncompress(raw.data(), &size, &png[idat + 8], len) != Z_OK || size != raw.size()) return {};
    std::vector<uint8_t> out;
    // Each row is one filter byte and then w * 3 colour bytes; at width 64, row 2 starts at 2 *
    // 193 = 386.
    for (uint32_t y = 0; y < h; ++y) out.push_back(raw[y * (1 + std::size_t{w} * 3)]);
    return out;
}

TEST(PngWriter, SmoothPicturesTakeEachFilterAndReadBackExactly) {
    const uint32_t w = 64, h = 48;
    // A checkerboard, a ramp across, a ramp down, a ramp along both with a sharp edge.
    const std::function<uint8_t(uint32_t, uint32_t, int)> pictures[] = {
        [](uint32_t x, uint32_t y, int) { return uint8_t((x + y) % 2 ? 128 : 0); },
        [](uint32_t x, uint32_t y, int c) {
            return static_cast<uint8_t>(x * 3 + c + (y % 7) * 40);
        },
        [](uint32_t x, uint32_t y, int c) {
            return static_cast<uint8_t>(y * 5 + c + (x % 5) * 50);
        },
        [](uint32_t x, uint32_t y, int c) {
            return static_cast<uint8_t>(x * 7 + y * 11 + c + (x > y ? 90 : 0));
        },
    };
    // Collected over all the pictures, since no single one has to bring out every filter.
    std::set<uint8_t> seen;
    for (const auto& colour : pictures) {
        std::vector<uint8_t> rgba(std::size_t{w} * h * 4);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                for (int c = 0; c < 4; ++c)
                    rgba[(std::size_t{y} * w + x) * 4 + c] = c == 3 ? 255 : colour(x, y, c);
        auto png = encode_png(rgba, w, h);
        ASSERT_TRUE(png) << png.error().message();
        EXPECT_EQ(decode(*png).rgba, rgba);
        const auto filters = row_filters(*png, w, h);
        ASSERT_EQ(filters.size(), h);
        seen.insert(filters.begin(), filters.end());
    }
    // Average (3) is never written.
    EXPECT_EQ(seen, (std::set<uint8_t>{0, 1, 2, 4}));
}

// A 2x2 picture needs exactly 16 bytes, so 15 and 17 miss on either side. A zero width or height
// is refused even where the byte count agrees, as with 0 bytes for 0x1.
TEST(PngWriter, RefusesABufferOfTheWrongSize) {
    const struct {
        std::size_t bytes;
        uint32_t w, h;
    } cases[] = {{15, 2, 2}, {17, 2, 2}, {0, 0, 1}, {4, 1, 0}, {0, 0, 0}};
    for (const auto& c : cases) {
        auto png = encode_png(std::vector<uint8_t>(c.bytes, 255), c.w, c.h);
        ASSERT_FALSE(png);
        EXPECT_EQ(png.error().message(),
                  "rgba buffer does not match " + std::to_string(c.w) + "x" + std::to_string(c.h));
    }
}

}  // namespace
