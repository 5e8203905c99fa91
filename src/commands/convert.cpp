#include "commands/convert.hpp"

#include "commands/args.hpp"
#include "convert/staging.hpp"
#include "filesystem/unicode_space.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"

namespace tavvel_lib::commands::convert {

Result<uint64_t> commit_import_assets_inner(const filesystem::TavvelConfig& config,
                                            filesystem::write_guard::WriteGuard& guard,
                                            std::string_view import_id,
                                            const std::filesystem::path& md_path) {
    const auto id = util::parse_uuid(filesystem::trim_space(import_id));
    if (!id || util::is_nil_uuid(*id)) return fail("Invalid import id");
    TRY(guard.check_writes({md_path}, config));
    auto stats = tavvel_lib::convert::staging::commit(config.app_data(), *id, md_path);
    if (!stats) return fail(stats.error().prefixed("Could not place the document's images: "));
    for (const auto& written : stats->written) guard.allow_path_transient(written);
    if (stats->skipped > 0) {
        log::warn("[Import] commit {}: skipped {} non-asset staging entries", *id, stats->skipped);
    }
    log::info("[Import] commit {}: {} written, {} already present, {} failed", *id,
              stats->written.size(), stats->already_present, stats->failed);
    if (stats->failed > 0) {
        return fail(std::to_string(stats->failed) +
                    " of the document's images could not be written; the rest are in place");
    }
    return static_cast<uint64_t>(stats->written.size());
}

}  // namespace tavvel_lib::commands::convert

namespace tavvel_lib::commands {

namespace {

Result<Json> commit_import_assets_command(shell::Invocation& inv) {
    auto import_id = TRY(arg<std::string>(inv, "importId"));
    auto md_path = TRY(path_arg(inv, "mdPath"));
    auto config = TRY(state<filesystem::TavvelConfig>(inv, "fsConfig"));
    auto guard = TRY(state<filesystem::write_guard::WriteGuard>(inv, "writeGuard"));
    return Json(TRY(convert::commit_import_assets_inner(*config, *guard, import_id, md_path)));
}

}  // namespace

void register_convert_commands(CommandTable& table) {
    table.add("commit_import_assets", Subsystem::Import, CommandMode::Async,
              commit_import_assets_command);
}

}  // namespace tavvel_lib::commands
