#pragma once
// Which parts of each PDF page become pictures, and cutting them out of a rendered page.
// Pure computation on the page records the harvest gathers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace tavvel_lib::convert::pdf_images {

// One image object's rectangle in points, origin at the page box's lower-left corner.
struct Region {
    float x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    // The pixels the image object declares; 0 when not known.
    uint32_t image_width = 0, image_height = 0;
};

struct PageMeta {
    std::vector<Region> regions;  // in the page's object order
    uint64_t text_chars = 0;      // characters that are not spaces
    float width = 0, height = 0;
};

struct PagePlan {
    struct Scan {};
    struct Pictures {
        std::vector<Region> regions;  // clipped, top first
    };
    std::variant<Scan, Pictures> value;
    bool scan() const { return std::holds_alternative<Scan>(value); }
};

struct Plan {
    std::vector<PagePlan> pages;
    uint64_t decorative = 0;
};

Plan plan(const std::vector<PageMeta>& pages);

struct Crop {
    std::vector<uint8_t> rgba;
    uint32_t width = 0, height = 0;
};

// The rectangle [x0, x1) x [y0, y1) of an RGBA bitmap whose rows are `stride` bytes apart,
// rows from the top, packed tightly; nothing when it reaches past the buffer.
std::optional<Crop> crop_rgba(const uint8_t* rgba, std::size_t length, std::size_t stride,
                              uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1);

}  // namespace tavvel_lib::convert::pdf_images
