/*
 * Looks the extension up in the format table and hands the file to the converter its entry names.
 * The entry must be marked for preview and name one of the two converters tested here; everything
 * else ends in an error.
 */
#include "convert/html_preview.hpp"

#include "convert/dispatch.hpp"
#include "convert/formats.hpp"
#include "convert/odt_preview.hpp"
#include "convert/rtf.hpp"
#include "text/case_fold.hpp"

namespace tavvel_lib::convert {

Result<std::string> convert_to_html(const SourceFile& source) {
    const auto raw = file_extension(source.path);
    if (!raw) return fail(std::string(kNoExtension));
    const std::string ext = text::lower_full(*raw);
    const formats::ImportFormat* format = formats::find(ext);
    if (format && format->preview) {
        if (format->converter == formats::Converter::Rtf) return rtf::convert_to_html(source);
        if (format->converter == formats::Converter::Odt) return odt::preview_page(source);
    }
    return fail("HTML preview not supported for " + ext + " files");
}

}  // namespace tavvel_lib::convert
