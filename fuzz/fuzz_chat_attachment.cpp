// What the chat attachment store reads from outside: the media-type header of an upload, the
// id and media type of a read, the names found in the folder, and the reference a chat message
// carries. A header value passes whole or not at all, only listed types get an extension,
// only 64 lower-case hex digits pass as an id, a file name's id is its stem, a reference that
// reads keeps the texts it was given, and an upload's bytes must be the image its type names.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "services/chat_history/attachment_wire.hpp"
#include "util/json.hpp"

namespace ca = tavvel_lib::services::chat_attachments;
namespace json = tavvel_lib::util::json;

namespace {

bool printable(std::string_view text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
    }
    return true;
}

void check_header(const std::string& text) {
    const std::string mime = ca::mime_from_headers({{std::string(ca::kMimeHeader), text}});
    FUZZ_REQUIRE(mime == (printable(text) ? text : std::string()));
    FUZZ_REQUIRE(ca::mime_from_headers({{"x-other", text}}).empty());

    auto ext = ca::ext_for_mime(mime);
    bool listed = false;
    for (const auto& t : ca::kMediaTypes) listed = listed || t.mime == mime;
    FUZZ_REQUIRE(ext.has_value() == listed);
    if (!ext) FUZZ_REQUIRE(ext.error().message() == "Unsupported attachment type: " + mime);
}

void check_id(std::string_view text) {
    const bool id = ca::is_attachment_id(text);
    FUZZ_REQUIRE(!id || text.size() == ca::kIdLength);
    for (const char c : id ? text : std::string_view()) {
        FUZZ_REQUIRE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    }
    const auto stem = ca::id_of_file_name(text);
    if (stem) {
        FUZZ_REQUIRE(ca::is_attachment_id(*stem));
        FUZZ_REQUIRE(text.substr(0, stem->size()) == *stem);
        const std::string_view rest = text.substr(stem->size());
        FUZZ_REQUIRE(rest.empty() || (rest[0] == '.' && rest.find('.', 1) == std::string::npos));
    }
    if (id) {
        for (const auto& t : ca::kMediaTypes) {
            const std::string name = std::string(text) + "." + std::string(t.ext);
            FUZZ_REQUIRE(ca::id_of_file_name(name) == text);
            FUZZ_REQUIRE(!ca::id_of_file_name(name + ".tmp"));
        }
    }
}

// The type read from the bytes is a listed one whose signature the bytes start with, and an
// upload is refused exactly when it names another type.
void check_content(std::string_view bytes) {
    const auto mime = ca::image_mime_of(bytes);
    if (mime) {
        const std::string_view signature = *mime == "image/png"    ? "\x89PNG"
                                           : *mime == "image/jpeg" ? "\xff\xd8"
                                           : *mime == "image/gif"  ? "GIF8"
                                                                   : "RIFF";
        FUZZ_REQUIRE(bytes.starts_with(signature));
    }
    for (const auto& t : ca::kMediaTypes) {
        const bool refused = ca::content_mismatch(bytes, t.mime).has_value();
        FUZZ_REQUIRE(refused == (mime != t.mime));
    }
}

void check_reference(std::string_view text) {
    auto value = json::parse_strict(text);
    if (!value) return;
    auto meta = json::read<ca::AttachmentMetaIn>(*value);
    if (!meta) {
        FUZZ_REQUIRE(!meta.error().message().empty());
        return;
    }
    FUZZ_REQUIRE(value->is_object());
    FUZZ_REQUIRE(value->at("id") == meta->id);
    FUZZ_REQUIRE(value->at("mime") == meta->mime);
    if (meta->width) FUZZ_REQUIRE(value->at("width") == *meta->width);
    if (meta->name) FUZZ_REQUIRE(value->at("name") == *meta->name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check_header(text);
    check_id(text);
    check_reference(text);
    check_content(text);
    return 0;
}
