#pragma once
// The pictures the front end hands a PDF export, each file carried in the call, and their
// checks against fixed limits, all made before the disk is touched.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::pdf_export {

inline constexpr std::size_t kMaxExportImages = 256;
inline constexpr std::size_t kMinImageIdLength = 16;
inline constexpr std::size_t kMaxImageIdLength = 32;
// The Base64 length of 25 MiB.
inline constexpr std::size_t kMaxImageBase64Length = 34'952'536;
inline constexpr std::size_t kMaxImageBytes = 26'214'400;
inline constexpr std::size_t kMaxExportImageBytes = 104'857'600;

// One image: the Markdown refers to it as "export-image:" + id.
struct ExportImage {
    std::string id;
    std::string mime;
    std::string data;  // standard Base64

    // The object form {"id", "mime", "data"}, other keys ignored, or the array of exactly
    // these three strings in this order.
    static Result<ExportImage> from_json(const Json& value);
};

// An image that passed every check, in argument order.
struct ValidatedImage {
    const ExportImage* image = nullptr;  // the caller's list outlives this
    std::string_view extension;          // "jpg" or "png"
    std::string bytes;
};

// The images (an absent or null argument is an empty list) checked one after another, every
// check of one before the next; the first failure's message ends it.
Result<std::vector<ValidatedImage>> check_export_images(std::span<const ExportImage> images);

}  // namespace tavvel_lib::services::pdf_export
