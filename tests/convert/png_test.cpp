// The PNG writer: libpng reads back exactly the pixels, in one IDAT chunk, as RGB when every
// pixel is opaque and as RGBA otherwise.

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "convert/png.hpp"

namespace {

using tavvel_lib::convert::png::encode_png;

struct Decoded {
    uint32_t width = 0, height = 0;
    int colour_type = -1;
    std::vector<uint8_t> rgba;
};

Decoded decode(const std::vector<uint8_t>& bytes) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    Decoded out;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return out;
    out.colour_type = (image.format & PNG_FORMAT_FLAG_ALPHA) ? 6 : 2;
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
        if (!c.opaque) rgba[3] = 254;
        auto png = encode_png(rgba, c.w, c.h);
        ASSERT_TRUE(png) << png.error().message();
        EXPECT_EQ(count_chunks(*png, "IDAT"), 1u);
        EXPECT_EQ((*png)[25], c.opaque ? 2 : 6);  // the colour type in IHDR
        const Decoded d = decode(*png);
        EXPECT_EQ(d.width, c.w);
        EXPECT_EQ(d.height, c.h);
        EXPECT_EQ(d.colour_type, c.opaque ? 2 : 6);
        EXPECT_EQ(d.rgba, rgba);
    }
}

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
