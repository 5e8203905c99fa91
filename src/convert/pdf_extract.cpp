#include "convert/pdf_extract.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>

#include "convert/char_class.hpp"
#include "convert/markdown_text.hpp"
#include "text/case_fold.hpp"
#include "text/utf8_encode.hpp"
#include "util/text.hpp"

namespace tavvel_lib::convert::pdf_extract {

namespace {

namespace cc = char_class;

constexpr float kBandOverlap = 0.5f;
constexpr float kWordSpace = 0.15f;
constexpr float kRecordedGap = 0.8f;
constexpr float kWideGap = 2.5f;
constexpr int kLeaderRun = 4;
constexpr std::size_t kOwnBodyGlyphs = 200;
constexpr float kHeading2 = 1.3f;
constexpr float kHeading3 = 1.15f;
constexpr float kParagraphGap = 1.6f;
constexpr float kSameSize = 0.05f;
constexpr float kProseWidth = 25.0f;
constexpr float kShortLine = 0.6f;
constexpr float kIndented = 6.0f;
constexpr float kListIndent = 6.0f;
constexpr float kContinuationIndent = 1.0f;
constexpr float kFitSlack = 0.25f;
constexpr std::size_t kSecondWidestFrom = 10;
// Columns: a gutter is a gap wider than this many type sizes that no line crosses, or that
// only a few lines cross (a title, a figure, a footer across the columns); each side holds
// at least two lines and is at least as wide as the column width below.
constexpr float kGutter = 0.7f;
constexpr float kColumnWidth = 8.0f;
constexpr std::size_t kColumnLines = 2;
constexpr float kCrossingShare = 0.25f;
// A blank this many type sizes high across a region parts it into sections.
constexpr float kSectionGap = 1.5f;
// Most cuts a page's layout makes; past them its regions are read as they stand.
constexpr int kMostCuts = 512;
// A text column is prose from this many type sizes wide (a whole page from kProseWidth).
constexpr float kColumnProseWidth = 15.0f;

std::u32string decode(std::string_view text) {
    std::u32string out;
    util::for_each_scalar(text, [&](uint32_t cp, std::size_t, std::size_t) { out += cp; });
    return out;
}

std::vector<std::u32string> words(std::u32string_view text, std::size_t most) {
    std::vector<std::u32string> out;
    std::size_t i = 0;
    while (i < text.size() && out.size() < most) {
        while (i < text.size() && cc::white_space(text[i])) ++i;
        std::size_t j = i;
        while (j < text.size() && !cc::white_space(text[j])) ++j;
        if (j > i) out.emplace_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

std::string encode(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) text::append_utf8(out, c);
    return out;
}

float median(std::vector<float> values) {
    if (values.empty()) return 0;
    // The element a full sort would put in the middle.
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end());
    return *mid;
}

bool is_space(const Glyph& g) { return g.ch == ' '; }

bool finite(const Glyph& g) {
    return std::isfinite(g.x0) && std::isfinite(g.x1) && std::isfinite(g.y0) &&
           std::isfinite(g.y1) && std::isfinite(g.size);
}

bool ascii_digit(uint32_t c) { return c >= '0' && c <= '9'; }
bool ascii_capital(uint32_t c) { return c >= 'A' && c <= 'Z'; }

bool overlaps(float band_y0, float band_y1, const Glyph& g) {
    const float h = std::max(band_y1 - band_y0, g.y1 - g.y0);
    if (!(h > 0)) return false;
    return (std::min(band_y1, g.y1) - std::max(band_y0, g.y0)) / h > kBandOverlap;
}

// Elementary intervals between the glyphs' distinct edges: bands only ever span unions of
// glyph extents, so two strictly overlapping extents always share one of these cells.
class Cells {
  public:
    explicit Cells(const std::vector<Glyph>& glyphs) {
        edges_.reserve(glyphs.size() * 2);
        for (const Glyph& g : glyphs) {
            edges_.push_back(g.y0);
            edges_.push_back(g.y1);
        }
        std::sort(edges_.begin(), edges_.end());
        edges_.erase(std::unique(edges_.begin(), edges_.end()), edges_.end());
        members_.resize(edges_.empty() ? 0 : edges_.size() - 1);
    }
    // Cells [first, last) covered by the extent.
    std::pair<std::size_t, std::size_t> span(float y0, float y1) const {
        const auto at = [&](float y) {
            return static_cast<std::size_t>(std::lower_bound(edges_.begin(), edges_.end(), y) -
                                            edges_.begin());
        };
        return {at(y0), at(y1)};
    }
    std::vector<std::size_t>& cell(std::size_t i) { return members_[i]; }

  private:
    std::vector<float> edges_;
    std::vector<std::vector<std::size_t>> members_;
};

std::u32string_view trim_any(std::u32string_view s, std::u32string_view set, bool front) {
    if (front) {
        while (!s.empty() && set.find(s.front()) != std::u32string_view::npos) s.remove_prefix(1);
    } else {
        while (!s.empty() && set.find(s.back()) != std::u32string_view::npos) s.remove_suffix(1);
    }
    return s;
}

bool is_label32(std::u32string_view word) {
    word = trim_any(word, U"([", true);
    if (word.empty()) return false;
    const std::u32string_view core = trim_any(word, U").:]", false);
    if (core.empty()) return false;
    const bool stripped = core.size() != word.size();
    std::vector<std::u32string_view> pieces;
    for (std::size_t start = 0;;) {
        const std::size_t dot = core.find(U'.', start);
        pieces.push_back(core.substr(start, dot == std::u32string_view::npos ? dot : dot - start));
        if (dot == std::u32string_view::npos) break;
        start = dot + 1;
    }
    const bool has_digit = std::any_of(pieces.begin(), pieces.end(), [](std::u32string_view p) {
        return std::any_of(p.begin(), p.end(), [](char32_t c) { return ascii_digit(c); });
    });
    if (has_digit) {
        const bool pass = std::all_of(pieces.begin(), pieces.end(), [](std::u32string_view p) {
            return !p.empty() && p.size() <= 3 &&
                   std::all_of(p.begin(), p.end(), [](char32_t c) { return cc::alphanumeric(c); });
        });
        if (pass) return stripped || pieces.size() > 1;
    }
    if (!stripped) return false;
    if (core.size() == 1) {
        const char32_t c = core[0];
        if ((c >= 'a' && c <= 'z') || ascii_capital(c) || (c >= 0xAA && cc::alphabetic(c)))
            return true;
    }
    return core.size() <= 8 && std::all_of(core.begin(), core.end(), [](char32_t c) {
               return std::u32string_view(U"ivxlcdmIVXLCDM").find(c) != std::u32string_view::npos;
           });
}

bool starts_list_item32(std::u32string_view text) {
    const auto w = words(text, 2);
    if (w.empty()) return false;
    const std::u32string& w1 = w[0];
    if (w1.size() == 1 && !cc::alphanumeric(w1[0])) return true;
    static constexpr std::array<char32_t, 11> kMarks = {
        0xA7, 0xB7, 0x2022, 0x2023, 0x25A0, 0x25AA, 0x25BA, 0x25CF, 0x25E6, 0x2610, 0xF0B7};
    if (std::find(kMarks.begin(), kMarks.end(), w1[0]) != kMarks.end()) return true;
    const std::string lower1 = text::lower_full(encode(w1));
    static constexpr std::array<std::string_view, 19> kKeywords = {
        "art.",    "art",   "article",  "section",  "sec.",   "clause", "rozdział",
        "chapter", "dział", "ust.",     "pkt",      "pkt.",   "lit.",   "załącznik",
        "aneks",   "annex", "appendix", "schedule", "exhibit"};
    if (std::find(kKeywords.begin(), kKeywords.end(), lower1) != kKeywords.end()) {
        if (w.size() < 2) return false;
        const std::u32string& w2 = w[1];
        const char32_t c = w2[0];
        if (ascii_digit(c) || ascii_capital(c) || cc::uppercase(c)) return true;
        const std::string lower2 = text::lower_full(encode(w2));
        if (lower2 == "nr" || lower2 == "nr." || lower2 == "no" || lower2 == "no.") return true;
        return is_label32(w2);
    }
    for (std::string_view kw : {"art.", "sec.", "ust.", "pkt.", "lit."}) {
        if (lower1.size() > kw.size() && lower1.compare(0, kw.size(), kw) == 0 &&
            ascii_digit(static_cast<unsigned char>(lower1[kw.size()])))
            return true;
    }
    if (is_label32(w1)) return true;
    const bool digits =
        std::all_of(w1.begin(), w1.end(), [](char32_t c) { return ascii_digit(c); });
    const bool roman =
        w1.size() < 9 && std::all_of(w1.begin(), w1.end(), [](char32_t c) {
            return std::u32string_view(U"IVXLCDM").find(c) != std::u32string_view::npos;
        });
    if (!digits && !roman) return false;
    if (w.size() < 2) return false;
    return ascii_capital(w[1][0]) || cc::uppercase(w[1][0]);
}

bool leader_char(char32_t c, int& weight) {
    switch (c) {
        case U'.':
        case U'-':
        case U'_':
        case 0xB7:
        case 0x2013:
        case 0x2014:
            weight = 1;
            return true;
        case 0x2026:
            weight = 2;
            return true;
        default:
            return false;
    }
}

bool has_leaders(std::u32string_view text) {
    int count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        int weight = 0;
        if (leader_char(text[i], weight)) {
            count += weight;
        } else if (text[i] == U' ' && i + 1 < text.size() && leader_char(text[i + 1], weight)) {
            count += weight;
            ++i;
        } else {
            count = 0;
        }
        if (count >= kLeaderRun) return true;
    }
    return false;
}

// The glyph as upright text: its direction becomes +x, the top of its letters +y.
Glyph upright(const Glyph& g) {
    Glyph u = g;
    switch (g.rot & 3) {
        case 1:
            u.x0 = -g.y1, u.x1 = -g.y0, u.y0 = g.x0, u.y1 = g.x1;
            break;
        case 2:
            u.x0 = -g.x1, u.x1 = -g.x0, u.y0 = -g.y1, u.y1 = -g.y0;
            break;
        case 3:
            u.x0 = g.y0, u.x1 = g.y1, u.y0 = -g.x1, u.y1 = -g.x0;
            break;
        default:
            break;
    }
    return u;
}

// A stretch of one band between gaps wider than a gutter.
struct Segment {
    std::size_t band = 0;
    float x0 = 0, x1 = 0;
    float y0 = 0, y1 = 0;
    float size = 0;
    std::vector<std::size_t> glyphs;  // left to right, spaces included
};

// One region of the page read as a whole: its glyphs in content order.
struct Block {
    std::vector<std::size_t> glyphs;
    bool column = false;  // one side of a gutter
};

struct Region {
    std::vector<std::size_t> segments;  // by band, then left to right
    bool column = false;
};

float glyph_scale(const Glyph& a, const Glyph& b) {
    float s = std::max(a.size, b.size);
    if (!(s > 0)) s = std::max(a.y1 - a.y0, b.y1 - b.y0);
    return s;
}

std::vector<Segment> segments_of(const std::vector<Glyph>& glyphs,
                                 const std::vector<std::vector<std::size_t>>& bands) {
    std::vector<Segment> out;
    for (std::size_t b = 0; b < bands.size(); ++b) {
        const Glyph* prev = nullptr;
        Segment cur;
        cur.band = b;
        for (std::size_t i : bands[b]) {
            const Glyph& g = glyphs[i];
            if (is_space(g)) {
                if (prev) cur.glyphs.push_back(i);
                continue;
            }
            if (prev) {
                const float s = glyph_scale(*prev, g);
                if (s > 0 && g.x0 - prev->x1 > kGutter * s) {
                    out.push_back(std::move(cur));
                    cur = Segment{};
                    cur.band = b;
                    prev = nullptr;
                }
            }
            if (!prev) {
                cur.x0 = g.x0;
                cur.y0 = g.y0;
                cur.y1 = g.y1;
            }
            cur.x1 = std::max(cur.x1, g.x1);
            cur.y0 = std::min(cur.y0, g.y0);
            cur.y1 = std::max(cur.y1, g.y1);
            cur.size = std::max(cur.size, g.size);
            cur.glyphs.push_back(i);
            prev = &g;
        }
        if (prev) out.push_back(std::move(cur));
    }
    return out;
}

std::size_t distinct_bands(const std::vector<Segment>& segs, const std::vector<std::size_t>& ids) {
    std::size_t n = 0;
    for (std::size_t k = 0; k < ids.size(); ++k)
        if (k == 0 || segs[ids[k]].band != segs[ids[k - 1]].band) ++n;
    return n;
}

// A side of a gutter that can be a column: enough lines, wide enough.
bool column_side(const std::vector<Segment>& segs, const std::vector<std::size_t>& ids, float s) {
    if (distinct_bands(segs, ids) < kColumnLines) return false;
    float lo = segs[ids.front()].x0, hi = segs[ids.front()].x1;
    for (std::size_t id : ids) {
        lo = std::min(lo, segs[id].x0);
        hi = std::max(hi, segs[id].x1);
    }
    return hi - lo >= kColumnWidth * s;
}

// A cut of a region: at a gutter no band crosses (`crossing` empty), or at one only the
// bands in `crossing` run across.
struct Cut {
    float width = -1;
    std::vector<std::size_t> left, right;
    std::vector<bool> crossing;  // by band index; empty when no band crosses
};

// The widest gutter of the region where no band crosses (`level` 0), or where at most
// `level` stretches of text lie over each point of it and one to `most` bands cross it;
// nothing when there is none.
std::optional<Cut> find_cut(const std::vector<Segment>& segs, const Region& r, std::size_t bands,
                            std::size_t level, std::size_t most, float s) {
    std::vector<std::pair<float, int>> events;
    events.reserve(r.segments.size() * 2);
    for (std::size_t id : r.segments) {
        events.emplace_back(segs[id].x0, 1);
        events.emplace_back(segs[id].x1, -1);
    }
    std::sort(events.begin(), events.end());
    std::optional<Cut> best;
    int cover = 0;
    float run_start = 0;
    bool in_run = false;
    // The widest stretch of the run under the fewest stretches of text: the ragged ends of
    // a column's lines thin the cover before the gutter, and its middle must be the gutter's.
    int fewest = 0;
    float fewest_x0 = 0, fewest_x1 = 0;
    for (std::size_t k = 0; k < events.size(); ++k) {
        cover += events[k].second;
        if (k + 1 < events.size() && events[k + 1].first == events[k].first) continue;
        const bool low = cover <= static_cast<int>(level) && k + 1 < events.size();
        if (low) {
            const float x0 = events[k].first, x1 = events[k + 1].first;
            if (!in_run) {
                in_run = true;
                run_start = x0;
                fewest = cover;
                fewest_x0 = x0, fewest_x1 = x1;
            } else if (cover < fewest || (cover == fewest && x1 - x0 > fewest_x1 - fewest_x0)) {
                fewest = cover;
                fewest_x0 = x0, fewest_x1 = x1;
            }
        } else if (in_run) {
            in_run = false;
            const float g0 = run_start, g1 = events[k].first;
            if (!(g1 - g0 >= kGutter * s)) continue;
            // Bands over the middle of the gap cross it; the rest fall to its sides, and
            // once the crossing bands are set aside the sides must stand a gutter apart.
            const float mid = (fewest_x0 + fewest_x1) / 2;
            Cut cut;
            std::vector<bool> crossing(bands, false);
            std::size_t crossed = 0;
            for (std::size_t id : r.segments)
                if (segs[id].x0 < mid && segs[id].x1 > mid && !crossing[segs[id].band]) {
                    crossing[segs[id].band] = true;
                    ++crossed;
                }
            if (crossed > most || (level > 0 && crossed == 0)) continue;
            float left_end = -std::numeric_limits<float>::infinity();
            float right_start = std::numeric_limits<float>::infinity();
            for (std::size_t id : r.segments) {
                if (crossing[segs[id].band]) continue;
                if (segs[id].x0 + segs[id].x1 < 2 * mid) {
                    cut.left.push_back(id);
                    left_end = std::max(left_end, segs[id].x1);
                } else {
                    cut.right.push_back(id);
                    right_start = std::min(right_start, segs[id].x0);
                }
            }
            cut.width = right_start - left_end;
            if (cut.left.empty() || cut.right.empty() || !(cut.width >= kGutter * s) ||
                (best && cut.width <= best->width) || !column_side(segs, cut.left, s) ||
                !column_side(segs, cut.right, s))
                continue;
            if (crossed > 0) cut.crossing = std::move(crossing);
            best = std::move(cut);
        }
    }
    return best;
}

// Where the region's bands stand apart by a blank wider than kSectionGap type sizes, the
// widest such blank: the index in `r.segments` of the first segment below it, or 0.
std::size_t find_blank(const std::vector<Segment>& segs, const Region& r, float s) {
    std::vector<std::size_t> starts;  // first segment of each band
    for (std::size_t k = 0; k < r.segments.size(); ++k)
        if (k == 0 || segs[r.segments[k]].band != segs[r.segments[k - 1]].band) starts.push_back(k);
    if (starts.size() < 2) return 0;
    // Lowest bottom of the bands so far, highest top of the bands from here on.
    std::vector<float> low_above(starts.size()), high_below(starts.size());
    const auto band_of = [&](std::size_t b, float& y0, float& y1) {
        const std::size_t end = b + 1 < starts.size() ? starts[b + 1] : r.segments.size();
        y0 = segs[r.segments[starts[b]]].y0;
        y1 = segs[r.segments[starts[b]]].y1;
        for (std::size_t k = starts[b]; k < end; ++k) {
            y0 = std::min(y0, segs[r.segments[k]].y0);
            y1 = std::max(y1, segs[r.segments[k]].y1);
        }
    };
    for (std::size_t b = 0; b < starts.size(); ++b) {
        float y0, y1;
        band_of(b, y0, y1);
        low_above[b] = b == 0 ? y0 : std::min(low_above[b - 1], y0);
    }
    for (std::size_t b = starts.size(); b-- > 0;) {
        float y0, y1;
        band_of(b, y0, y1);
        high_below[b] = b + 1 == starts.size() ? y1 : std::max(high_below[b + 1], y1);
    }
    std::size_t best = 0;
    float widest = kSectionGap * s;
    for (std::size_t b = 1; b < starts.size(); ++b) {
        const float blank = low_above[b - 1] - high_below[b];
        if (blank > widest) {
            widest = blank;
            best = starts[b];
        }
    }
    return best;
}

float median_size(const std::vector<Segment>& segs, const std::vector<std::size_t>& ids) {
    std::vector<float> sizes;
    for (std::size_t id : ids)
        if (segs[id].size > 0) sizes.push_back(segs[id].size);
    return median(std::move(sizes));
}

// The page's blocks in reading order: regions cut at gutters, left side first, and at the
// bands that cross a gutter, top first.
std::vector<Block> layout(const std::vector<Glyph>& glyphs,
                          std::vector<std::vector<std::size_t>>& bands) {
    bands = band_indices(glyphs);
    const std::vector<Segment> segs = segments_of(glyphs, bands);
    std::vector<Block> out;
    std::vector<Region> stack;
    Region whole;
    whole.segments.resize(segs.size());
    std::iota(whole.segments.begin(), whole.segments.end(), std::size_t{0});
    stack.push_back(std::move(whole));
    int cuts = 0;
    while (!stack.empty()) {
        Region r = std::move(stack.back());
        stack.pop_back();
        if (r.segments.empty()) continue;
        const std::size_t n = distinct_bands(segs, r.segments);
        const float s = median_size(segs, r.segments);
        std::optional<Cut> cut;
        if (cuts < kMostCuts && n >= 2 * kColumnLines && s > 0) {
            // A blank across the whole region parts sections stacked one above the other.
            if (const std::size_t below = find_blank(segs, r, s); below > 0) {
                ++cuts;
                Region lower{
                    {r.segments.begin() + static_cast<std::ptrdiff_t>(below), r.segments.end()},
                    r.column};
                r.segments.resize(below);
                stack.push_back(std::move(lower));
                stack.push_back(std::move(r));
                continue;
            }
            // Lines across a gutter are cut away first, so that a title over some of the
            // columns comes before all of them.
            // The fewest lines over a gutter tell it best: levels double up to the most.
            const auto most = std::max<std::size_t>(
                1, static_cast<std::size_t>(kCrossingShare * static_cast<float>(n)));
            for (std::size_t level = 1; !cut && level <= most; level *= 2)
                cut = find_cut(segs, r, bands.size(), level, most, s);
            if (!cut) cut = find_cut(segs, r, bands.size(), 0, 0, s);
        }
        if (cut && cut->crossing.empty()) {
            ++cuts;
            stack.push_back(Region{std::move(cut->right), true});
            stack.push_back(Region{std::move(cut->left), true});
            continue;
        }
        if (cut) {
            // Pieces of bands alike in crossing, top first.
            ++cuts;
            std::vector<Region> pieces;
            for (std::size_t k = 0; k < r.segments.size(); ++k) {
                const std::size_t id = r.segments[k];
                const bool crosses = cut->crossing[segs[id].band];
                if (k == 0 || crosses != cut->crossing[segs[r.segments[k - 1]].band])
                    pieces.push_back(Region{{}, r.column});
                pieces.back().segments.push_back(id);
            }
            for (auto it = pieces.rbegin(); it != pieces.rend(); ++it)
                stack.push_back(std::move(*it));
            continue;
        }
        Block block;
        block.column = r.column;
        for (std::size_t id : r.segments)
            block.glyphs.insert(block.glyphs.end(), segs[id].glyphs.begin(), segs[id].glyphs.end());
        std::sort(block.glyphs.begin(), block.glyphs.end());
        out.push_back(std::move(block));
    }
    return out;
}

// A line of the page with the block it belongs to, in reading order.
struct LaidLine {
    Line line;
    std::size_t block = 0;
    bool column = false;
    bool upright = true;
};

std::vector<LaidLine> laid_lines(const std::vector<Glyph>& glyphs) {
    std::vector<LaidLine> out;
    std::array<std::vector<Glyph>, 4> turns;
    const bool all_upright =
        std::all_of(glyphs.begin(), glyphs.end(), [](const Glyph& g) { return (g.rot & 3) == 0; });
    if (!all_upright)
        for (const Glyph& g : glyphs) turns[g.rot & 3].push_back(g.rot & 3 ? upright(g) : g);
    std::size_t block_id = 0;
    std::vector<std::vector<std::size_t>> page_bands;
    for (std::size_t t = 0; t < turns.size(); ++t) {
        const auto& dir = all_upright ? glyphs : turns[t];
        if (dir.empty() || (all_upright && t > 0)) continue;
        const std::vector<Block> blocks = layout(dir, page_bands);
        for (const Block& block : blocks) {
            // Lines are banded within their block, so that a column's lines never take a
            // raised or lowered letter of the column beside it. A page of one block keeps
            // the page's bands, which are the same.
            const std::size_t first = out.size();
            std::vector<Glyph> own;
            std::vector<std::vector<std::size_t>> own_bands;
            if (blocks.size() > 1) {
                own.reserve(block.glyphs.size());
                for (std::size_t i : block.glyphs) own.push_back(dir[i]);
                own_bands = band_indices(own);
            }
            const auto& from = blocks.size() > 1 ? own : dir;
            for (const auto& members : blocks.size() > 1 ? own_bands : page_bands) {
                LineBand band;
                band.glyphs.reserve(members.size());
                band.y0 = from[members.front()].y0;
                band.y1 = from[members.front()].y1;
                for (std::size_t i : members) {
                    band.y0 = std::min(band.y0, from[i].y0);
                    band.y1 = std::max(band.y1, from[i].y1);
                    band.glyphs.push_back(from[i]);
                }
                LaidLine l;
                if (!band_line(band, l.line)) continue;
                l.block = block_id;
                l.column = block.column;
                l.upright = t == 0;
                out.push_back(std::move(l));
            }
            std::vector<Line> lines;
            for (std::size_t k = first; k < out.size(); ++k)
                lines.push_back(std::move(out[k].line));
            mark_aligned_gaps(lines);
            for (std::size_t k = first; k < out.size(); ++k)
                out[k].line = std::move(lines[k - first]);
            ++block_id;
        }
    }
    // A line-end hyphen before a line that goes on in lower case, in reading order.
    for (std::size_t k = 0; k < out.size(); ++k) {
        Line& l = out[k].line;
        if (l.ends_with_hyphen || l.text.empty()) continue;
        const std::u32string t = decode(l.text);
        const char32_t last = t.back();
        if (last == 0xAD) {
            l.ends_with_hyphen = true;
        } else if ((last == U'-' || last == 0x2010) && k + 1 < out.size() &&
                   out[k + 1].upright == out[k].upright) {
            const std::u32string next = decode(out[k + 1].line.text);
            const char32_t c = next.empty() ? 0 : next.front();
            l.ends_with_hyphen = (c >= 'a' && c <= 'z') || cc::lowercase(c);
        }
    }
    return out;
}

struct PageLine {
    Line line;
    std::u32string text;
    std::string prefix;
    std::size_t block = 0;
    bool upright = true;
};

// What the join test knows of one block's lines; the paragraph gap is the page's.
struct PageStats {
    float body = 0;
    float paragraph_gap = 0;  // 0: no paragraph gap on this page
    bool prose = false;
    float left_margin = 0, right_margin = 0, column_width = 0;
};

bool heading_sized(const Line& l, float body) {
    return l.size > 0 && body > 0 && l.size / body >= kHeading3;
}

std::string heading_prefix(const Line& l, float body) {
    if (!(body > 0 && l.size > 0)) return "";
    const float ratio = l.size / body;
    if (ratio >= kHeading2) return "## ";
    if (ratio >= kHeading3) return "### ";
    return "";
}

float paragraph_gap(const std::vector<PageLine>& lines) {
    std::vector<float> heights;
    for (const auto& pl : lines) heights.push_back(pl.line.top - pl.line.bottom);
    const float mh = median(std::move(heights));
    return mh > 0 ? kParagraphGap * mh : 0;
}

// The margins of the lines [first, last), one block, and whether they are prose.
PageStats block_stats(const std::vector<PageLine>& lines, std::size_t first, std::size_t last,
                      bool column, float body, float gap) {
    PageStats st;
    st.body = body;
    st.paragraph_gap = gap;
    std::vector<const Line*> bodies;
    for (std::size_t k = first; k < last; ++k) {
        const Line& l = lines[k].line;
        if (!l.columnar && !heading_sized(l, body)) bodies.push_back(&l);
    }
    if (bodies.empty()) return st;
    std::vector<float> rights, sizes;
    st.left_margin = bodies.front()->left;
    for (const Line* l : bodies) {
        st.left_margin = std::min(st.left_margin, l->left);
        rights.push_back(l->right);
        sizes.push_back(l->size);
    }
    std::sort(rights.begin(), rights.end(), std::greater<>());
    st.right_margin = bodies.size() < kSecondWidestFrom ? rights[0] : rights[1];
    st.column_width = st.right_margin - st.left_margin;
    const float ms = median(sizes);
    st.prose = ms > 0 && st.column_width >= (column ? kColumnProseWidth : kProseWidth) * ms;
    return st;
}

bool ends_sentence(std::u32string_view t) {
    t = trim_any(t, U"\"')]\u2019\u201D\u00BB\u203A", false);
    if (t.empty()) return false;
    const char32_t c = t.back();
    return c == U'.' || c == U'!' || c == U'?' || c == 0x2026;
}

// True when the start calls for a line break: nothing left, or no lower-case letter.
bool starts_not_lower(std::u32string_view t) {
    t = trim_any(t, U"\"'([\u201C\u201E\u00AB\u2018", true);
    if (t.empty()) return true;
    const char32_t c = t.front();
    return !((c >= 'a' && c <= 'z') || cc::lowercase(c));
}

bool join_with_space(const PageLine& p, const PageLine& l, const PageStats& st) {
    const Line& P = p.line;
    const Line& L = l.line;
    if (!st.prose) return false;
    const float s = std::max(P.size, L.size);
    if (!(s > 0)) return false;
    if (P.columnar || L.columnar) return false;
    if (std::fabs(P.size - L.size) > kSameSize * s) return false;
    if (starts_list_item32(l.text)) return false;
    if (!p.text.empty() && (p.text.back() == U':' || p.text.back() == U';')) return false;
    if (ends_sentence(p.text) && starts_not_lower(l.text)) return false;
    if (P.right - P.left < kShortLine * st.column_width) return false;
    if (P.left - st.left_margin > kIndented * s) return false;
    const float indent = starts_list_item32(p.text) ? kListIndent : kContinuationIndent;
    if (L.left - P.left > s * indent) return false;
    if (P.right + kFitSlack * s + L.first_word_width <= st.right_margin) return false;
    return true;
}

void drop_last_char(std::string& t) {
    if (t.empty()) return;
    std::size_t i = t.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) --i;
    t.resize(i);
}

std::string page_text(const PageContent& page, float doc_body) {
    std::vector<float> sizes;
    for (const Glyph& g : page.glyphs)
        if (!is_space(g) && g.size > 0) sizes.push_back(g.size);
    const float body =
        sizes.size() >= kOwnBodyGlyphs ? std::max(median(std::move(sizes)), doc_body) : doc_body;

    std::vector<PageLine> lines;
    std::vector<bool> column_block;
    for (LaidLine& l : laid_lines(page.glyphs)) {
        PageLine pl;
        pl.text = decode(l.line.text);
        pl.prefix = heading_prefix(l.line, body);
        pl.block = l.block;
        pl.upright = l.upright;
        if (column_block.size() <= l.block) column_block.resize(l.block + 1, false);
        column_block[l.block] = l.column;
        pl.line = std::move(l.line);
        lines.push_back(std::move(pl));
    }
    const float gap = paragraph_gap(lines);
    std::vector<PageStats> stats;  // by block
    for (std::size_t first = 0; first < lines.size();) {
        std::size_t last = first;
        while (last < lines.size() && lines[last].block == lines[first].block) ++last;
        const PageStats st =
            block_stats(lines, first, last, column_block[lines[first].block], body, gap);
        if (stats.size() <= lines[first].block) stats.resize(lines[first].block + 1);
        stats[lines[first].block] = st;
        first = last;
    }

    std::vector<const PlacedImage*> pictures;
    for (const auto& p : page.pictures) pictures.push_back(&p);
    std::stable_sort(
        pictures.begin(), pictures.end(),
        [](const PlacedImage* a, const PlacedImage* b) { return a->anchor > b->anchor; });

    std::string t;
    std::size_t next = 0;
    const PageLine* prev = nullptr;
    const auto para_gap = [&](const Line& p, const Line& l) {
        return gap > 0 && p.bottom - l.top > gap;
    };
    for (const PageLine& cur : lines) {
        bool placed = false;
        // Pictures stand among the upright text; what is left goes before turned text.
        while (next < pictures.size() && (!cur.upright || pictures[next]->anchor >= cur.line.top)) {
            if (!t.empty()) t += "\n\n";
            t += pictures[next++]->markdown;
            placed = true;
        }
        bool new_block = placed || prev == nullptr;
        if (!new_block) {
            const Line& P = prev->line;
            if (prev->block != cur.block) {
                // A word broken at the foot of a column goes on at the top of the next.
                if (P.ends_with_hyphen && prev->prefix.empty() && cur.prefix.empty()) {
                    drop_last_char(t);
                } else {
                    new_block = true;
                }
            } else if (!prev->prefix.empty()) {
                if (cur.prefix == prev->prefix && !para_gap(P, cur.line)) {
                    if (P.ends_with_hyphen) {
                        drop_last_char(t);
                    } else {
                        t += ' ';
                    }
                } else {
                    new_block = true;
                }
            } else if (!cur.prefix.empty()) {
                new_block = true;
            } else if (P.ends_with_hyphen) {
                drop_last_char(t);
            } else if (para_gap(P, cur.line)) {
                new_block = true;
            } else {
                t += join_with_space(*prev, cur, stats[cur.block]) ? ' ' : '\n';
            }
        }
        if (new_block) {
            if (!t.empty()) t += "\n\n";
            t += cur.prefix;
        }
        // File text, so only a prefix of ours can make the line a heading.
        const bool line_start = t.empty() || t.back() == '\n';
        const std::string text = markdown_text::escape_source_text(cur.line.text);
        t += line_start ? markdown_text::escape_line_starts(text) : text;
        prev = &cur;
    }
    for (; next < pictures.size(); ++next) {
        if (!t.empty()) t += "\n\n";
        t += pictures[next]->markdown;
    }
    return t;
}

}  // namespace

std::vector<std::vector<std::size_t>> band_indices(const std::vector<Glyph>& glyphs) {
    std::vector<std::size_t> order;
    order.reserve(glyphs.size());
    for (std::size_t i = 0; i < glyphs.size(); ++i)
        if (finite(glyphs[i])) order.push_back(i);
    std::vector<Glyph> placed;
    placed.reserve(order.size());
    for (std::size_t i : order) placed.push_back(glyphs[i]);
    Cells cells(placed);
    struct Band {
        float y0, y1;
        std::vector<std::size_t> members;
    };
    std::vector<Band> bands;
    for (std::size_t i : order) {
        const Glyph& g = glyphs[i];
        std::size_t found = bands.size();
        if (g.y1 > g.y0) {
            const auto [first, last] = cells.span(g.y0, g.y1);
            for (std::size_t c = first; c < last; ++c)
                for (std::size_t b : cells.cell(c))
                    if (b < found && overlaps(bands[b].y0, bands[b].y1, g)) found = b;
        }
        if (found == bands.size()) {
            bands.push_back(Band{g.y0, g.y1, {i}});
            if (g.y1 > g.y0) {
                const auto [first, last] = cells.span(g.y0, g.y1);
                for (std::size_t c = first; c < last; ++c) cells.cell(c).push_back(found);
            }
            continue;
        }
        Band& band = bands[found];
        const auto [old_first, old_last] = cells.span(band.y0, band.y1);
        band.y0 = std::min(band.y0, g.y0);
        band.y1 = std::max(band.y1, g.y1);
        band.members.push_back(i);
        const auto [first, last] = cells.span(band.y0, band.y1);
        for (std::size_t c = first; c < old_first; ++c) cells.cell(c).push_back(found);
        for (std::size_t c = old_last; c < last; ++c) cells.cell(c).push_back(found);
    }
    std::stable_sort(bands.begin(), bands.end(),
                     [](const Band& a, const Band& b) { return a.y0 + a.y1 > b.y0 + b.y1; });
    std::vector<std::vector<std::size_t>> out;
    out.reserve(bands.size());
    for (Band& b : bands) {
        std::stable_sort(b.members.begin(), b.members.end(),
                         [&](std::size_t a, std::size_t c) { return glyphs[a].x0 < glyphs[c].x0; });
        out.push_back(std::move(b.members));
    }
    return out;
}

std::vector<LineBand> group_bands(const std::vector<Glyph>& glyphs) {
    std::vector<LineBand> out;
    for (const auto& members : band_indices(glyphs)) {
        LineBand band;
        band.y0 = glyphs[members.front()].y0;
        band.y1 = glyphs[members.front()].y1;
        for (std::size_t i : members) {
            band.y0 = std::min(band.y0, glyphs[i].y0);
            band.y1 = std::max(band.y1, glyphs[i].y1);
            band.glyphs.push_back(glyphs[i]);
        }
        out.push_back(std::move(band));
    }
    return out;
}

void mark_line_end_hyphens(std::vector<Glyph>& glyphs) {
    std::vector<std::pair<std::size_t, std::size_t>> ends;  // (first, last) non-space glyph
    for (const auto& members : band_indices(glyphs)) {
        std::size_t first = glyphs.size(), last = glyphs.size();
        for (std::size_t i : members) {
            if (is_space(glyphs[i])) continue;
            if (first == glyphs.size()) first = i;
            last = i;
        }
        if (first != glyphs.size()) ends.emplace_back(first, last);
    }
    for (Glyph& g : glyphs)
        if (g.ch == 0xAD) g.hyphen = true;
    for (std::size_t k = 0; k + 1 < ends.size(); ++k) {
        Glyph& end = glyphs[ends[k].second];
        const uint32_t next = glyphs[ends[k + 1].first].ch;
        if ((end.ch == '-' || end.ch == 0x2010) &&
            ((next >= 'a' && next <= 'z') || cc::lowercase(next)))
            end.hyphen = true;
    }
}

bool band_line(const LineBand& band, Line& out) {
    out = Line{};
    const Glyph* prev = nullptr;
    bool skipped = false;
    bool first_word_done = false;
    bool wide = false;
    std::u32string text;
    std::vector<float> sizes;
    float first_word_end = 0;
    for (const Glyph& c : band.glyphs) {
        if (is_space(c)) {
            if (prev) skipped = true;
            continue;
        }
        if (prev) {
            float s = std::max(prev->size, c.size);
            if (!(s > 0)) s = std::max(prev->y1 - prev->y0, c.y1 - c.y0);
            const float gap = c.x0 - prev->x1;
            if (skipped || (s > 0 && gap > kWordSpace * s)) {
                text += U' ';
                if (!first_word_done) {
                    first_word_done = true;
                    first_word_end = prev->x1;
                }
            }
            if (s > 0 && gap > kWideGap * s) wide = true;
            if (s > 0 && gap > kRecordedGap * s) out.gaps.emplace_back(prev->x1, c.x0);
        } else {
            out.left = c.x0;
        }
        text += static_cast<char32_t>(c.ch);
        if (c.size > 0) sizes.push_back(c.size);
        out.ends_with_hyphen = c.hyphen;
        out.right = c.x1;
        prev = &c;
        skipped = false;
    }
    if (!prev) return false;
    out.bottom = band.glyphs.front().y0;
    out.top = band.glyphs.front().y1;
    for (const Glyph& g : band.glyphs) {
        out.bottom = std::min(out.bottom, g.y0);
        out.top = std::max(out.top, g.y1);
    }
    out.size = median(std::move(sizes));
    out.first_word_width = (first_word_done ? first_word_end : out.right) - out.left;
    out.columnar = wide || has_leaders(text);
    out.text = encode(text);
    return true;
}

void mark_aligned_gaps(std::vector<Line>& lines) {
    // For each upper line: its gaps by left edge, with the furthest right edge so far. A gap
    // of the lower line meets one of them when some gap starting before its right edge
    // reaches past its left edge.
    std::vector<std::pair<float, float>> upper;
    std::vector<float> reach;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        upper = lines[i].gaps;
        std::sort(upper.begin(), upper.end());
        reach.resize(upper.size());
        for (std::size_t k = 0; k < upper.size(); ++k)
            reach[k] = k == 0 ? upper[k].second : std::max(reach[k - 1], upper[k].second);
        bool met = false;
        for (const auto& [b0, b1] : lines[i + 1].gaps) {
            const auto end = std::lower_bound(
                upper.begin(), upper.end(), b1,
                [](const std::pair<float, float>& a, float v) { return a.first < v; });
            const std::size_t n = static_cast<std::size_t>(end - upper.begin());
            if (n > 0 && b0 < reach[n - 1]) {
                met = true;
                break;
            }
        }
        if (met) lines[i].columnar = lines[i + 1].columnar = true;
    }
}

std::vector<Line> group_lines(const std::vector<Glyph>& glyphs) {
    std::vector<Line> lines;
    for (LaidLine& l : laid_lines(glyphs)) lines.push_back(std::move(l.line));
    return lines;
}

bool starts_list_item(std::string_view text) { return starts_list_item32(decode(text)); }

bool is_label(std::string_view word) { return is_label32(decode(word)); }

std::string pages_to_markdown_with_images(const std::vector<PageContent>& pages) {
    std::vector<float> sizes;
    for (const PageContent& p : pages)
        for (const Glyph& g : p.glyphs)
            if (!is_space(g) && g.size > 0) sizes.push_back(g.size);
    const float doc_body = median(std::move(sizes));
    std::string out;
    for (const PageContent& p : pages) {
        std::string t = page_text(p, doc_body);
        if (t.empty()) continue;
        if (!out.empty()) out += "\n\n";
        out += t;
    }
    return out;
}

}  // namespace tavvel_lib::convert::pdf_extract
