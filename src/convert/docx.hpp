#pragma once
// Word files (WordprocessingML packages) to Markdown.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "convert/converted.hpp"
#include "convert/docx_walker.hpp"
#include "convert/zip.hpp"
#include "util/result.hpp"

namespace tavvel_lib::convert::docx {

Result<ConvertedDocument> convert(const SourceFile& source, const std::string& fallback_title,
                                  const std::string& source_path, const CancelFlag& cancel);

// The part's text: nothing when absent, over 64 MiB, unreadable or not UTF-8.
std::optional<std::string> read_part(zip::Archive& archive, std::string_view name);

// Relationship id to target, references in the targets resolved. A set cancel flag ends
// the reading early; the caller checks the flag afterwards.
Rels parse_rels(const std::optional<std::string>& text, const CancelFlag* cancel = nullptr);

}  // namespace tavvel_lib::convert::docx
