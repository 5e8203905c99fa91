/*
 * Turns a Markdown document into PDF bytes, with a header block on request. The text passes
 * through a chain of string rewrites, and the map of staged images made before them serves both to
 * rewrite references and to decide which images the filter lets through. The first failing step
 * ends the export with its error.
 */
#include "services/export/pdf_export.hpp"

#include "markdown/document.hpp"
#include "services/export/font_folder.hpp"
#include "services/export/image_filter.hpp"
#include "services/export/image_staging.hpp"
#include "services/export/math_dollars.hpp"
#include "services/export/pdf_renderer.hpp"
#include "services/export/soft_breaks.hpp"
#include "services/export/xref_repair.hpp"

namespace tavvel_lib::services::pdf_export {

std::string export_header(std::string_view title, std::string_view date) {
    std::string line(title);
    // A heading ends with its line, so a break in the title would push the rest of it into the
    // body; "A\nB" becomes "A B".
    for (char& c : line)
        if (c == '\r' || c == '\n') c = ' ';
    return "# " + escape_math_dollars(line) + "\n\n" + std::string(date) + "\n\n---\n\n";
}

Result<std::string> export_pdf(const PdfExportRequest& request, const PdfExportFolders& folders,
                               std::string_view date, StyleOnce& style_once,
                               std::vector<std::string>* warnings) {
    const auto checked = TRY(check_export_images(request.images));
    StagedImages staged;
    if (!checked.empty()) staged = TRY(stage_images(folders.temp, checked));

    std::optional<std::string_view> key;
    if (request.font_family) key = *request.font_family;
    RenderFonts fonts;
    fonts.regular = TRY(export_fonts::prepare_fonts(folders.fonts, key));
    const export_fonts::ExtraFaces extra = TRY(export_fonts::prepare_extra_faces(folders.fonts));
    fonts.fallback = extra.fallback;
    fonts.mono = extra.mono;

    const Result<PdfStyle>& shared = style_once.get();
    if (!shared) return fail(shared.error());
    // Copied because the style behind the reference is shared, and the title belongs to this
    // export alone.
    PdfStyle style = *shared;
    style.title = request.title;

    // The front matter holds the document's id and private notes, not for the page.
    std::string_view content = request.content;
    content.remove_prefix(markdown::front_matter_length(content));
    std::string body = escape_math_dollars(preserve_soft_line_breaks(content));
    body = rewrite_image_references(body, staged.map);
    // Added after the escaping and rewriting, so the header function escapes the title itself, but
    // before the filter, which therefore sees the title too.
    if (request.include_metadata) body = export_header(request.title, date) + body;

    const auto allowed = allowed_images(staged.map);
    auto filtered = filter_images(body, allowed);
    if (!filtered) return fail(filtered.error().prefixed("PDF generation failed: "));
    RenderOptions options;
    options.warnings = warnings;
    auto pdf = render_pdf(*filtered, style, fonts, allowed, options);
    // Done before the result is looked at, so a failed render clears its images too.
    staged.folder.remove();
    if (!pdf) return fail(pdf.error().prefixed("PDF generation failed: "));

    if (auto patch = build_xref_repair_patch(*pdf)) pdf->append(*patch);
    return std::move(*pdf);
}

}  // namespace tavvel_lib::services::pdf_export
