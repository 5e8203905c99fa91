/*
 * Decides for each page whether it is a scan or which of its image rectangles become pictures, and
 * cuts a rectangle out of an RGBA bitmap. plan goes over the pages twice: the first pass counts on
 * how many pages each rounded rectangle occurs, and the second needs the finished counts to drop
 * the repeated ones. Both passes clip and round alike, so a key looked up in the second was
 * counted in the first. crop_rgba shares no state with plan.
 */
#include "convert/pdf_images.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace tavvel_lib::convert::pdf_images {

namespace {

constexpr uint64_t kScanMaxChars = 20;
constexpr float kScanShare = 0.6f;
constexpr float kMinSide = 12.0f;
constexpr uint64_t kDecorativePages = 2;
constexpr uint64_t kBackgroundMinChars = 50;
constexpr float kBackgroundShare = 0.8f;

using Key = std::array<int32_t, 4>;

// FNV-style mixing, a whole 32-bit value per step. The cast to unsigned keeps a negative edge from
// being sign-extended over the upper half of the hash.
struct KeyHash {
    std::size_t operator()(const Key& k) const {
        uint64_t h = 1469598103934665603ull;
        for (int32_t v : k) h = (h ^ static_cast<uint32_t>(v)) * 1099511628211ull;
        return static_cast<std::size_t>(h);
    }
};

std::optional<Region> clip(const Region& r, float w, float h) {
    Region c = r;
    c.x0 = std::max(r.x0, 0.0f);
    c.x1 = std::min(r.x1, w);
    c.y0 = std::max(r.y0, 0.0f);
    c.y1 = std::min(r.y1, h);
    // Strict comparisons: a rectangle that merely touches the page edge, has no area or holds a
    // NaN edge gives nothing.
    if (c.x1 > c.x0 && c.y1 > c.y0) return c;
    return std::nullopt;
}

int32_t round_key(float v) {
    // Half away from zero, held inside the 32-bit range (a hostile box can say anything).
    const double r = std::round(static_cast<double>(v));
    // The negated comparison also catches NaN, which ends up at the minimum; casting it or an
    // out-of-range value would be undefined.
    if (!(r > std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    if (!(r < std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(r);
}

Key key_of(const Region& c) {
    return {round_key(c.x0), round_key(c.y0), round_key(c.x1), round_key(c.y1)};
}

}  // namespace

Plan plan(const std::vector<PageMeta>& pages) {
    std::unordered_map<Key, uint64_t, KeyHash> pages_with;
    for (const PageMeta& p : pages) {
        std::vector<Key> keys;
        for (const Region& r : p.regions)
            if (auto c = clip(r, p.width, p.height)) keys.push_back(key_of(*c));
        // Each key counts once per page, so a page that draws a rectangle three times still adds
        // one.
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        for (const Key& k : keys) ++pages_with[k];
    }
    Plan out;
    for (const PageMeta& p : pages) {
        const float area = std::max(p.width * p.height, 1.0f);
        bool scan = false;
        if (p.text_chars < kScanMaxChars) {
            for (const Region& r : p.regions) {
                const auto c = clip(r, p.width, p.height);
                // One picture alone must reach the share; shares are not added up. On a 600 x 800
                // page a 600 x 500 picture covers 0.625 and makes it a scan.
                if (c && (c->x1 - c->x0) * (c->y1 - c->y0) / area >= kScanShare) {
                    scan = true;
                    break;
                }
            }
        }
        if (scan) {
            out.pages.push_back(PagePlan{PagePlan::Scan{}});
            continue;
        }
        std::unordered_set<Key, KeyHash> seen;
        std::vector<Region> kept;
        for (const Region& r : p.regions) {
            const auto c = clip(r, p.width, p.height);
            if (!c) continue;
            const Key k = key_of(*c);
            // A repeat on the same page is skipped without being counted as decorative; the first
            // one stands.
            if (!seen.insert(k).second) continue;
            const float w = c->x1 - c->x0;
            const float h = c->y1 - c->y0;
            if (w < kMinSide || h < kMinSide) {
                ++out.decorative;
            } else if (pages.size() > kDecorativePages && pages_with[k] > kDecorativePages) {
                ++out.decorative;
            } else if (p.text_chars >= kBackgroundMinChars && w * h / area >= kBackgroundShare) {
                ++out.decorative;
            } else {
                kept.push_back(*c);
            }
        }
        // Stable, so pictures with equal tops stay in object order.
        std::stable_sort(kept.begin(), kept.end(),
                         [](const Region& a, const Region& b) { return a.y1 > b.y1; });
        out.pages.push_back(PagePlan{PagePlan::Pictures{std::move(kept)}});
    }
    return out;
}

std::optional<Crop> crop_rgba(const uint8_t* rgba, std::size_t length, std::size_t stride,
                              uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    if (x1 < x0 || y1 < y0) return std::nullopt;
    const std::size_t w = x1 - x0;
    const std::size_t h = y1 - y0;
    const std::size_t row = w * 4;
    Crop out;
    out.width = static_cast<uint32_t>(w);
    out.height = static_cast<uint32_t>(h);
    // The division tests row * h without overflowing. A larger product cannot fit the buffer, so
    // no more than length is reserved.
    out.rgba.reserve(h == 0 || row <= length / h ? row * h : length);
    for (std::size_t y = y0; y < y1; ++y) {
        std::size_t start = 0;
        std::size_t stop = 0;
        if (__builtin_mul_overflow(y, stride, &start) ||
            __builtin_add_overflow(start, std::size_t{x0} * 4, &start) ||
            __builtin_add_overflow(start, row, &stop) || stop > length)
            return std::nullopt;
        out.rgba.insert(out.rgba.end(), rgba + start, rgba + stop);
    }
    return out;
}

}  // namespace tavvel_lib::convert::pdf_images
