#include "commands/export.hpp"

#include "commands/args.hpp"
#include "services/export/html_page.hpp"
#include "services/export/pdf_export.hpp"
#include "shell/folders.hpp"
#include "util/log.hpp"

namespace tavvel_lib::commands {
namespace {

Result<Json> export_to_html_command(shell::Invocation& inv) {
    const auto content = TRY(arg<std::string>(inv, "content"));
    const auto title = TRY(arg<std::string>(inv, "title"));
    const auto include_metadata = TRY(arg<bool>(inv, "includeMetadata"));
    const auto font_family = TRY(opt_arg<std::string>(inv, "fontFamily"));
    const std::string date =
        include_metadata ? services::html_export::local_date_today() : std::string();
    std::optional<std::string_view> key;
    if (font_family) key = *font_family;
    return Json(
        TRY(services::html_export::export_page(content, title, include_metadata, key, date)));
}

// The PDF's bytes as the bridge's raw-bytes answer: a JSON array of numbers would be many
// times the file's size, built whole before it is sent.
Result<shell::Bytes> export_to_pdf_command(shell::Invocation& inv) {
    namespace pdf = services::pdf_export;
    pdf::PdfExportRequest request;
    request.content = TRY(arg<std::string>(inv, "content"));
    request.title = TRY(arg<std::string>(inv, "title"));
    request.include_metadata = TRY(arg<bool>(inv, "includeMetadata"));
    request.font_family = TRY(opt_arg<std::string>(inv, "fontFamily"));
    if (auto images = TRY(opt_arg<std::vector<pdf::ExportImage>>(inv, "images")))
        request.images = std::move(*images);
    const shell::Folders& folders = inv.app().folders();
    const std::string date =
        request.include_metadata ? services::html_export::local_date_today() : std::string();
    std::vector<std::string> warnings;
    const std::string bytes =
        TRY(pdf::export_pdf(request, {folders.temp, shell::export_fonts_dir(folders)}, date,
                            pdf::process_style(), &warnings));
    // The answer is the file's bytes alone, so what the reader should know goes to the log.
    for (const std::string& warning : warnings) log::warn("[Export] {}", warning);
    return shell::Bytes(bytes.begin(), bytes.end());
}

}  // namespace

void register_export_commands(CommandTable& table) {
    table.add("export_to_html", Subsystem::Export, CommandMode::Sync, export_to_html_command);
    table.add_off_thread("export_to_pdf", Subsystem::Export, export_to_pdf_command);
}

}  // namespace tavvel_lib::commands
