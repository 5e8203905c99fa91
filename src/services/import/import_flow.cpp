// A foreign file made into an unsaved Markdown document: the file is opened once and what was
// opened is judged, then the conversion of that descriptor on the blocking pool is awaited a
// bounded time; the worker builds the front matter with a first memory block guessed without a
// model and stages the pictures.

#include "services/import/import_flow.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <system_error>
#include <utility>

#include "convert/dispatch.hpp"
#include "database/database.hpp"
#include "filesystem/frontmatter.hpp"
#include "filesystem/paths.hpp"
#include "filesystem/private_files.hpp"
#include "runtime/runtime.hpp"
#include "services/documents/memory_block.hpp"
#include "services/import/import_target.hpp"
#include "services/workspace/garbage_collector.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::services::import {

namespace fs = std::filesystem;
namespace fm = filesystem::frontmatter;
namespace mb = services::memory_block;
using tavvel_lib::convert::CancelFlag;

namespace {

// Lets the worker see the end of the import, however the import ends.
struct RaiseOnExit {
    // Shared with the worker, because after a time-out the worker still reads the flag when
    // import_file has returned.
    std::shared_ptr<CancelFlag> flag;
    ~RaiseOnExit() { flag->store(true); }
};

}  // namespace

std::string too_large_message(uint64_t size) {
    // A megabyte here is 1048576 bytes, so a file of 52953088 bytes is reported as 50.5 MB.
    return fmt::format("File too large ({:.1f} MB). Maximum supported size is 50 MB.",
                       static_cast<double>(size) / 1048576.0);
}

filesystem::read_gate::ReadScope import_read_scope(
    const filesystem::TavvelConfig& config, const filesystem::write_guard::WriteGuard& guard) {
    return filesystem::read_gate::ReadScope{config, guard.user_config_folder()};
}

// A missing import_id becomes an explicit null, so the key is present in every answer.
Json to_json(const ConversionResult& r) {
    return Json{{"title", r.title},
                {"content", r.content},
                {"frontmatter", r.frontmatter},
                {"source_format", r.source_format},
                {"source_path", r.source_path},
                {"warnings", r.warnings},
                {"document_id", r.document_id},
                {"suggested_target_path", r.suggested_target_path},
                {"import_id", r.import_id ? Json(*r.import_id) : Json(nullptr)},
                {"pictures", r.pictures}};
}

// Runs on the worker: converts the source, fills and serializes the front matter, then stages the
// pictures. A conversion or front matter error ends it, while a staging error costs just the
// pictures.
Result<ConversionResult> convert_for_import(const tavvel_lib::convert::SourceFile& source,
                                            const fs::path& app_data, std::string suggested_target,
                                            const staging::KeepSet& keep, const CancelFlag& cancel,
                                            const ImportHooks* hooks) {
    const fs::path& path = source.path;
    auto doc = TRY(tavvel_lib::convert::convert_to_markdown_with(source, cancel));

    auto record = fm::DocumentFrontmatter::for_import(doc.title);
    const fs::path source_name = fs::path(doc.source_path).filename();
    // Just the file name is recorded, not the folder. An empty name leaves the field unset.
    if (!source_name.empty()) record.source_file = source_name.native();
    record.converted = std::chrono::system_clock::now();

    const std::string file_name = path.filename().native();
    // A name that is not valid UTF-8 is passed as empty, so the guess then rests on the text
    // alone.
    const auto block =
        mb::bootstrap_memory_heuristic(doc.markdown, util::valid_utf8(file_name) ? file_name : "");
    // The block has to be in the record before serialize_frontmatter runs below, or it would be
    // missing from the document.
    if (!block.nothing_to_store()) {
        record.tavvel = mb::to_yaml(block);
        log::info("[Import] Layer 0 bootstrap: type={} lang={}",
                  util::debug_opt(block.document_type), util::debug_opt(block.language));
    }
    // The caller gets the same id that is written into the front matter.
    std::string document_id = record.id;
    std::string frontmatter = TRY(fm::serialize_frontmatter(record));

    // Made from the converted assets rather than the staged files, so previews are returned even
    // when staging fails.
    std::vector<PreviewPicture> pictures = preview_pictures(doc.assets);
    std::optional<std::string> import_id;
    if (!doc.assets.empty()) {
        if (hooks && hooks->before_stage) hooks->before_stage();
        // An import given up on stages nothing: nobody would ever commit it.
        TRY(tavvel_lib::convert::check_cancel(cancel));
        auto staged = staging::stage(app_data, doc.assets, keep);
        if (staged) {
            // An import_id is set only when staging succeeded. Without assets, or after a failure,
            // it stays empty.
            import_id = std::move(*staged);
        } else {
            log::warn("[Import] asset staging failed: {}", staged.error().message());
            // The text is still worth having, so the loss is reported as a warning beside it and
            // the import goes on.
            doc.warnings.push_back(
                std::to_string(doc.assets.size()) +
                " image(s) could not be prepared for saving and will be missing");
        }
    }
    // The parts of doc are moved out here, so anything that reads them must come earlier.
    return ConversionResult{std::move(doc.title),       std::move(doc.markdown),
                            std::move(frontmatter),     std::move(doc.source_format),
                            std::move(doc.source_path), std::move(doc.warnings),
                            std::move(document_id),     std::move(suggested_target),
                            std::move(import_id),       std::move(pictures)};
}

// Opens the file once under the read rules and turns the error kinds into messages for the user.
// These carry a display name instead of the full path.
Result<OpenedSource> open_source(const ImportPlace& place, const fs::path& path) {
    auto opened =
        filesystem::read_gate::open_judged(path, import_read_scope(place.config, place.guard));
    if (!opened) {
        const std::string name = filesystem::paths::display_name(path);
        const Error& why = opened.error();
        if (why.is(ErrorKind::NotFound)) return fail("File not found: " + name);
        if (why.is(ErrorKind::NotRegularFile))
            return fail("Cannot import " + name + ": it is not a regular file");
        // A refusal is passed on as it is, without the "Conversion failed" prefix.
        if (why.is(ErrorKind::Refused)) return fail(why);
        return fail(why.prefixed("Conversion failed: "));
    }
    // Shared ownership keeps the descriptor open until the last holder lets go, which may be a
    // worker that outlives the request.
    return OpenedSource{
        path, std::make_shared<const filesystem::private_files::OpenedFile>(std::move(*opened))};
}

// Picks the target, checks the size, hands the conversion to the blocking pool and waits up to the
// limit. The target is only suggested and, in some cases, granted; no Markdown file is written
// here.
Result<ConversionResult> import_file(const ImportPlace& place, const OpenedSource& source,
                                     const std::optional<fs::path>& target_folder,
                                     std::shared_ptr<const ImportHooks> hooks) {
    const auto& config = place.config;
    auto& guard = place.guard;
    const fs::path& path = source.path;
    const auto& file = source.file;
    // Into a workspace folder when one is named; else beside the source, granted below.
    fs::path target;
    if (target_folder) {
        // The named folder is checked against the guard's workspace roots before a free name is
        // looked for in it.
        const fs::path folder =
            TRY(import_target_folder(*target_folder, guard.canonical_roots(config)));
        target = TRY(free_markdown_target(folder, path));
    } else {
        target = TRY(sibling_markdown_target(path));
    }
    // The suggestion is text and may lose bytes that are not UTF-8; `target` keeps the exact path
    // for the grant below.
    std::string suggested = util::lossy_utf8(target.native());
    const auto size = static_cast<uint64_t>(file->st.st_size);
    // The size comes from the opened file's own status, not from a second look at the path, and is
    // checked before any worker starts.
    if (size > kMaxImportFileBytes) return fail(too_large_message(size));

    const bool gesture = guard.is_gesture_allowed(path, config);
    // Read here and moved into the worker, so the worker needs no access to the database.
    auto keep = services::garbage_collector::referenced_import_ids(place.db);
    auto cancel = std::make_shared<CancelFlag>(false);
    // Raises the flag on every way out, including the early return on a time-out. After a normal
    // finish the worker is done and the flag has no effect.
    const RaiseOnExit raise{cancel};

    // The worker owns what it reads: on a time-out it runs on after this answer.
    auto work = place.runtime.spawn_blocking([path, file, app_data = config.app_data(),
                                              suggested = std::move(suggested),
                                              keep = std::move(keep), cancel, hooks]() mutable {
        if (hooks && hooks->before_convert) hooks->before_convert();
        // SourceFile gets the bare descriptor number; the captured `file` is what keeps it open
        // during the conversion.
        const tavvel_lib::convert::SourceFile source{path, file->fd.get()};
        auto made =
            convert_for_import(source, app_data, std::move(suggested), keep, *cancel, hooks.get());
        if (hooks && hooks->finished) hooks->finished(made);
        return made;
    });
    // Hooks bring their own time limit; without them the standard one applies.
    const auto limit = hooks ? hooks->timeout : kImportTimeout;
    if (work.wait_for(limit) != std::future_status::ready) {
        // The worker stops at its converter's next check point, or before staging.
        return fail(std::string("Conversion timed out: the file may be too large or complex"));
    }
    // A placeholder, so that `made` exists outside the try block; work.get() replaces it or
    // throws.
    Result<ConversionResult> made = fail(std::string("no result"));
    try {
        // get() rethrows what the worker threw. Ordinary conversion errors arrive inside the
        // Result instead and are handled after the try block, with a different prefix.
        made = work.get();
    } catch (const std::exception& e) {
        return fail(std::string("Conversion task failed: ") + e.what());
    }
    if (!made) return fail(made.error().prefixed("Conversion failed: "));
    // A target in a workspace folder is its root's to cover; one beside the source is granted.
    if (!target_folder && gesture) {
        // Reached only after a successful conversion, so an import that failed or timed out grants
        // nothing.
        guard.allow_path(target);
    } else if (!target_folder) {
        // The import still succeeds without the grant; the log tells why a later save beside the
        // source may be refused. The name comes from a foreign file, so its control characters are
        // escaped before logging.
        log::warn(
            "convert_for_import: {} was not opened by a gesture; the sibling target is not "
            "granted",
            util::escape_controls(filesystem::paths::display_name(path)));
    }
    return made;
}

}  // namespace tavvel_lib::services::import
