/*
 * Judges attachment references, media types, image headers and file names from text and bytes
 * alone, with no I/O. kMediaTypes ties the parts together: ext_for_mime searches it by media type,
 * while image_mime_of returns its entries by position. content_mismatch asks image_mime_of what
 * the bytes are, which tries the four format checks in turn, and compares that with the declared
 * type. The format checks read fixed header offsets through small byte helpers that test no
 * bounds, so each check has to prove the size before it reads.
 */
#include "services/chat_history/attachment_wire.hpp"

#include <algorithm>

namespace tavvel_lib::services::chat_attachments {

// The id and media type are read as plain text here; their form is tested separately by
// is_attachment_id and ext_for_mime. The first failing key ends the read with its error.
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
    const bool printable = std::all_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
    // One refused byte discards the whole value instead of being cut out. An empty header passes
    // the test as well, so a caller sees the same empty text for absent, empty and refused.
    return printable ? value : std::string();
}

Result<std::string_view> ext_for_mime(std::string_view mime) {
    for (const MediaType& t : kMediaTypes) {
        if (t.mime == mime) return t.ext;
    }
    return fail("Unsupported attachment type: " + std::string(mime));
}

namespace {

// The cast keeps bytes from 0x80 up positive: 0xFF through a signed char would widen to 0xFFFFFFFF
// and spoil the shifts and ors built on it.
uint32_t byte_at(std::string_view b, std::size_t at) { return static_cast<unsigned char>(b[at]); }
uint32_t be16(std::string_view b, std::size_t at) {
    return byte_at(b, at) << 8 | byte_at(b, at + 1);
}
uint32_t be32(std::string_view b, std::size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }
uint32_t le16(std::string_view b, std::size_t at) {
    return byte_at(b, at) | byte_at(b, at + 1) << 8;
}
uint32_t le24(std::string_view b, std::size_t at) { return le16(b, at) | byte_at(b, at + 2) << 16; }
uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

// The signature, then the IHDR chunk first with a size, a bit depth its colour type allows and
// the only compression and filter methods there are.
bool is_png(std::string_view b) {
    // 33 bytes are the 8 of the signature plus a whole IHDR chunk: 4 of length, 4 of type, 13 of
    // data and 4 of checksum. Every offset read below, up to 28, therefore exists.
    if (b.size() < 33 || !b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return false;
    if (be32(b, 8) != 13 || b.substr(12, 4) != "IHDR") return false;
    const uint32_t width = be32(b, 16), height = be32(b, 20);
    if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF) return false;
    const uint32_t depth = byte_at(b, 24), colour = byte_at(b, 25);
    // Palette images (3) stop at 8 bits, and the true-colour and alpha forms take 8 or 16. Depth
    // 16 thus passes with colour 0 and fails with colour 3.
    const bool depth_fits = [&] {
        switch (colour) {
            case 0:
                return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
            case 3:
                return depth == 1 || depth == 2 || depth == 4 || depth == 8;
            case 2:
            case 4:
            case 6:
                return depth == 8 || depth == 16;
            default:
                return false;
        }
    }();
    return depth_fits && byte_at(b, 26) == 0 && byte_at(b, 27) == 0 && byte_at(b, 28) <= 1;
}

// C4, C8 and CC lie inside the range but mark Huffman tables, a reserved code and
// arithmetic-coding conditioning, so they carry no picture size.
bool is_frame_marker(uint32_t m) {
    return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// Start of image, then segments up to the first frame header, which must give a size and one
// to four components.
bool is_jpeg(std::string_view b) {
    if (b.size() < 4 || byte_at(b, 0) != 0xFF || byte_at(b, 1) != 0xD8) return false;
    std::size_t at = 2;
    while (at < b.size()) {
        if (byte_at(b, at) != 0xFF) return false;
        while (at < b.size() && byte_at(b, at) == 0xFF) ++at;  // fill bytes
        if (at >= b.size()) return false;
        // The increment leaves the position on the length field, which the segment code below
        // relies on.
        const uint32_t marker = byte_at(b, at++);
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
        // The end of the image, or its scan, before any frame header.
        if (marker == 0xD9 || marker == 0xDA || marker == 0x00) return false;
        if (at + 2 > b.size()) return false;
        const uint32_t length = be16(b, at);
        // The length counts its own two bytes, so 2 is the least possible, and adding it to the
        // position lands on the next marker. A smaller value could stall the loop: 0 would not
        // move it at all.
        if (length < 2 || at + length > b.size()) return false;
        if (is_frame_marker(marker)) {
            if (length < 8) return false;
            const uint32_t precision = byte_at(b, at + 2);
            const uint32_t height = be16(b, at + 3), width = be16(b, at + 5);
            const uint32_t components = byte_at(b, at + 7);
            // A frame header has 8 fixed bytes, length field included, and 3 for each component:
            // 11 for greyscale, 17 for three components.
            return (precision == 8 || precision == 12 || precision == 16) && height > 0 &&
                   width > 0 && components >= 1 && components <= 4 && length == 8 + 3 * components;
        }
        at += length;
    }
    return false;
}

bool is_gif(std::string_view b) {
    // 13 bytes are the 6 of the signature and the 7 of the logical screen descriptor, which opens
    // with width and height in little-endian order.
    if (b.size() < 13 || !(b.starts_with("GIF87a") || b.starts_with("GIF89a"))) return false;
    return le16(b, 6) > 0 && le16(b, 8) > 0;
}

// RIFF holding WEBP whose first chunk is a lossy, lossless or extended header with a size.
bool is_webp(std::string_view b) {
    // 25 bytes cover the 12 of the RIFF header, the 8 of the chunk header and the 5 a lossless
    // header needs. The other two kinds need 10 bytes of chunk data and so ask for 30 themselves.
    if (b.size() < 25 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WEBP") return false;
    if (le32(b, 4) < 4 + 8 + 5) return false;
    const std::string_view chunk = b.substr(12, 4);
    const uint32_t chunk_size = le32(b, 16);
    if (chunk == "VP8 ") {
        // A clear low bit marks a key frame, the only kind of VP8 frame that carries the start
        // code and size read next.
        if (b.size() < 30 || chunk_size < 10 || (byte_at(b, 20) & 1) != 0) return false;
        if (b.substr(23, 3) != "\x9d\x01\x2a") return false;
        // The low 14 bits hold the size and the upper two a scaling hint, so the mask keeps
        // scaling from passing for a width.
        return (le16(b, 26) & 0x3FFF) > 0 && (le16(b, 28) & 0x3FFF) > 0;
    }
    if (chunk == "VP8L")
        return chunk_size >= 5 && byte_at(b, 20) == 0x2F && (le32(b, 21) >> 29) == 0;
    if (chunk == "VP8X") {
        if (b.size() < 30 || chunk_size < 10) return false;
        // The canvas stores each side less one, so 0 means 1 pixel. Each side can reach 2^24, and
        // a product of 2^48 would wrap in 32 bits and slip under the limit.
        const uint64_t width = uint64_t{le24(b, 24)} + 1, height = uint64_t{le24(b, 27)} + 1;
        return width * height <= 0xFFFFFFFFu;
    }
    return false;
}

}  // namespace

std::optional<std::string_view> image_mime_of(std::string_view bytes) {
    // The indexes here follow the order of kMediaTypes, so reordering that table means changing
    // these lines too. The four signatures exclude one another, so the order of the tests does not
    // affect the answer.
    if (is_png(bytes)) return kMediaTypes[0].mime;
    if (is_jpeg(bytes)) return kMediaTypes[1].mime;
    if (is_webp(bytes)) return kMediaTypes[2].mime;
    if (is_gif(bytes)) return kMediaTypes[3].mime;
    return std::nullopt;
}

std::optional<std::string> content_mismatch(std::string_view bytes, std::string_view mime) {
    const auto actual = image_mime_of(bytes);
    if (!actual) return std::string("Attachment is not a PNG, JPEG, WebP or GIF image");
    // The comparison is exact: JPEG bytes declared as "image/jpg" are refused, because the table
    // says "image/jpeg".
    if (*actual != mime)
        return "Attachment is " + std::string(*actual) + ", not the " + std::string(mime) +
               " it was sent as";
    return std::nullopt;
}

bool is_attachment_id(std::string_view id) {
    return id.size() == kIdLength && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::optional<std::string_view> id_of_file_name(std::string_view name) {
    const auto dot = name.rfind('.');
    // A name without a dot is taken whole, so a bare id is accepted. The result is a view into the
    // caller's text and must not outlive it.
    const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
    if (!is_attachment_id(stem)) return std::nullopt;
    return stem;
}

}  // namespace tavvel_lib::services::chat_attachments
