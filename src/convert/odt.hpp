#pragma once
// OpenDocument text files to Markdown, read straight from the package's XML: headings by
// outline level, paragraphs, flat bullet lists, pipe tables and the pictures the package
// stores. Styles, link targets and fields are dropped.

#include <filesystem>
#include <string>
#include <vector>

#include "convert/assets.hpp"
#include "convert/converted.hpp"
#include "convert/xml.hpp"
#include "convert/zip.hpp"
#include "util/result.hpp"

namespace tavvel_lib::convert::odt {

// The names and attributes of ODT elements are read as those of every package.
using xml::local_name;
inline std::optional<std::string> get_attr(const xml::Element& element, std::string_view local) {
    return xml::attr(element, local);
}

// An unsigned decimal with an optional leading "+"; nothing for other text or a value too large.
std::optional<uint8_t> parse_u8(const std::optional<std::string>& text);
std::optional<uint32_t> parse_u32(const std::optional<std::string>& text);

// "content.xml" as UTF-8 text, read within 64 MiB.
Result<std::string> read_content_xml(zip::Archive& archive);

// The body walk. An XML error ends it early and keeps what was built; the cancel flag, the
// 1000-column row and the bounds of tables and output end it with an error.
Result<std::string> parse_odt_content_xml(std::string content, zip::Archive& archive,
                                          assets::AssetCollector& collector,
                                          const CancelFlag* cancel = nullptr);

// Appends each pending picture reference and a blank line, then empties the list.
void flush_images(std::string& out, std::vector<std::string>& pending);

Result<ConvertedDocument> convert(const SourceFile& source, const std::string& fallback_title,
                                  const std::string& source_path, const CancelFlag& cancel);

}  // namespace tavvel_lib::convert::odt
