#pragma once
// The import of one foreign file into an unsaved Markdown document: the source opened once and
// judged, a free name chosen in the workspace folder given or beside the source, the conversion
// of what was opened on the blocking pool awaited within a bound, the front matter with a first
// memory block guessed without a model, and the pictures staged until the document is saved.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "convert/converted.hpp"
#include "filesystem/config.hpp"
#include "filesystem/private_files.hpp"
#include "filesystem/read_gate.hpp"
#include "filesystem/write_guard.hpp"
#include "services/import/preview_pictures.hpp"
#include "services/import/staging.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::database {
class Database;
}
namespace tavvel_lib::runtime {
class Runtime;
}

namespace tavvel_lib::services::import {

// The largest source file an import takes; a file of exactly this size is taken.
inline constexpr uint64_t kMaxImportFileBytes = 52'428'800;
// The longest wait for one conversion.
inline constexpr std::chrono::milliseconds kImportTimeout{60'000};

// "File too large (57.2 MB). Maximum supported size is 50 MB." for a size in bytes.
std::string too_large_message(uint64_t size);

// What the import commands may read: the data folder and the program's folder of the user
// configuration folder, whose files no command hands out.
filesystem::read_gate::ReadScope import_read_scope(
    const filesystem::TavvelConfig& config, const filesystem::write_guard::WriteGuard& guard);

// The unsaved document an import gives the front end.
struct ConversionResult {
    std::string title;
    std::string content;      // the Markdown body, without front matter
    std::string frontmatter;  // the serialized block for the new document
    std::string source_format;
    std::string source_path;
    std::vector<std::string> warnings;
    std::string document_id;
    std::string suggested_target_path;
    std::optional<std::string> import_id;  // the staging folder; none without pictures
    std::vector<PreviewPicture> pictures;
};
// The reply's JSON object, keys in field order, a missing import id as null.
Json to_json(const ConversionResult& result);

// Managed state a test adds: a shorter wait for the conversion, a point on the worker before
// the conversion, one between the conversion and the staging of its pictures, and the worker's
// own outcome as it ends.
struct ImportHooks {
    std::chrono::milliseconds timeout = kImportTimeout;
    std::function<void()> before_convert;
    std::function<void()> before_stage;
    std::function<void(const Result<ConversionResult>&)> finished;
};

// What one import works with, from the caller's services.
struct ImportPlace {
    const filesystem::TavvelConfig& config;
    filesystem::write_guard::WriteGuard& guard;
    const database::Database& db;
    runtime::Runtime& runtime;
};

// The source of an import, opened once and judged; what the worker converts is what was
// judged, whatever the path names by then.
struct OpenedSource {
    std::filesystem::path path;
    std::shared_ptr<const filesystem::private_files::OpenedFile> file;
};
// Opens the file the user named. A missing file, a pipe or a device (refused without being
// waited on or read) and a private file of the program are refused in words naming it.
Result<OpenedSource> open_source(const ImportPlace& place, const std::filesystem::path& path);

// Imports the opened source into `target_folder` when one is given, else beside the source (a
// name there is granted to the write guard when the source came by the user's gesture). The
// conversion runs on the blocking pool; past the hooks' wait (kImportTimeout without hooks)
// the import answers that it timed out and raises the worker's cancel flag, so the worker
// stages nothing.
Result<ConversionResult> import_file(const ImportPlace& place, const OpenedSource& source,
                                     const std::optional<std::filesystem::path>& target_folder,
                                     std::shared_ptr<const ImportHooks> hooks = nullptr);

// The worker's part, on the calling thread: converts the file opened, builds the front matter
// with its first memory block, and stages the pictures unless `cancel` was raised meanwhile.
Result<ConversionResult> convert_for_import(const tavvel_lib::convert::SourceFile& source,
                                            const std::filesystem::path& app_data,
                                            std::string suggested_target,
                                            const staging::KeepSet& keep,
                                            const tavvel_lib::convert::CancelFlag& cancel,
                                            const ImportHooks* hooks = nullptr);

}  // namespace tavvel_lib::services::import
