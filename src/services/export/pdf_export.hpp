#pragma once
// The PDF export of one document, its steps in order around the renderer: the images checked
// and staged, the fonts written, the style copied with the title, the text prepared, the
// image references rewritten, the header, the foreign images filtered out, the render and the
// cross-reference repair.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/export/export_images.hpp"
#include "services/export/pdf_style.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::pdf_export {

struct PdfExportRequest {
    std::string content;
    std::string title;
    bool include_metadata = false;
    std::optional<std::string> font_family;
    std::vector<ExportImage> images;
};

struct PdfExportFolders {
    std::filesystem::path temp;   // where the image folder of one export is made
    std::filesystem::path fonts;  // the export fonts' folder, kept between exports
};

// "# " + the title on one line, dollars escaped + "\n\n" + date + "\n\n---\n\n".
std::string export_header(std::string_view title, std::string_view date);

// The bytes of the PDF, or the message of the first failure. `date` is what the header shows;
// `warnings`, when given, gets what the reader should know of a PDF that was made.
Result<std::string> export_pdf(const PdfExportRequest& request, const PdfExportFolders& folders,
                               std::string_view date, StyleOnce& style = process_style(),
                               std::vector<std::string>* warnings = nullptr);

}  // namespace tavvel_lib::services::pdf_export
