#pragma once
// The font files the exports carry, compiled into the program as read-only bytes.

#include <string_view>

namespace tavvel_lib::services::export_fonts {

enum class EmbeddedFont {
    LiberationSansRegular,
    LiberationSansBold,
    LiberationSansItalic,
    LiberationMonoRegular,
    OpenDyslexicRegular,
    OpenDyslexicBold,
    LexendRegular,
    LexendBold,
    AtkinsonRegular,
    AtkinsonBold,
};

// The whole file of `font`.
std::string_view embedded_font(EmbeddedFont font);

}  // namespace tavvel_lib::services::export_fonts
