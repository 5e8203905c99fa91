/*
 * Gives the bytes of a compiled-in font as a view between two symbols, one at its start and one
 * just past its end. The first macro declares such a pair for each font, and embedded_font chooses
 * the pair by enum value.
 */
#include "services/export/embedded_fonts.hpp"

#include <cstddef>

// The arrays are declared without a size, so a font's length can come only from the distance to
// its _end symbol. A new font needs a line here, an enum value and a case below.
#define TAVVEL_FONT_SYMBOLS(name)               \
    extern "C" const char tavvel_font_##name[]; \
    extern "C" const char tavvel_font_##name##_end[];
TAVVEL_FONT_SYMBOLS(liberation_sans_regular)
TAVVEL_FONT_SYMBOLS(liberation_sans_bold)
TAVVEL_FONT_SYMBOLS(liberation_sans_italic)
TAVVEL_FONT_SYMBOLS(liberation_mono_regular)
TAVVEL_FONT_SYMBOLS(opendyslexic_regular)
TAVVEL_FONT_SYMBOLS(opendyslexic_bold)
TAVVEL_FONT_SYMBOLS(lexend_regular)
TAVVEL_FONT_SYMBOLS(lexend_bold)
TAVVEL_FONT_SYMBOLS(atkinson_regular)
TAVVEL_FONT_SYMBOLS(atkinson_bold)
#undef TAVVEL_FONT_SYMBOLS

namespace tavvel_lib::services::export_fonts {

namespace {
// Font data can hold zero bytes, so the length is taken from the pointers and not by looking for a
// terminator.
std::string_view span(const char* begin, const char* end) {
    return {begin, static_cast<std::size_t>(end - begin)};
}
}  // namespace

#define TAVVEL_FONT_SPAN(name) span(tavvel_font_##name, tavvel_font_##name##_end)

std::string_view embedded_font(EmbeddedFont font) {
    switch (font) {
        case EmbeddedFont::LiberationSansRegular:
            return TAVVEL_FONT_SPAN(liberation_sans_regular);
        case EmbeddedFont::LiberationSansBold:
            return TAVVEL_FONT_SPAN(liberation_sans_bold);
        case EmbeddedFont::LiberationSansItalic:
            return TAVVEL_FONT_SPAN(liberation_sans_italic);
        case EmbeddedFont::LiberationMonoRegular:
            return TAVVEL_FONT_SPAN(liberation_mono_regular);
        case EmbeddedFont::OpenDyslexicRegular:
            return TAVVEL_FONT_SPAN(opendyslexic_regular);
        case EmbeddedFont::OpenDyslexicBold:
            return TAVVEL_FONT_SPAN(opendyslexic_bold);
        case EmbeddedFont::LexendRegular:
            return TAVVEL_FONT_SPAN(lexend_regular);
        case EmbeddedFont::LexendBold:
            return TAVVEL_FONT_SPAN(lexend_bold);
        case EmbeddedFont::AtkinsonRegular:
            return TAVVEL_FONT_SPAN(atkinson_regular);
        case EmbeddedFont::AtkinsonBold:
            return TAVVEL_FONT_SPAN(atkinson_bold);
    }
    // Reached only by a value outside the enum, since each named one returns above.
    return {};
}

#undef TAVVEL_FONT_SPAN

}  // namespace tavvel_lib::services::export_fonts
