#include "convert/pdf_extract.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

#include "convert/char_class.hpp"
#include "convert/markdown_text.hpp"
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
    for (char32_t c : text) cc::append_utf8(out, c);
    return out;
}

float median(std::vector<float> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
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
    const std::string lower1 = cc::lower(encode(w1));
    static constexpr std::array<std::string_view, 19> kKeywords = {
        "art.",    "art",   "article",  "section",  "sec.",   "clause", "rozdział",
        "chapter", "dział", "ust.",     "pkt",      "pkt.",   "lit.",   "załącznik",
        "aneks",   "annex", "appendix", "schedule", "exhibit"};
    if (std::find(kKeywords.begin(), kKeywords.end(), lower1) != kKeywords.end()) {
        if (w.size() < 2) return false;
        const std::u32string& w2 = w[1];
        const char32_t c = w2[0];
        if (ascii_digit(c) || ascii_capital(c) || cc::uppercase(c)) return true;
        const std::string lower2 = cc::lower(encode(w2));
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

struct PageLine {
    Line line;
    std::u32string text;
    std::string prefix;
};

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

PageStats page_stats(const std::vector<PageLine>& lines, float body) {
    PageStats st;
    st.body = body;
    std::vector<float> heights;
    for (const auto& pl : lines) heights.push_back(pl.line.top - pl.line.bottom);
    const float mh = median(heights);
    if (mh > 0) st.paragraph_gap = kParagraphGap * mh;
    std::vector<const Line*> bodies;
    for (const auto& pl : lines)
        if (!pl.line.columnar && !heading_sized(pl.line, body)) bodies.push_back(&pl.line);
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
    st.prose = ms > 0 && st.column_width >= kProseWidth * ms;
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
    for (Line& l : group_lines(page.glyphs)) {
        PageLine pl;
        pl.text = decode(l.text);
        pl.prefix = heading_prefix(l, body);
        pl.line = std::move(l);
        lines.push_back(std::move(pl));
    }
    const PageStats st = page_stats(lines, body);

    std::vector<const PlacedImage*> pictures;
    for (const auto& p : page.pictures) pictures.push_back(&p);
    std::stable_sort(
        pictures.begin(), pictures.end(),
        [](const PlacedImage* a, const PlacedImage* b) { return a->anchor > b->anchor; });

    std::string t;
    std::size_t next = 0;
    const PageLine* prev = nullptr;
    const auto para_gap = [&](const Line& p, const Line& l) {
        return st.paragraph_gap > 0 && p.bottom - l.top > st.paragraph_gap;
    };
    for (const PageLine& cur : lines) {
        bool placed = false;
        while (next < pictures.size() && pictures[next]->anchor >= cur.line.top) {
            if (!t.empty()) t += "\n\n";
            t += pictures[next++]->markdown;
            placed = true;
        }
        bool new_block = placed || prev == nullptr;
        if (!new_block) {
            const Line& P = prev->line;
            if (!prev->prefix.empty()) {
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
                t += join_with_space(*prev, cur, st) ? ' ' : '\n';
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
    for (const LineBand& band : group_bands(glyphs)) {
        Line l;
        if (band_line(band, l)) lines.push_back(std::move(l));
    }
    mark_aligned_gaps(lines);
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
