/*
 * Chooses a converter by the file name's extension and hands it the source, a fallback title, the
 * path text and the cancel flag. The choice rests on the name alone, and each failure before a
 * converter starts is a message about the extension.
 */
#include "convert/dispatch.hpp"

#include "convert/docx.hpp"
#include "convert/formats.hpp"
#include "convert/html.hpp"
#include "convert/odt.hpp"
#include "convert/pdf.hpp"
#include "convert/rtf.hpp"
#include "text/case_fold.hpp"
#include "util/text.hpp"

namespace tavvel_lib::convert {

std::optional<std::string> file_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    const std::size_t dot = name.rfind('.');
    // A name that ends in a dot, such as "report.", passes this test and gives an empty extension,
    // not a missing one.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    if (!util::valid_utf8(ext)) return std::nullopt;
    return ext;
}

Result<ConvertedDocument> convert_to_markdown_with(const SourceFile& source,
                                                   const CancelFlag& cancel) {
    const std::filesystem::path& path = source.path;
    const auto raw = file_extension(path);
    if (!raw) return fail(std::string(kNoExtension));
    // Lower-casing first lets "DOCX" and "docx" find the same format, and an unsupported extension
    // is shown lower-cased in the message.
    const std::string ext = text::lower_full(*raw);
    const std::string title = fallback_title(path);
    const std::string text = source_path_text(path);
    const formats::ImportFormat* format = formats::find(ext);
    if (!format) return fail("Unsupported format: " + ext);
    switch (format->converter) {
        case formats::Converter::Docx:
            return docx::convert(source, title, text, cancel);
        case formats::Converter::Pdf:
            return pdf::convert(source, title, text, cancel);
        case formats::Converter::Odt:
            return odt::convert(source, title, text, cancel);
        case formats::Converter::Rtf:
            return rtf::convert(source, title, text, cancel);
        case formats::Converter::Html:
            return html::convert(source, title, text, cancel);
        case formats::Converter::LegacyDoc:
            return fail(std::string(kLegacyDoc));
    }
    // Reached only when the table holds a converter value that no case above names.
    return fail("Unsupported format: " + ext);
}

}  // namespace tavvel_lib::convert
