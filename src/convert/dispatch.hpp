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

// Runs the converter of the lower-cased extension on the calling thread. The file is not
// touched before a converter is chosen; a converter's error comes back unchanged.
Result<ConvertedDocument> convert_to_markdown_with(const std::filesystem::path& path,
                                                   const CancelFlag& cancel);

}  // namespace tavvel_lib::convert
