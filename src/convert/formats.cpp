/*
 * Serves lookups into the constant format table: an extension or media type is folded to lower
 * case and compared row by row, and a match comes back as a pointer into the table itself, valid
 * for the whole run.
 */
#include "convert/formats.hpp"

#include "util/text.hpp"

namespace tavvel_lib::convert::formats {

const ImportFormat* find(std::string_view extension) {
    const std::string lower = util::ascii_lower(extension);
    for (const ImportFormat& format : kImportFormats)
        if (format.extension == lower) return &format;
    return nullptr;
}

const ImportFormat* find_media_type(std::string_view media_type) {
    // The "htm" row has two empty slots, so an empty type must name nothing.
    if (media_type.empty()) return nullptr;
    const std::string lower = util::ascii_lower(media_type);
    for (const ImportFormat& format : kImportFormats)
        for (const std::string_view type : format.media_types)
            if (!type.empty() && type == lower) return &format;
    return nullptr;
}

std::vector<std::string> extensions() {
    std::vector<std::string> out;
    out.reserve(kImportFormats.size());
    for (const ImportFormat& format : kImportFormats) out.emplace_back(format.extension);
    return out;
}

}  // namespace tavvel_lib::convert::formats
