// The one table of importable formats: lookups by extension and by media type, in any case.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "convert/formats.hpp"

namespace {

namespace formats = tavvel_lib::convert::formats;
using formats::Converter;

// Each row pairs an extension with its expected converter, and nullopt means find must return
// null. The lookup ignores ASCII case but is otherwise exact: a leading dot, a trailing space, the
// prefix "do", the longer "docxx" and full-width letters all miss.
TEST(ImportFormats, AnExtensionFindsItsRowInAnyCaseAndNothingElseDoes) {
    const struct {
        const char* extension;
        std::optional<Converter> converter;
    } cases[] = {
        {"docx", Converter::Docx}, {"DOCX", Converter::Docx},     {"Pdf", Converter::Pdf},
        {"odt", Converter::Odt},   {"RTF", Converter::Rtf},       {"html", Converter::Html},
        {"HtM", Converter::Html},  {"doc", Converter::LegacyDoc}, {"DOC", Converter::LegacyDoc},
        {"md", std::nullopt},      {"txt", std::nullopt},         {"xlsx", std::nullopt},
        {"", std::nullopt},        {".docx", std::nullopt},       {"docx ", std::nullopt},
        {"docxx", std::nullopt},   {"do", std::nullopt},          {"ｄｏｃｘ", std::nullopt},
    };
    for (const auto& c : cases) {
        const formats::ImportFormat* row = formats::find(c.extension);
        // Compares presence first and stops on a mismatch, because the next lines dereference both
        // the row and the optional.
        ASSERT_EQ(row != nullptr, c.converter.has_value()) << c.extension;
        if (row) {
            EXPECT_EQ(row->converter, *c.converter) << c.extension;
            // The row's own extension must lead back to the same row by address, so an alias such
            // as "HtM" shares its row with the spelling stored there.
            EXPECT_EQ(formats::find(row->extension), row) << c.extension;
        }
    }
}

// Several media types may lead to one row: text/html and application/xhtml+xml both give "html".
TEST(ImportFormats, AMediaTypeFindsTheFormatADownloadIsSavedAs) {
    const struct {
        const char* type;
        const char* extension;  // nullptr: none
    } cases[] = {
        {"application/pdf", "pdf"},
        {"APPLICATION/PDF", "pdf"},
        {"text/rtf", "rtf"},
        {"application/rtf", "rtf"},
        {"text/html", "html"},
        {"application/xhtml+xml", "html"},
        {"application/msword", "doc"},
        {"application/vnd.oasis.opendocument.text", "odt"},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
        {"text/plain", nullptr},
        {"text/markdown", nullptr},
        {"", nullptr},
        {"text/html; charset=utf-8", nullptr},  // parameters are the caller's to strip
    };
    for (const auto& c : cases) {
        const formats::ImportFormat* row = formats::find_media_type(c.type);
        // Keeps a nullptr extension out of the comparison below, which runs when a row was found.
        ASSERT_EQ(row != nullptr, c.extension != nullptr) << c.type;
        if (row) EXPECT_EQ(row->extension, c.extension) << c.type;
    }
}

}  // namespace
