#pragma once
// The page and type settings of the PDF export: a fixed TOML text read once per process and
// checked against the settings the renderer knows, every unknown section, key or type refused.

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tavvel_lib::services::pdf_export {

enum class TextAlign { Left, Center, Right, Justify };

struct BlockStyle {
    double font_size_pt = 11.0;
    bool bold = false;
    TextAlign align = TextAlign::Left;
};

struct PdfStyle {
    // Page size in points, after the orientation.
    double page_width_pt = 595.2756;
    double page_height_pt = 841.8898;
    // Millimetres.
    double margin_top_mm = 20.0;
    double margin_right_mm = 20.0;
    double margin_bottom_mm = 20.0;
    double margin_left_mm = 20.0;
    BlockStyle defaults;
    BlockStyle paragraph;
    BlockStyle code_block{10.0};
    BlockStyle table_header{10.0, true};
    BlockStyle table_cell{10.0};
    BlockStyle image_caption{9.0};
    std::array<BlockStyle, 6> headings{BlockStyle{16.0, true}, BlockStyle{14.0, true},
                                       BlockStyle{12.0, true}, BlockStyle{11.0, true},
                                       BlockStyle{11.0, true}, BlockStyle{11.0, true}};
    // The PDF's document title.
    std::string title;
};

// The export's own style text.
std::string_view export_style_text();

// The style of a TOML text, or a description of its first fault: bad TOML, or a section,
// key, type or value the style does not have.
Result<PdfStyle> read_style(std::string_view toml_text);

// A style read at most once, on first use, its outcome (the style or the message
// "PDF style config error: " + description) kept for every later use.
class StyleOnce {
  public:
    explicit StyleOnce(std::string text) : text_(std::move(text)) {}
    const Result<PdfStyle>& get();

  private:
    std::string text_;
    std::once_flag once_;
    std::optional<Result<PdfStyle>> style_;
};

// The process's style, over export_style_text().
StyleOnce& process_style();

}  // namespace tavvel_lib::services::pdf_export
