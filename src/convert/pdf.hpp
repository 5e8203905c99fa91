#pragma once
// PDF files to Markdown: every page read under the engine's lock (glyphs, geometry, then the
// planned pictures rendered and cropped), the text built after the lock is released.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "convert/assets.hpp"
#include "convert/converted.hpp"
#include "convert/pdf_engine.hpp"
#include "convert/pdf_extract.hpp"
#include "util/result.hpp"

namespace tavvel_lib::convert::pdf {

inline constexpr int kMaxPages = 5000;
inline constexpr uint64_t kMaxPictures = 64;
inline constexpr uint64_t kMaxPictureBytes = uint64_t{100} << 20;
inline constexpr int kPictureSeconds = 20;

struct HarvestedDocument {
    std::vector<pdf_extract::PageContent> pages;
    std::vector<uint32_t> scanned_pages;  // 1-based, ascending
    uint64_t decorative = 0;
    uint64_t over_limit = 0;
    uint64_t render_failed = 0;
    uint64_t rotated = 0;
    // Pictures left out because their image declares more pixels than may be decoded, and
    // the largest such image.
    uint64_t too_large = 0;
    uint32_t largest_width = 0, largest_height = 0;
};

// Reads every page of the open document; the caller holds the engine's lock.
Result<HarvestedDocument> harvest_document(pdf_engine::Document& doc,
                                           const std::filesystem::path& path,
                                           const CancelFlag& cancel,
                                           std::vector<std::string>& warnings,
                                           assets::AssetCollector& collector);

// The conversion of one PDF file through `engine`, which it opens under the engine's lock.
Result<ConvertedDocument> convert_with(pdf_engine::Engine& engine, const SourceFile& source,
                                       const std::string& title, const std::string& source_path,
                                       const CancelFlag& cancel);

// The conversion the import dispatch calls for "pdf": the poppler engine.
Result<ConvertedDocument> convert(const SourceFile& source, const std::string& title,
                                  const std::string& source_path, const CancelFlag& cancel);

// Runs of more than two line feeds cut to two; any other character ends a run.
std::string collapse_blank_lines(std::string_view text);

}  // namespace tavvel_lib::convert::pdf
