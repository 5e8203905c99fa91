#pragma once
// The import commands. `convert_for_import` turns a foreign file into an unsaved Markdown
// document with a ready front matter, its pictures staged and shown, and a free name beside the
// source or in the workspace folder it is given; `commit_import_assets` copies those pictures
// into the "assets" folder beside the saved Markdown file, once the write guard admits that
// file (both run the import flow of services/import); `classify_imported_document` fills the
// memory block the front matter still lacks from the cloud model's reading of the beginning;
// `find_converted_markdown` and `list_source_pairs` tell which Markdown file was made from
// which source, by the `source_file` key of the front matter.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// How much of each Markdown file the source scans read.
inline constexpr std::size_t kScanHeadBytes = 1024;
// The characters of the body the classification sends, and its longest wait for the model.
inline constexpr std::size_t kClassifyExcerptChars = 2000;
inline constexpr std::chrono::milliseconds kClassifyTimeout{10'000};

// The source opened once by filesystem::read_gate::open_judged, shared with the worker that
// makes its page.
using OpenedSource = std::shared_ptr<const filesystem::private_files::OpenedFile>;

// Managed state a test adds: a shorter wait for the model, and a point between the second read
// and the write.
struct ClassifyHooks {
    std::chrono::milliseconds timeout = kClassifyTimeout;
    std::function<void(const std::filesystem::path&)> before_write;
};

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

// The command bodies that the registration below adds.
Result<Json> convert_for_import_command(const Services& svc, shell::Invocation& inv);
Result<Json> find_converted_markdown_command(const Services& svc, shell::Invocation& inv);
Result<Json> list_source_pairs_command(const Services& svc, shell::Invocation& inv);
Result<Json> classify_imported_document_command(const Services& svc, shell::Invocation& inv);

}  // namespace tavvel_lib::commands::convert

namespace tavvel_lib::commands {

void register_convert_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
