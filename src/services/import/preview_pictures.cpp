// The pictures an import brings, as the preview shows them before anything is saved: the
// staged files are the program's own, so the page gets their bytes rather than a path.

#include "services/import/preview_pictures.hpp"

#include <string_view>

#include "util/hash.hpp"

namespace tavvel_lib::services::import {

namespace {

std::string_view media_type(std::string_view name) {
    const auto dot = name.rfind('.');
    const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot + 1);
    if (ext == "jpg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    return "image/png";
}

}  // namespace

void to_json(Json& j, const PreviewPicture& picture) {
    j = Json{{"name", picture.name},
             {"data", picture.data.empty() ? Json(nullptr) : Json(picture.data)}};
}

std::vector<PreviewPicture> preview_pictures(
    const std::vector<tavvel_lib::convert::assets::ExtractedAsset>& assets, uint64_t budget) {
    std::vector<PreviewPicture> out;
    out.reserve(assets.size());
    for (const auto& asset : assets) {
        PreviewPicture picture{asset.name, {}};
        if (asset.bytes.size() <= budget) {
            budget -= asset.bytes.size();
            const std::string_view bytes(reinterpret_cast<const char*>(asset.bytes.data()),
                                         asset.bytes.size());
            picture.data = "data:" + std::string(media_type(asset.name)) + ";base64," +
                           util::base64_encode(bytes);
        }
        out.push_back(std::move(picture));
    }
    return out;
}

}  // namespace tavvel_lib::services::import
