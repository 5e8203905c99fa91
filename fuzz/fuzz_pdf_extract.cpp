// The pure halves of the PDF converter: the input decoded into pages of glyphs, pictures and
// image regions, then turned into Markdown, planned and cropped. The Markdown is valid
// UTF-8 and holds every picture; the plan has one entry per page and keeps only regions
// inside their page; a crop is either refused or exactly its rectangle.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.hpp"
#include "convert/pdf_extract.hpp"
#include "convert/pdf_images.hpp"
#include "util/text.hpp"

namespace {

using namespace tavvel_lib::convert;

// Characters the text rules look at: letters of both cases, digits, marks and spaces.
const uint32_t kChars[] = {' ',    ' ',  'a',    'e',  'x',   'A',      'Z',    '1', '2',  '.',
                           '-',    ':',  ';',    '(',  ')',   '[',      ']',    '"', 0xA7, 0x2022,
                           0x2026, 0xAD, 0x2010, 0xE9, 0x130, 0x10FFFF, 0xD800, 0};

class Reader {
  public:
    Reader(const uint8_t* d, std::size_t n) : d_(d), n_(n) {}
    bool more() const { return at_ < n_; }
    uint8_t byte() { return at_ < n_ ? d_[at_++] : 0; }
    // Mostly small coordinates, now and then an extreme one.
    float coord() {
        const uint8_t b = byte();
        switch (b) {
            case 255:
                return 1e30f;
            case 254:
                return -1e30f;
            case 253:
                return __builtin_nanf("");
            case 252:
                return __builtin_inff();
            default:
                return static_cast<float>(b) * 3.5f;
        }
    }

  private:
    const uint8_t* d_;
    std::size_t n_;
    std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Reader in(data, size);
    std::vector<pdf_extract::PageContent> pages;
    std::vector<pdf_images::PageMeta> metas;
    std::size_t pictures = 0;
    while (in.more() && pages.size() < 16) {
        pdf_extract::PageContent page;
        pdf_images::PageMeta meta;
        meta.width = in.coord();
        meta.height = in.coord();
        const std::size_t glyphs = in.byte() * 4u;
        for (std::size_t i = 0; i < glyphs && in.more(); ++i) {
            pdf_extract::Glyph g;
            const uint8_t c = in.byte();
            g.ch = kChars[c % (sizeof kChars / sizeof kChars[0])];
            g.hyphen = c & 0x80;
            g.rot = static_cast<uint8_t>((c >> 5) & 3);  // text turned each way, too
            g.x0 = in.coord();
            g.x1 = g.x0 + in.byte() / 8.0f;
            g.y0 = in.coord();
            g.y1 = g.y0 + in.byte() / 8.0f;
            g.size = in.byte() / 10.0f - 1;
            page.glyphs.push_back(g);
            if (g.ch != ' ') ++meta.text_chars;
        }
        for (std::size_t i = in.byte() % 8; i > 0; --i) {
            page.pictures.push_back({"<!-- [image omitted] -->", in.coord()});
            ++pictures;
            meta.regions.push_back({in.coord(), in.coord(), in.coord(), in.coord()});
        }
        pages.push_back(std::move(page));
        metas.push_back(std::move(meta));
    }

    const std::string md = pdf_extract::pages_to_markdown_with_images(pages);
    FUZZ_REQUIRE(tavvel_lib::util::valid_utf8(md));
    std::size_t markers = 0;
    for (std::size_t at = md.find("<!-- [image omitted] -->"); at != std::string::npos;
         at = md.find("<!-- [image omitted] -->", at + 1))
        ++markers;
    FUZZ_REQUIRE(markers >= pictures);
    for (const auto& p : pages)
        for (const auto& l : pdf_extract::group_lines(p.glyphs)) FUZZ_REQUIRE(!l.text.empty());

    const auto plan = pdf_images::plan(metas);
    FUZZ_REQUIRE(plan.pages.size() == metas.size());
    for (std::size_t i = 0; i < metas.size(); ++i) {
        if (plan.pages[i].scan()) continue;
        for (const auto& r :
             std::get<pdf_images::PagePlan::Pictures>(plan.pages[i].value).regions) {
            FUZZ_REQUIRE(r.x0 >= 0 && r.y0 >= 0 && r.x1 <= metas[i].width &&
                         r.y1 <= metas[i].height && r.x1 > r.x0 && r.y1 > r.y0);
        }
    }

    // A crop of a 16 x 8 bitmap with a padded stride.
    std::vector<uint8_t> bitmap(72 * 8);
    for (std::size_t i = 0; i < bitmap.size(); ++i) bitmap[i] = static_cast<uint8_t>(i);
    const uint32_t x0 = in.byte() % 20, y0 = in.byte() % 10, x1 = in.byte() % 20,
                   y1 = in.byte() % 10;
    if (auto c = pdf_images::crop_rgba(bitmap.data(), bitmap.size(), 72, x0, y0, x1, y1)) {
        FUZZ_REQUIRE(c->width == x1 - x0 && c->height == y1 - y0);
        FUZZ_REQUIRE(c->rgba.size() == std::size_t{c->width} * c->height * 4);
        if (!c->rgba.empty()) FUZZ_REQUIRE(c->rgba[0] == bitmap[y0 * 72 + x0 * 4]);
    }
    return 0;
}
