#pragma once
// The positioned characters of a PDF, page by page, to one Markdown text: lines by bands,
// headings by type size, wrapped lines joined into paragraphs, pictures placed between the
// lines at their heights. Pure computation; the harvest fills the records.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavvel_lib::convert::pdf_extract {

// One character in page points, y upward; white space already a plain space.
struct Glyph {
    uint32_t ch = ' ';
    float x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    float size = 0;  // 0 or less: not known
    bool hyphen = false;
    // The direction the text runs, in quarter turns clockwise: 0 left to right, 1 downwards,
    // 2 right to left upside down, 3 upwards. The box stays upright on the page.
    uint8_t rot = 0;
};

// A captured picture or its omission marker, placed before the first line whose top is at
// or below `anchor`.
struct PlacedImage {
    std::string markdown;
    float anchor = 0;
};

struct PageContent {
    std::vector<Glyph> glyphs;
    std::vector<PlacedImage> pictures;
};

struct LineBand {
    float y0 = 0, y1 = 0;
    std::vector<Glyph> glyphs;
};

struct Line {
    std::string text;
    std::vector<std::pair<float, float>> gaps;
    float size = 0;
    float bottom = 0, top = 0;
    float left = 0, right = 0;
    float first_word_width = 0;
    bool ends_with_hyphen = false;
    bool columnar = false;
};

// The page's bands top first, glyphs left to right within each. A glyph joins the oldest
// band it overlaps by more than half the taller height. Glyphs without a finite box are
// left out.
std::vector<LineBand> group_bands(const std::vector<Glyph>& glyphs);
// The same bands as indices into `glyphs`.
std::vector<std::vector<std::size_t>> band_indices(const std::vector<Glyph>& glyphs);
// Marks U+00AD, and a "-" or U+2010 ending its line when the next line begins with a
// lower-case letter, as hyphens (for a reader that marks none itself).
void mark_line_end_hyphens(std::vector<Glyph>& glyphs);
// The band's line; false for a band of spaces only.
bool band_line(const LineBand& band, Line& out);
// Neighbouring lines whose recorded gaps overlap become columnar.
void mark_aligned_gaps(std::vector<Line>& lines);

// The page's lines in reading order: text turned a quarter is read along its own direction
// after the upright text; within one direction the page is cut at gutters into columns,
// read in turn, and at the lines that run across a gutter (titles, figures, footers).
std::vector<Line> group_lines(const std::vector<Glyph>& glyphs);

bool starts_list_item(std::string_view text);
bool is_label(std::string_view word);

std::string pages_to_markdown_with_images(const std::vector<PageContent>& pages);

}  // namespace tavvel_lib::convert::pdf_extract
