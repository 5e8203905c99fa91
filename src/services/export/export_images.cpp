/*
 * Reads export images from JSON and checks them before use. from_json only settles the shape and
 * the string types; check_export_images then tests id, size, Base64, type and leading bytes, and
 * returns the decoded files. The cheap checks come before the decoding they guard.
 */
#include "services/export/export_images.hpp"

#include <fmt/format.h>

#include "util/hash.hpp"

namespace tavvel_lib::services::pdf_export {

namespace json = util::json;

namespace {

// Neither signature holds a zero byte, so the views take their full lengths from the literals, 3
// and 8 bytes.
constexpr std::string_view kJpegSignature = "\xFF\xD8\xFF";
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1A\n";

// Only lower-case ASCII letters and digits pass, so an id holds no slash, dot or space.
bool valid_id(std::string_view id) {
    if (id.size() < kMinImageIdLength || id.size() > kMaxImageIdLength) return false;
    for (char c : id) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

Error too_large(std::string_view id) {
    return Error(fmt::format("export image {} exceeds the size limit", id));
}

}  // namespace

Result<ExportImage> ExportImage::from_json(const Json& value) {
    ExportImage image;
    if (value.is_array()) {
        if (value.size() != 3) {
            return fail(fmt::format(
                "invalid length {}, expected struct ExportImage with 3 elements", value.size()));
        }
        image.id = TRY(json::read<std::string>(value[0]));
        image.mime = TRY(json::read<std::string>(value[1]));
        image.data = TRY(json::read<std::string>(value[2]));
        return image;
    }
    const auto r = TRY(json::ObjectReader::open(value, "struct ExportImage"));
    image.id = TRY(r.required<std::string>("id"));
    image.mime = TRY(r.required<std::string>("mime"));
    image.data = TRY(r.required<std::string>("data"));
    return image;
}

Result<std::vector<ValidatedImage>> check_export_images(std::span<const ExportImage> images) {
    if (images.size() > kMaxExportImages) return fail("too many export images");
    std::vector<ValidatedImage> out;
    out.reserve(images.size());
    std::size_t total = 0;
    for (const ExportImage& image : images) {
        if (!valid_id(image.id)) return fail("invalid export image id");
        // Tested on the text first, so an oversized image is refused before memory is spent on
        // decoding it.
        if (image.data.size() > kMaxImageBase64Length) return tl::unexpected(too_large(image.id));
        auto bytes = util::base64_decode(image.data);
        if (!bytes) {
            return fail(fmt::format("export image {} is not valid base64: {}", image.id,
                                    bytes.error().message()),
                        bytes.error());
        }
        // Still needed after the length check: 34,952,536 characters without padding decode to
        // 26,214,402 bytes, two over the limit.
        if (bytes->size() > kMaxImageBytes) return tl::unexpected(too_large(image.id));
        // Counts decoded bytes over the whole list. Four images of the largest size reach the
        // total limit exactly and pass; one more byte fails.
        total += bytes->size();
        if (total > kMaxExportImageBytes) return fail("export images exceed the total size limit");
        std::string_view extension;
        std::string_view signature;
        if (image.mime == "image/jpeg") {
            extension = "jpg";
            signature = kJpegSignature;
        } else if (image.mime == "image/png") {
            extension = "png";
            signature = kPngSignature;
        } else {
            return fail("unsupported export image type: " + image.mime);
        }
        // The declared type alone is not enough: PNG bytes sent as image/jpeg stop here. Data
        // shorter than the signature fails too.
        if (!std::string_view(*bytes).starts_with(signature)) {
            return fail("image bytes do not match " + image.mime);
        }
        // Stores a pointer into the caller's list, while the decoded bytes are moved in and owned
        // by the result.
        out.push_back({&image, extension, std::move(*bytes)});
    }
    return out;
}

}  // namespace tavvel_lib::services::pdf_export
