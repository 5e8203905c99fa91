/*
 * Parses attachment metadata and judges headers, MIME types, ids and file names.
 * AttachmentMetaIn::from_json checks only the shape of the JSON, so the id and type tests are
 * separate calls.
 */
#include "commands/chat_attachments_wire.hpp"

#include <algorithm>

namespace tavvel_lib::commands::chat_attachments {

Result<AttachmentMetaIn> AttachmentMetaIn::from_json(const Json& value) {
    auto r = TRY(util::json::ObjectReader::open(value));
    AttachmentMetaIn out;
    out.id = TRY(r.required<std::string>("id"));
    out.mime = TRY(r.required<std::string>("mime"));
    out.width = TRY(r.optional<uint32_t>("width"));
    out.height = TRY(r.optional<uint32_t>("height"));
    out.name = TRY(r.optional<std::string>("name"));
    return out;
}

std::string mime_from_headers(const shell::Headers& headers) {
    const auto it = headers.find(std::string(kMimeHeader));
    if (it == headers.end()) return {};
    const std::string& value = it->second;
    // A value with a byte outside tab and printable ASCII gives the same empty string as a missing
    // header.
    const bool printable = std::all_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
    return printable ? value : std::string();
}

Result<std::string_view> ext_for_mime(std::string_view mime) {
    // The comparison is byte for byte, so another letter case counts as another type.
    for (const MediaType& t : kMediaTypes) {
        if (t.mime == mime) return t.ext;
    }
    return fail("Unsupported attachment type: " + std::string(mime));
}

bool is_attachment_id(std::string_view id) {
    return id.size() == kIdLength && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::optional<std::string_view> id_of_file_name(std::string_view name) {
    // Only the last dot splits: `<id>.png` yields the id, while `<id>.tar.gz` leaves a stem with a
    // dot and is refused. The returned view points into `name`.
    const auto dot = name.rfind('.');
    const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
    if (!is_attachment_id(stem)) return std::nullopt;
    return stem;
}

}  // namespace tavvel_lib::commands::chat_attachments
