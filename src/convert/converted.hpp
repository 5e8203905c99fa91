#pragma once
// What every converter is handed and gives back: the converted document, the cancel flag
// it checks at its check points, the fallback title and the source path text.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "convert/assets.hpp"
#include "util/result.hpp"

namespace tavvel_lib::convert {

// The result of one conversion; the Markdown has no front matter.
struct ConvertedDocument {
    std::string title;
    std::string markdown;
    std::string source_format;
    std::string source_path;
    std::vector<std::string> warnings;
    std::vector<assets::ExtractedAsset> assets;
};

// The file a converter reads: the descriptor its caller opened once and judged a regular file
// (filesystem::read_gate::open_judged), lent for the conversion, and the path it was chosen
// by, which gives only its name (the extension, the title) and the text of messages. The
// converters read the descriptor from its start and never open the path.
struct SourceFile {
    std::filesystem::path path;
    int fd = -1;
};

// The whole source, at most `max_bytes`, read from its start.
Result<std::string> read_source(const SourceFile& source, std::size_t max_bytes);

// Set once by the import command, only read by the converters.
using CancelFlag = std::atomic<bool>;

inline constexpr std::string_view kCancelledMessage = "Conversion cancelled";

// A failed status when the flag is set.
Status check_cancel(const CancelFlag& cancel);

// The file stem when it has one that is valid UTF-8, else "Untitled".
std::string fallback_title(const std::filesystem::path& path);
// The path's bytes as UTF-8 with ill-formed sequences replaced by U+FFFD.
std::string source_path_text(const std::filesystem::path& path);

// "<part> is larger than <mib> MiB; the file cannot be converted".
Error part_too_large(std::string_view part, uint64_t limit_mib);

}  // namespace tavvel_lib::convert
