#pragma once
// The formats an import takes, one row each: the dispatch, the HTML preview, the extension
// groups the pickers offer and the deep-link download all read this table.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tavvel_lib::convert::formats {

enum class Converter { Docx, Pdf, Odt, Rtf, Html, LegacyDoc };

struct ImportFormat {
    std::string_view extension;  // lower case, without the dot
    Converter converter;
    // The Content-Type values a download names the format by; empty ones are unused.
    std::array<std::string_view, 2> media_types;
    bool preview = false;  // the original can be shown as an HTML page beside the Markdown
};

// In the order the pickers list them. A legacy .doc is known, so that it is refused with
// advice rather than as an unknown format.
inline constexpr std::array<ImportFormat, 7> kImportFormats{{
    {"pdf", Converter::Pdf, {"application/pdf", ""}, false},
    {"docx",
     Converter::Docx,
     {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ""},
     false},
    {"doc", Converter::LegacyDoc, {"application/msword", ""}, false},
    {"html", Converter::Html, {"text/html", "application/xhtml+xml"}, false},
    {"htm", Converter::Html, {"", ""}, false},
    {"rtf", Converter::Rtf, {"text/rtf", "application/rtf"}, true},
    {"odt", Converter::Odt, {"application/vnd.oasis.opendocument.text", ""}, true},
}};

// The row of an extension given without its dot, in any ASCII case; nothing for one the
// table does not hold.
const ImportFormat* find(std::string_view extension);

// The row a bare media type names ("text/rtf", without parameters), in any ASCII case;
// nothing when no row does.
const ImportFormat* find_media_type(std::string_view media_type);

// Every extension of the table, in its order.
std::vector<std::string> extensions();

}  // namespace tavvel_lib::convert::formats
