/*
 * Runs two import commands and registers the whole import set. Committing an import checks the id
 * and the target Markdown file first, then places the staged images and reports how many were
 * written. The preview opens its source, checks the size and hands the open file to a worker,
 * waiting only for a limited time. Both take the configuration and the write guard from the
 * services, and their errors carry a text meant for the user.
 */
#include "commands/convert.hpp"

#include "commands/args.hpp"

#include <future>
#include <system_error>

#include "convert/html_preview.hpp"
#include "convert/staging.hpp"
#include "filesystem/paths.hpp"
#include "text/trim.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"

namespace tavvel_lib::commands::convert {

Result<uint64_t> commit_import_assets_inner(const filesystem::TavvelConfig& config,
                                            filesystem::write_guard::WriteGuard& guard,
                                            std::string_view import_id,
                                            const std::filesystem::path& md_path) {
    // Blanks around the id are accepted, but text that is no UUID and the all-zero UUID are both
    // refused before a path is looked at.
    const auto id = util::parse_uuid(text::trim_space(import_id));
    if (!id || util::is_nil_uuid(*id)) return fail("Invalid import id");
    // This must come before the commit, since a refused Markdown file must leave no images placed
    // for it.
    TRY(guard.check_writes({md_path}, config));
    auto stats = tavvel_lib::convert::staging::commit(config.app_data(), *id, md_path);
    if (!stats) return fail(stats.error().prefixed("Could not place the document's images: "));
    // Runs before the check of `failed`, so the files that were written are allowed in the guard
    // even when others could not be.
    for (const auto& written : stats->written) guard.allow_path_transient(written);
    if (stats->skipped > 0) {
        log::warn("[Import] commit {}: skipped {} non-asset staging entries", *id, stats->skipped);
    }
    log::info("[Import] commit {}: {} written, {} already present, {} failed", *id,
              stats->written.size(), stats->already_present, stats->failed);
    // A partial failure is an error although the written files stay: with 3 written and 1 failed,
    // the caller gets the message for 1 image and not the count 3.
    if (stats->failed > 0) {
        return fail(std::to_string(stats->failed) +
                    " of the document's images could not be written; the rest are in place");
    }
    // Files already present are not counted: 2 written and 3 present gives 2.
    return static_cast<uint64_t>(stats->written.size());
}

}  // namespace tavvel_lib::commands::convert

namespace tavvel_lib::commands {

namespace {

Result<Json> commit_import_assets_command(const Services& svc, shell::Invocation& inv) {
    auto import_id = TRY(arg<std::string>(inv, "importId"));
    auto md_path = TRY(path_arg(inv, "mdPath"));
    auto config = svc.config.get();
    auto guard = svc.write_guard.get();
    return Json(TRY(convert::commit_import_assets_inner(*config, *guard, import_id, md_path)));
}

// The file is opened once, here; the page is made from that descriptor on the blocking pool.
// A page that takes too long is dropped, and the worker is left to finish on its own.
Result<Json> convert_to_html_preview_command(const Services& svc, shell::Invocation& inv) {
    const std::filesystem::path path = TRY(path_arg(inv, "path"));
    auto config = svc.config.get();
    auto guard = svc.write_guard.get();
    auto opened =
        filesystem::read_gate::open_judged(path, convert::import_read_scope(*config, *guard));
    if (!opened) {
        // A missing file gets its own message and a refusal passes through unchanged; other errors
        // get the prefix.
        const Error& why = opened.error();
        if (why.is(ErrorKind::NotFound))
            return fail("File not found: " + filesystem::paths::display_name(path));
        if (why.is(ErrorKind::Refused)) return fail(why);
        return fail(why.prefixed("HTML conversion failed: "));
    }
    // The size comes from the stat held with the open file, so the limit is applied before a
    // worker starts. Exactly 50 MiB passes, one byte more is refused.
    const uint64_t size = static_cast<uint64_t>(opened->st.st_size);
    if (size > convert::kPreviewMaxBytes) return fail(convert::too_large_message(size));
    // Shared ownership keeps the descriptor open for the worker, which may still be reading after
    // a timeout has ended this call.
    const convert::OpenedSource file =
        std::make_shared<const filesystem::private_files::OpenedFile>(std::move(*opened));
    const auto hooks = inv.app().try_state<convert::PreviewHooks>();
    const auto limit = hooks ? hooks->timeout : convert::kPreviewLimit;
    auto page = inv.app().runtime().spawn_blocking([path, file, hooks] {
        if (hooks && hooks->before_convert) hooks->before_convert();
        return tavvel_lib::convert::convert_to_html({path, file->fd.get()});
    });
    if (page.wait_for(limit) != std::future_status::ready)
        return fail(std::string("Preview timed out: the file may be too large or complex"));
    // A placeholder that lets get() sit inside the try. An exception from the worker is rethrown
    // there and becomes "Conversion task failed", while an ordinary conversion error arrives as a
    // value and is prefixed below.
    Result<std::string> made = fail(std::string("no page"));
    try {
        made = page.get();
    } catch (const std::exception& e) {
        return fail(std::string("Conversion task failed: ") + e.what());
    }
    if (!made) return fail(made.error().prefixed("HTML conversion failed: "));
    return Json(std::move(*made));
}

}  // namespace

void register_convert_commands(CommandTable& table) {
    table.add("convert_to_html_preview", Subsystem::Import, CommandMode::Async,
              convert_to_html_preview_command);
    table.add("commit_import_assets", Subsystem::Import, CommandMode::Async,
              commit_import_assets_command);
    table.add("convert_for_import", Subsystem::Import, CommandMode::Async,
              convert::convert_for_import_command);
    // The two scans walk the folder in their own bodies, so they are added as blocking with the
    // bound kSourceScan; the preview sends its work to the pool itself.
    table.add_blocking("find_converted_markdown", Subsystem::Import, convert::kSourceScan,
                       convert::find_converted_markdown_command);
    table.add_blocking("list_source_pairs", Subsystem::Import, convert::kSourceScan,
                       convert::list_source_pairs_command);
    table.add("classify_imported_document", Subsystem::Import, CommandMode::Async,
              convert::classify_imported_document_command);
}

}  // namespace tavvel_lib::commands
