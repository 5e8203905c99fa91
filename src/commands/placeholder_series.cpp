/*
 * Serves the commands that plan, check and write files in a folder the user chose. The writing
 * commands work in two stages: the command's own task checks sizes, folder and names and has the
 * write guard resolve the targets, then a job on the blocking pool writes through the folder
 * handle obtained there. A refusal in the first stage fails the whole call with nothing written.
 * In the second stage a series collects failures row by row, while the single output file reports
 * its one failure as the command's error.
 */
#include "commands/placeholder_series.hpp"

#include <memory>
#include <utility>

#include "commands/args.hpp"
#include "commands/placeholder_fill.hpp"
#include "commands/placeholder_pool.hpp"
#include "commands/placeholders.hpp"
#include "filesystem/config.hpp"
#include "filesystem/paths.hpp"
#include "placeholders/parser.hpp"
#include "placeholders/value_check.hpp"
#include "text/case_fold.hpp"

namespace tavvel_lib::commands::placeholders {

namespace {

namespace fs = std::filesystem;
using filesystem::write_guard::WriteGuard;
using filesystem::write_guard::WriteTarget;

// Judges the name's ending and not the bytes. Lower-casing first lets "Report.PDF" pass.
bool is_output_kind(std::string_view name) {
    const std::string lower = text::lower_full(name);
    std::string_view n = lower;
    return n.ends_with(".pdf") || n.ends_with(".html") || n.ends_with(".htm");
}

// Row by row on the pool: fill, bound, create-new write in the judged folder.
SeriesResult write_series(const WriteTarget& folder, const fs::path& directory,
                          const std::string& source, const std::vector<Row>& rows,
                          const std::vector<std::string>& names) {
    // Each row ends in one push_back, to failed before a continue or to created at the end of the
    // pass, so the two lists together hold as many entries as there are rows.
    SeriesResult out;
    // Extracted once, because the source is the same for each row and only the values change.
    const auto placeholders = tavvel_lib::placeholders::parser::extract_placeholders(source);
    // One index serves both rows and names, which relies on the caller having refused lists of
    // different length.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const fs::path target = directory / names[i];
        // A row whose cell does not fit its placeholder's type makes no file.
        if (auto why = tavvel_lib::placeholders::value_check::check_values(placeholders, rows[i])) {
            out.failed.push_back({i, names[i], std::move(*why)});
            continue;
        }
        const std::string filled = fill(source, rows[i]);
        // Checked on the result, since long values can make a small source grow far beyond its own
        // limit. A text of exactly kMaxFilledBytes still passes.
        if (filled.size() > kMaxFilledBytes) {
            out.failed.push_back({i, names[i], "The filled document is too large to save."});
            continue;
        }
        // The create-new write also settles names given twice in one call: the first row makes the
        // file, the second lands in failed. The same happens when a file appeared under the name
        // after the plan was made.
        if (auto written = write_new_bytes_at(folder.parent.get(), names[i], target, filled);
            !written) {
            out.failed.push_back({i, names[i], written.error().message()});
            continue;
        }
        out.created.push_back({filesystem::paths::norm(target), names[i]});
    }
    return out;
}

}  // namespace

void to_json(Json& j, const SeriesFailure& f) {
    j = Json::object();
    j["row"] = f.row;
    j["filename"] = f.filename;
    j["error"] = f.error;
}

void to_json(Json& j, const SeriesResult& r) {
    j = Json::object();
    j["created"] = r.created;
    j["failed"] = r.failed;
}

Result<SeriesResult> generate_filled_documents_inner(shell::Invocation& inv, SeriesRequest request,
                                                     const filesystem::TavvelConfig& config,
                                                     const WriteGuard& guard) {
    // Besides bounding the work, this refuses zero rows, which the job below depends on: with no
    // name to resolve, folder would stay null and be dereferenced.
    TRY(check_row_count(request.rows.size()));
    if (request.source_text.size() > kMaxSourceBytes)
        return fail("The document is too large to fill.");
    if (request.filenames.size() != request.rows.size())
        return fail("The file names do not match the rows.");
    TRY(check_output_dir(request.directory));
    std::vector<std::string> names;
    names.reserve(request.filenames.size());
    // What is kept is the name check_file_name returns, not the one requested, so the failure
    // entries and the files use the same spelling.
    for (const std::string& requested : request.filenames)
        names.push_back(TRY(check_file_name(requested)));

    // Every target is judged before the first is written. Each name is judged itself, never
    // what a link there leads to; all lie in one folder, held open from here to the writes.
    const fs::path directory(request.directory);
    // A single snapshot for the loop, so the names of one call are all judged against the same
    // state.
    const auto snapshot = guard.snapshot(config);
    std::shared_ptr<WriteTarget> folder;
    for (const std::string& name : names) {
        auto resolved = TRY(guard.resolve_write(directory / name, snapshot, /*follow_leaf=*/false));
        if (resolved.parent_missing) return fail("Output folder does not exist");
        // The first resolved target is kept for its open folder handle. The later ones are
        // resolved for their verdict and then dropped, as the names share one folder.
        if (!folder) folder = std::make_shared<WriteTarget>(std::move(resolved));
    }

    // The job owns all it uses. on_blocking_pool can stop waiting at its time limit or at shutdown
    // while the job is still running, so a reference to request, config or guard could dangle. For
    // the same reason, an answer that the task did not finish does not mean that no files were
    // written.
    auto work = [folder, directory, source = std::move(request.source_text),
                 rows = std::move(request.rows), names = std::move(names)] {
        return write_series(*folder, directory, source, rows, names);
    };
    return on_blocking_pool(inv, "generate_filled_documents", std::move(work));
}

Result<OutputTarget> output_target(const filesystem::TavvelConfig& config, const WriteGuard& guard,
                                   std::string_view directory, std::string_view filename,
                                   std::size_t byte_count) {
    // The cheapest check comes first, before the folder is touched. Exactly kMaxOutputBytes is
    // still accepted.
    if (byte_count > kMaxOutputBytes) return fail("The file is too large to save.");
    TRY(check_output_dir(directory));
    const std::string name = TRY(check_file_name(filename));
    if (!is_output_kind(name)) return fail("Only a PDF or HTML file can be saved here.");
    fs::path path = fs::path(std::string(directory)) / name;
    auto resolved = TRY(guard.resolve_write(path, config, /*follow_leaf=*/false));
    if (resolved.parent_missing) return fail("Output folder does not exist");
    // The folder handle travels inside resolved, so the caller has to keep the OutputTarget alive
    // until the write is done.
    return OutputTarget{std::move(path), std::move(resolved)};
}

}  // namespace tavvel_lib::commands::placeholders

namespace tavvel_lib::commands {
namespace {

namespace ph = placeholders;
namespace fs = std::filesystem;
using filesystem::write_guard::WriteGuard;

Result<Json> plan_filled_documents(shell::Invocation& inv) {
    const std::string directory = TRY(path_arg(inv, "directory"));
    std::string pattern = TRY(arg<std::string>(inv, "filename"));
    std::vector<ph::Row> rows = TRY(arg<std::vector<ph::Row>>(inv, "rows"));
    TRY(ph::check_row_count(rows.size()));
    TRY(ph::check_output_dir(directory));
    // Planning looks up names in the folder for each row, possibly many per row once numbering
    // starts, so it runs on the pool. plan_series takes its arguments by reference, and the
    // closure holding them lives through the call.
    auto work = [directory = fs::path(directory), pattern = std::move(pattern),
                 rows = std::move(rows)] { return ph::plan_series(directory, pattern, rows); };
    return Json(TRY(ph::on_blocking_pool(inv, "plan_filled_documents", std::move(work))));
}

Result<Json> placeholder_suggest_unique_filename(shell::Invocation& inv) {
    const std::string directory = TRY(path_arg(inv, "directory"));
    const std::string filename = TRY(arg<std::string>(inv, "filename"));
    return Json(TRY(ph::suggest_unique_filename(directory, filename)));
}

Result<Json> placeholder_target_exists(shell::Invocation& inv) {
    const std::string directory = TRY(path_arg(inv, "directory"));
    const std::string filename = TRY(arg<std::string>(inv, "filename"));
    return Json(ph::target_exists(directory, filename));
}

// Collects the arguments in one request and leaves the checks to generate_filled_documents_inner.
// The local config and guard handles stay alive through that call, which takes both by reference.
Result<Json> generate_filled_documents(const Services& svc, shell::Invocation& inv) {
    ph::SeriesRequest request;
    request.source_text = TRY(arg<std::string>(inv, "sourceText"));
    request.rows = TRY(arg<std::vector<ph::Row>>(inv, "rows"));
    request.directory = TRY(path_arg(inv, "directory"));
    request.filenames = TRY(arg<std::vector<std::string>>(inv, "filenames"));
    auto config = svc.config.get();
    auto guard = svc.write_guard.get();
    return Json(TRY(ph::generate_filled_documents_inner(inv, std::move(request), *config, *guard)));
}

// The bytes come either as the JSON array "contents" or as the raw-bytes payload with the
// folder and the name in request headers; both meet the same checks in the same order.
Result<Json> write_filled_output(const Services& svc, shell::Invocation& inv) {
    std::string directory, filename;
    std::shared_ptr<const shell::Bytes> contents;
    if (const shell::Bytes* raw = inv.bytes()) {
        directory = TRY(path_header(inv, ph::kDirectoryHeader));
        filename = TRY(header_text(inv, ph::kFilenameHeader));
        // Copied so that the job shares ownership of the bytes and does not depend on the
        // invocation's payload if the wait is given up.
        contents = std::make_shared<const shell::Bytes>(*raw);
    } else {
        directory = TRY(path_arg(inv, "directory"));
        filename = TRY(arg<std::string>(inv, "filename"));
        contents = std::make_shared<const shell::Bytes>(TRY(arg<shell::Bytes>(inv, "contents")));
    }
    auto config = svc.config.get();
    auto guard = svc.write_guard.get();
    auto target = std::make_shared<ph::OutputTarget>(
        TRY(ph::output_target(*config, *guard, directory, filename, contents->size())));
    auto work = [target, contents] {
        // A view over the shared bytes, without a second copy; the captured contents pointer keeps
        // them alive during the write.
        const std::string_view bytes(reinterpret_cast<const char*>(contents->data()),
                                     contents->size());
        return ph::write_new_bytes_at(target->resolved.parent.get(), target->resolved.leaf,
                                      target->path, bytes);
    };
    // Two results are unpacked here. This TRY handles a failure of the pool task itself, and the
    // next one the Status that the write returned. Leaving out the second would report a refused
    // write as a created file.
    const Status written = TRY(ph::on_blocking_pool(inv, "write_filled_output", std::move(work)));
    TRY(written);
    // The reply names the file from the checked path, so the page sees the name actually used.
    return Json(ph::GeneratedDocument{filesystem::paths::norm(target->path),
                                      filesystem::paths::norm(target->path.filename())});
}

}  // namespace

void register_placeholder_series_commands(CommandTable& table) {
    table.add("plan_filled_documents", Subsystem::Export, CommandMode::Async,
              plan_filled_documents);
    table.add("placeholder_suggest_unique_filename", Subsystem::Export, CommandMode::Async,
              placeholder_suggest_unique_filename);
    table.add("placeholder_target_exists", Subsystem::Export, CommandMode::Async,
              placeholder_target_exists);
    table.add("generate_filled_documents", Subsystem::Export, CommandMode::Async,
              generate_filled_documents);
    table.add("write_filled_output", Subsystem::Export, CommandMode::Async, write_filled_output);
}

}  // namespace tavvel_lib::commands
