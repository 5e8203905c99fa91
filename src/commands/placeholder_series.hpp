#pragma once
// Writing into a folder the user chose: a Markdown series (one source filled once per row,
// each written as a new file under the name given for its row) and one PDF or HTML file
// whose bytes the page already holds. Everything that can refuse the whole call is checked
// before the first byte is written; after that a row that cannot be written is reported and
// the series goes on. Nothing existing is ever replaced.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/placeholder_output.hpp"
#include "commands/placeholder_plan.hpp"
#include "filesystem/write_guard.hpp"
#include "lib/command_table.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::filesystem {
class TavvelConfig;
}

namespace tavvel_lib::commands::placeholders {

inline constexpr std::size_t kMaxOutputBytes = 67'108'864;
// The request headers that carry write_filled_output's texts beside a raw-bytes payload,
// percent-encoded UTF-8.
inline constexpr std::string_view kDirectoryHeader = "directory";
inline constexpr std::string_view kFilenameHeader = "filename";

// One row that was not written.
struct SeriesFailure {
    std::size_t row = 0;   // position in the rows, from 0
    std::string filename;  // as passed, trimmed
    std::string error;
};
// Keys in the order "row", "filename", "error".
void to_json(Json& j, const SeriesFailure& f);

// Every row lands in exactly one of the two lists, each in row order.
struct SeriesResult {
    std::vector<GeneratedDocument> created;
    std::vector<SeriesFailure> failed;
};
// Keys in the order "created", "failed".
void to_json(Json& j, const SeriesResult& r);

struct SeriesRequest {
    std::string source_text;
    std::vector<Row> rows;
    std::string directory;
    std::vector<std::string> filenames;
};

// The series: every whole-call check in the command's task, then filling and writing on the
// blocking pool, one row after the other.
Result<SeriesResult> generate_filled_documents_inner(
    shell::Invocation& inv, SeriesRequest request, const filesystem::TavvelConfig& config,
    const filesystem::write_guard::WriteGuard& guard);

// A checked target of write_filled_output: the path, and its folder held open as judged.
struct OutputTarget {
    std::filesystem::path path;
    filesystem::write_guard::WriteTarget resolved;
};
// The checks of one output file in their order: the byte count, the folder, the name, the
// kind (".pdf", ".html", ".htm", any case), the write guard.
Result<OutputTarget> output_target(const filesystem::TavvelConfig& config,
                                   const filesystem::write_guard::WriteGuard& guard,
                                   std::string_view directory, std::string_view filename,
                                   std::size_t byte_count);

}  // namespace tavvel_lib::commands::placeholders

namespace tavvel_lib::commands {

// Adds plan_filled_documents, placeholder_suggest_unique_filename, placeholder_target_exists,
// generate_filled_documents and write_filled_output.
void register_placeholder_series_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
