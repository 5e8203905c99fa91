#pragma once
// The import commands. `convert_for_import` turns a foreign file into an unsaved Markdown
// document with a ready front matter, its pictures staged and shown, and a free name beside the
// source or in the workspace folder it is given; `commit_import_assets` copies
// those pictures into the "assets" folder beside the saved Markdown file, once the write guard
// admits that file; `classify_imported_document` fills the memory block the front matter still
// lacks from the cloud model's reading of the beginning; `find_converted_markdown` and
// `list_source_pairs` tell which Markdown file was made from which source, by the `source_file`
// key of the front matter.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/converted.hpp"
#include "convert/staging.hpp"
#include "filesystem/config.hpp"
#include "filesystem/private_files.hpp"
#include "filesystem/read_gate.hpp"
#include "filesystem/write_guard.hpp"
#include "lib/command_table.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::commands::convert {

// The preview refuses files above this size before reading them, and waits this long.
inline constexpr uint64_t kPreviewMaxBytes = uint64_t{50} << 20;
inline constexpr std::chrono::milliseconds kPreviewLimit{60'000};
// The scans of a folder for the Markdown files converted from a source: far beyond reading
// the heads of a large folder's files; the pool's own failure is "Task failed: …".
inline constexpr BlockingBound kSourceScan{
    .within = std::chrono::minutes(5),
    .timed_out = "Task failed: the folder scan did not finish in time.",
    .stopping = "Task failed: the program is shutting down.",
    .failed = "Task failed: "};

// Managed state a test adds: a shorter wait, and a point on the worker before the page is made.
struct PreviewHooks {
    std::chrono::milliseconds timeout = kPreviewLimit;
    std::function<void()> before_convert;
};

// The largest source file an import takes; a file of exactly this size is taken.
inline constexpr uint64_t kMaxImportFileBytes = 52'428'800;
// The longest wait for one conversion.
inline constexpr std::chrono::milliseconds kImportTimeout{60'000};
// How much of each Markdown file the source scans read.
inline constexpr std::size_t kScanHeadBytes = 1024;
// The characters of the body the classification sends, and its longest wait for the model.
inline constexpr std::size_t kClassifyExcerptChars = 2000;
inline constexpr std::chrono::milliseconds kClassifyTimeout{10'000};

// "File too large (57.2 MB). Maximum supported size is 50 MB." for a size in bytes.
std::string too_large_message(uint64_t size);

// What the import commands may read: the data folder and the program's folder of the user
// configuration folder, whose files no command hands out.
filesystem::read_gate::ReadScope import_read_scope(
    const filesystem::TavvelConfig& config, const filesystem::write_guard::WriteGuard& guard);
// The source opened once by filesystem::read_gate::open_judged, shared with the worker that
// converts it.
using OpenedSource = std::shared_ptr<const filesystem::private_files::OpenedFile>;

// The pictures of one preview together carry at most this many bytes; the others are
// listed without their data, and come all the same once the document is saved.
inline constexpr uint64_t kPreviewPictureBytes = uint64_t{16} << 20;

// One picture an import brings, for the preview: its content name under "assets/", and its
// bytes as a data address (empty past kPreviewPictureBytes).
struct PreviewPicture {
    std::string name;
    std::string data;
};
void to_json(Json& j, const PreviewPicture& picture);
// The pictures in their order, the data of each as long as the budget lasts.
std::vector<PreviewPicture> preview_pictures(
    const std::vector<tavvel_lib::convert::assets::ExtractedAsset>& assets,
    uint64_t budget = kPreviewPictureBytes);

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

// Managed state a test adds: a shorter wait for the model, and a point between the second read
// and the write.
struct ClassifyHooks {
    std::chrono::milliseconds timeout = kClassifyTimeout;
    std::function<void(const std::filesystem::path&)> before_write;
};

// A free Markdown name for `source` in `folder`: stem.md, else stem-2.md up to stem-99.md. A
// name taken by anything, a dangling link included, is not free. Nothing is created.
Result<std::filesystem::path> free_markdown_target(const std::filesystem::path& folder,
                                                   const std::filesystem::path& source);
// The free Markdown name beside the source.
Result<std::filesystem::path> sibling_markdown_target(const std::filesystem::path& source);
// The folder an import is saved into (`targetFolder`), as the kernel opened it: an existing,
// writable folder inside one of the workspace roots once its links are followed, opened there
// without following any and checked to lie below that root. A folder outside every root, one
// a link leads out of and a missing one are refused with a message naming the folder.
Result<std::filesystem::path> import_target_folder(
    const std::filesystem::path& folder, const std::vector<std::filesystem::path>& canonical_roots);

// The conversion body, on a worker: converts the file the command opened, builds the front
// matter with its first memory block, and stages the pictures unless the import was cancelled
// meanwhile.
Result<ConversionResult> convert_for_import(const tavvel_lib::convert::SourceFile& source,
                                            const std::filesystem::path& app_data,
                                            std::string suggested_target,
                                            const tavvel_lib::convert::staging::KeepSet& keep,
                                            const tavvel_lib::convert::CancelFlag& cancel,
                                            const ImportHooks* hooks = nullptr);

// One Markdown file of a folder and the source its front matter names.
struct SourcePair {
    std::string source_file;
    std::filesystem::path markdown;
};
// The ".md" files directly in the folder whose front matter, within their first
// kScanHeadBytes bytes, has a `source_file`, in directory order. Each file is opened once as
// filesystem::private_files::open_file_for_reading opens it: only regular files that are none
// of `judge`'s private files are read; a file that does not read or parse is passed over.
Result<std::vector<SourcePair>> scan_source_file_frontmatter(
    const std::filesystem::path& folder, const filesystem::private_files::PrivateFiles& judge);

// Gives the number of pictures written.
Result<uint64_t> commit_import_assets_inner(const filesystem::TavvelConfig& config,
                                            filesystem::write_guard::WriteGuard& guard,
                                            std::string_view import_id,
                                            const std::filesystem::path& md_path);

// The command bodies that the registration below adds.
Result<Json> convert_for_import_command(const Services& svc, shell::Invocation& inv);
Result<Json> find_converted_markdown_command(const Services& svc, shell::Invocation& inv);
Result<Json> list_source_pairs_command(const Services& svc, shell::Invocation& inv);
Result<Json> classify_imported_document_command(const Services& svc, shell::Invocation& inv);

}  // namespace tavvel_lib::commands::convert

namespace tavvel_lib::commands {

void register_convert_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
