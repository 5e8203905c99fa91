// The image collector: sniffing, format labels, the per-picture and per-document limits,
// de-duplication, the warnings' words and the image link.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convert/assets.hpp"

namespace {

namespace assets = tavvel_lib::convert::assets;
using Bytes = std::vector<uint8_t>;

// Feeds small hand-made byte strings to the collector and to the free functions beside it, so no
// picture file is needed. One helper turns text into bytes, the other pads a PNG signature to a
// wanted size. The tests pass bytes to add(), then read the outcome (a stored name or a marker
// comment) and the collector's public counters, which warnings() turns into sentences. State
// builds up inside one collector, so the order of add() calls matters in the limit test, while
// cases that must not affect each other get a fresh one.
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
// The size must be at least 8, because the signature is copied in whatever the size. Different
// salts give different content at the same size, which keeps de-duplication from merging pictures
// meant to be distinct.
Bytes png(std::size_t size, uint8_t salt = 0) {
    Bytes b(size, salt);
    const uint8_t head[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    std::copy(head, head + 8, b.begin());
    if (size > 8) b[8] = salt;
    return b;
}

TEST(AssetCollector, SniffingAndLabels) {
    Bytes emf(44, 0);
    // The four bytes " EMF" stand at offset 40, so 44 bytes is the shortest buffer that can hold
    // them.
    emf[40] = 0x20, emf[41] = 'E', emf[42] = 'M', emf[43] = 'F';
    struct Case {
        const char* name;
        Bytes data;
        // The name the picture had in its document. It only helps to label bytes that are not
        // recognised: the EMF row carries "image.png" and is still labelled EMF.
        std::optional<std::string> hint;
        std::string sniffed;  // empty: not a kept format
        std::string label;
    } cases[] = {
        {"png", png(8), std::nullopt, "png", ""},
        {"seven png bytes are not a png",
         {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A},
         "a.bin",
         "",
         "BIN"},
        {"three jpeg bytes", {0xFF, 0xD8, 0xFF}, std::nullopt, "jpg", ""},
        {"gif89a", bytes("GIF89a"), std::nullopt, "gif", ""},
        {"GIF88a is no gif", bytes("GIF88a"), std::nullopt, "", "unknown format"},
        {"webp", bytes("RIFF\x01\x02\x03\x04WEBPVP8 "), std::nullopt, "webp", ""},
        {"emf by its bytes", emf, "image.png", "", "EMF"},
        {"wmf by its bytes", {0xD7, 0xCD, 0xC6, 0x9A, 0}, "word/media/image3.wmf", "", "WMF"},
        {"tiff", {0x4D, 0x4D, 0x00, 0x2A}, std::nullopt, "", "TIFF"},
        {"bmp", bytes("BMxx"), std::nullopt, "", "BMP"},
        {"jpeg 2000", {0, 0, 0, 0x0C, 0x6A, 0x50, 0x20, 0x20}, std::nullopt, "", "JPEG 2000"},
        {"pdf", bytes("%PDF-1.7"), std::nullopt, "", "PDF"},
        {"svg", bytes("<?xml?><svg width='1'/>"), std::nullopt, "", "SVG"},
        {"hint extension upper-cased", bytes("zz"), "image7.emz", "", "EMZ"},
        {"hint cut to eight", bytes("zz"), "a.abcdefghijk", "", "ABCDEFGH"},
        {"hint without dot", bytes("zz"), "image", "", "unknown format"},
        {"hint keeps letters and digits only", bytes("zz"), "x.--><!-- b2", "", "B2"},
        {"hint of symbols only", bytes("zz"), "x.-->", "", "unknown format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ext = assets::sniff_image_ext(c.data);
        // A missing result is folded into the empty string, so one comparison covers kept and
        // refused rows alike.
        EXPECT_EQ(ext ? std::string(*ext) : std::string(), c.sniffed);
        if (c.sniffed.empty()) {
            // A new collector for each row, so that its unsupported list can hold this row's label
            // and nothing else.
            assets::AssetCollector collector;
            const auto outcome = collector.add(c.data, c.hint);
            // The label lands inside an HTML comment, so a hint must not be able to close it:
            // "x.--><!-- b2" is reduced to its letters and digits, "B2".
            EXPECT_EQ(outcome.marker(), "<!-- [image omitted: " + c.label + "] -->");
            EXPECT_EQ(collector.unsupported, std::vector<std::string>{c.label});
        }
    }
}

TEST(AssetCollector, LimitsAndDuplicates) {
    assets::AssetCollector c;
    // The largest picture is kept; one byte more is too large.
    const auto at_limit = c.add(png(assets::MAX_IMAGE_BYTES, 1), "a.png");
    // Fatal on failure, because the name is read through stored() further down.
    ASSERT_TRUE(at_limit.stored());
    EXPECT_EQ(c.add(png(assets::MAX_IMAGE_BYTES + 1, 2), "b.png").marker(),
              "<!-- [image omitted: too large] -->");
    EXPECT_EQ(c.too_large, 1u);
    // The same bytes again: the same name, nothing counted twice.
    const auto again = c.add(png(assets::MAX_IMAGE_BYTES, 1), "c.png");
    ASSERT_TRUE(again.stored());
    EXPECT_EQ(again.stored()->name, at_limit.stored()->name);
    EXPECT_EQ(c.assets.size(), 1u);
    EXPECT_EQ(c.total_bytes, assets::MAX_IMAGE_BYTES);
    // Fill to exactly the per-document total: seven more of 25 MiB, then the exact rest.
    for (uint8_t i = 0; i < 6; ++i)
        ASSERT_TRUE(c.add(png(assets::MAX_IMAGE_BYTES, 10 + i), {}).stored());
    // Seven full-size pictures are held by now, the first and the six of the loop with salts 10 to
    // 15. The rest must itself fit the per-picture limit, or add() would refuse it for its own
    // size.
    const uint64_t rest = assets::MAX_IMAGE_BYTES_PER_DOCUMENT - c.total_bytes;
    ASSERT_TRUE(c.add(png(rest, 99), {}).stored());
    EXPECT_EQ(c.total_bytes, assets::MAX_IMAGE_BYTES_PER_DOCUMENT);
    EXPECT_EQ(c.add(png(9, 100), {}).marker(), "<!-- [image omitted: too large] -->");
    // The marker reads the same as for a single oversized picture; only the counter tells the two
    // refusals apart.
    EXPECT_EQ(c.over_limit, 1u);
    // A picture already held costs nothing, so it is still accepted when the total is used up. The
    // duplicate check therefore has to come before the total is tested.
    EXPECT_TRUE(c.add(png(assets::MAX_IMAGE_BYTES, 1), {}).stored());

    assets::AssetCollector many;
    for (uint64_t i = 0; i < assets::MAX_IMAGES_PER_DOCUMENT; ++i) {
        Bytes b = png(16);
        // The index is spread over two bytes, low byte first, since one byte would repeat after
        // 256 pictures: 300 becomes 0x2C, 0x01.
        b[12] = static_cast<uint8_t>(i), b[13] = static_cast<uint8_t>(i >> 8);
        ASSERT_TRUE(many.add(b, {}).stored()) << i;
    }
    // Equal to the picture made for index 0, so it passes although the count is full; the 17-byte
    // one is new content and does not.
    Bytes first = png(16);
    first[12] = 0, first[13] = 0;
    EXPECT_TRUE(many.add(first, {}).stored());
    EXPECT_FALSE(many.add(png(17), {}).stored());
    EXPECT_EQ(many.over_limit, 1u);
}

TEST(AssetCollector, WarningsCountInOrder) {
    Bytes emf(44, 0);
    emf[40] = 0x20, emf[41] = 'E', emf[42] = 'M', emf[43] = 'F';
    assets::AssetCollector one;
    (void)one.add(emf, {});
    // A count of one takes the singular, "1 image" and "was".
    EXPECT_EQ(one.warnings(), std::vector<std::string>{
                                  "1 image in a format Tavvel cannot display (EMF) was left out"});

    // WMF goes in first but EMF is listed first, and the EMF added twice counts as two images
    // under one label: three images, two names.
    assets::AssetCollector c;
    (void)c.add({0xD7, 0xCD, 0xC6, 0x9A}, {});
    (void)c.add(emf, {});
    (void)c.add(emf, {});
    // The counters are plain public members, set here directly to reach each sentence without
    // building input for it.
    c.too_large = 1;
    c.over_limit = 2;
    c.linked = 1;
    c.missing = 3;
    c.notes.push_back("A note of the converter.");
    EXPECT_EQ(c.warnings(),
              (std::vector<std::string>{
                  "3 images in a format Tavvel cannot display (EMF, WMF) were left out",
                  "1 image larger than 25 MB was left out",
                  "2 images beyond the import limit (500 images or 200 MB per document) were "
                  "left out",
                  "1 image linked from outside the file was not downloaded",
                  "3 images could not be read from the file and were left out",
                  "A note of the converter."}));
    EXPECT_TRUE(assets::AssetCollector{}.warnings().empty());
}

TEST(AssetCollector, ImageLinkAndNames) {
    // Brackets are escaped so they cannot end the alt text early, and the trailing line break is
    // dropped.
    EXPECT_EQ(assets::image_markdown("Chart [old]\n", "img-0123456789ab.png"),
              "![Chart \\[old\\]](assets/img-0123456789ab.png)");
    // Inside the text each line break character becomes a space of its own, so "\r\n" leaves two.
    EXPECT_EQ(assets::image_markdown("a\r\nb", "n"), "![a  b](assets/n)");
    EXPECT_EQ(assets::image_markdown("", "n"), "![](assets/n)");
    struct Name {
        const char* name;
        bool ok;
    } names[] = {{"img-0123456789ab.webp", true},
                 {"img-0123456789AB.png", false},
                 {"img-0123456789ab.jpeg", false},
                 {"img-0123456789a.png", false},
                 {"img-0123456789ab.png/", false}};
    for (const auto& n : names) EXPECT_EQ(assets::is_asset_file_name(n.name), n.ok) << n.name;
}

TEST(AssetNames, AcceptOnlyWellFormedContentNames) {
    const struct {
        const char* name;
        bool ok;
    } cases[] = {
        {"img-0123456789ab.png", true},    {"img-0123456789ab.jpg", true},
        {"img-0123456789ab.gif", true},    {"img-0123456789ab.webp", true},
        {"img-0123456789AB.png", false},   {"img-0123456789ab.jpeg", false},
        {"img-0123456789a.png", false},    {"img-0123456789abc.png", false},
        {"img-0123456789ab.png.x", false}, {"x/img-0123456789ab.png", false},
        {"img-0123456789ab.part", false},  {"../img-0123456789ab.png", false},
        {"img-0123456789ab", false},       {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(assets::is_asset_file_name(c.name), c.ok) << c.name;
    // The twelve digits in the name are the first six bytes of the content's digest, so equal
    // bytes always give an equal name.
    const std::vector<uint8_t> bytes = {'a', 'b', 'c'};
    // SHA-256("abc") begins ba7816bf8f01.
    EXPECT_EQ(assets::asset_file_name(bytes, "png"), "img-ba7816bf8f01.png");
}

}  // namespace
