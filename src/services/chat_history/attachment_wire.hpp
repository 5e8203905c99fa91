#pragma once
// What the chat attachment store reads from outside: the reference a chat message carries,
// what a media-type header may hold, which media types are taken and under which extension,
// and what an attachment id looks like. Pure functions over text, so they can be checked (and
// fuzzed) without a data folder.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/invocation.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::chat_attachments {

// The attachment reference a chat message carries. Unknown keys are ignored.
struct AttachmentMetaIn {
    std::string id;
    std::string mime;
    std::optional<uint32_t> width;
    std::optional<uint32_t> height;
    std::optional<std::string> name;

    static Result<AttachmentMetaIn> from_json(const Json& value);
};

// The request header that carries an uploaded attachment's media type.
inline constexpr std::string_view kMimeHeader = "x-attachment-mime";

// A taken media type and the extension its files get, in the order the collection tries them.
struct MediaType {
    std::string_view mime;
    std::string_view ext;
};
inline constexpr std::array<MediaType, 4> kMediaTypes{{
    {"image/png", "png"},
    {"image/jpeg", "jpg"},
    {"image/webp", "webp"},
    {"image/gif", "gif"},
}};

// Length of an id: the SHA-256 digest of the bytes in lower-case hexadecimal.
inline constexpr std::size_t kIdLength = 64;

// The media type the headers name: the header's value when every byte is a tab or a visible
// ASCII character (0x20 to 0x7E), else (and without the header) the empty text.
std::string mime_from_headers(const shell::Headers& headers);

// The extension of a taken media type (compared exactly), or
// "Unsupported attachment type: " + the media type.
Result<std::string_view> ext_for_mime(std::string_view mime);

// The media type the bytes themselves are: a PNG, JPEG, GIF or WebP signature followed by a
// header that decodes (a picture size above zero and the fields its format allows). Nothing
// for any other bytes, a cut header included.
std::optional<std::string_view> image_mime_of(std::string_view bytes);

// The refusal of bytes that are not the image their media type says: nothing when they are.
std::optional<std::string> content_mismatch(std::string_view bytes, std::string_view mime);

// True for exactly 64 characters of "0"-"9" and "a"-"f".
bool is_attachment_id(std::string_view id);

// The id of a file name "<id>.<ext>": the name without its last extension when that is a
// well-formed id, else nothing. A leftover "<id>.png.tmp" gives nothing.
std::optional<std::string_view> id_of_file_name(std::string_view name);

}  // namespace tavvel_lib::services::chat_attachments
