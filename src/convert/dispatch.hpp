#pragma once
// The one entry point of import conversion: the file's extension chooses the converter.

#include <filesystem>

#include "convert/converted.hpp"
#include "util/result.hpp"

namespace tavvel_lib::convert {

inline constexpr std::string_view kNoExtension = "File has no extension";
inline constexpr std::string_view kLegacyDoc =
    "Legacy .doc format is not supported. Please save the file as .docx in Word first, then "
    "import the .docx file.";

// The part of the file name after its last dot; nothing when there is no dot, the only dot
// leads the name, or the extension is not UTF-8.
std::optional<std::string> file_extension(const std::filesystem::path& path);

// Runs the converter of the lower-cased extension of the source's name on the calling thread.
// The file is not read before a converter is chosen; a converter's error comes back unchanged.
Result<ConvertedDocument> convert_to_markdown_with(const SourceFile& source,
                                                   const CancelFlag& cancel);

}  // namespace tavvel_lib::convert
