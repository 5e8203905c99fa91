#pragma once
// The pictures an import brings, as its preview shows them before anything is saved.

#include <cstdint>
#include <string>
#include <vector>

#include "convert/assets.hpp"
#include "util/json.hpp"

namespace tavvel_lib::services::import {

// The pictures of one preview together carry at most this many bytes; the others are
// listed without their data, and come all the same once the document is saved.
inline constexpr uint64_t kPreviewPictureBytes = uint64_t{16} << 20;

// One picture an import brings, for the preview: its content name under "assets/", and its
// bytes as a data address (empty past kPreviewPictureBytes).
struct PreviewPicture {
    std::string name;
    std::string data;
};
void to_json(Json& j, const PreviewPicture& picture);
// The pictures in their order, the data of each as long as the budget lasts.
std::vector<PreviewPicture> preview_pictures(
    const std::vector<tavvel_lib::convert::assets::ExtractedAsset>& assets,
    uint64_t budget = kPreviewPictureBytes);

}  // namespace tavvel_lib::services::import
