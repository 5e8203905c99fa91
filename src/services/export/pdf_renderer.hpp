#pragma once
// The PDF renderer of the export: Markdown read by the CommonMark layer, laid out with pango
// over a cairo PDF surface, in the fonts the export wrote; a font of the machine is taken only
// for characters those lack. It reads no file but the images it is allowed and those fonts.

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "services/export/pdf_style.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::pdf_export {

struct RenderFonts {
    // The family's regular face; its "-Bold", "-Italic" and "-BoldItalic" faces, where they
    // exist, stand beside it under the same stem and extension.
    std::filesystem::path regular;
    // Liberation Sans, for the characters the family lacks; its bold and italic beside it.
    std::filesystem::path fallback;
    std::filesystem::path mono;
    // Faces of the machine for characters none of the above has, subset into the file.
    std::vector<std::filesystem::path> extra = {};
};

// The most pixels an image may hold (its decoded form is kept in memory while it is drawn).
inline constexpr std::size_t kMaxImagePixels = std::size_t{64} << 20;

// The most text pango lays out at once. A longer block is laid out a window at a time, each
// window starting where the last whole line of the one before ended, so that neither time nor
// memory grows faster than the text.
inline constexpr std::size_t kLayoutWindowBytes = 16 * 1024;

struct RenderOptions {
    std::size_t layout_window_bytes = kLayoutWindowBytes;
    // Set, when given, to the most text laid out at once (for tests and benchmarks).
    std::size_t* largest_layout_bytes = nullptr;
    // Given, gets what the reader should know of the result (characters no font has).
    std::vector<std::string>* warnings = nullptr;
};

// The bytes of a complete PDF of `markdown`, or a description of the fault. An image is read
// only when its destination is in `allowed_images`; any other image prints its description.
// Characters the given faces lack are set in a font of the machine that has them.
Result<std::string> render_pdf(std::string_view markdown, const PdfStyle& style,
                               const RenderFonts& fonts,
                               const std::set<std::string, std::less<>>& allowed_images,
                               const RenderOptions& options = {});

}  // namespace tavvel_lib::services::pdf_export
