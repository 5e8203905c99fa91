/*
 * Moves an import's staged pictures into place in a fixed order: check the id, ask the write
 * guard, commit the staging folder, grant the written paths, then report failures.
 */
#include "services/import/commit_pictures.hpp"

#include <string>

#include "services/import/staging.hpp"
#include "text/trim.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"

namespace tavvel_lib::services::import {

Result<uint64_t> commit_pictures(const filesystem::TavvelConfig& config,
                                 filesystem::write_guard::WriteGuard& guard,
                                 std::string_view import_id, const std::filesystem::path& md_path) {
    const auto id = util::parse_uuid(text::trim_space(import_id));
    if (!id || util::is_nil_uuid(*id)) return fail("Invalid import id");
    // Asked before staging is touched, so a refused Markdown path commits nothing.
    TRY(guard.check_writes({md_path}, config));
    auto stats = staging::commit(config.app_data(), *id, md_path);
    if (!stats) return fail(stats.error().prefixed("Could not place the document's images: "));
    // Runs before the failure check below, so pictures that were written are granted even when
    // others failed and the call returns an error.
    for (const auto& written : stats->written) guard.allow_path_transient(written);
    if (stats->skipped > 0) {
        log::warn("[Import] commit {}: skipped {} non-asset staging entries", *id, stats->skipped);
    }
    log::info("[Import] commit {}: {} written, {} already present, {} failed", *id,
              stats->written.size(), stats->already_present, stats->failed);
    if (stats->failed > 0) {
        // The count lets the user know the import is partly done.
        return fail(std::to_string(stats->failed) +
                    " of the document's images could not be written; the rest are in place");
    }
    return static_cast<uint64_t>(stats->written.size());
}

}  // namespace tavvel_lib::services::import
