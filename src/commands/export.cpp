#include "commands/export.hpp"

#include "commands/args.hpp"
#include "services/export/html_page.hpp"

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

}  // namespace

void register_export_commands(CommandTable& table) {
    table.add("export_to_html", Subsystem::Export, CommandMode::Sync, export_to_html_command);
}

}  // namespace tavvel_lib::commands
