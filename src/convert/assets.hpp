#pragma once
// The pictures an import keeps, named by their content so equal bytes share one file.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavvel_lib::convert::assets {

// One kept picture: its content name and its bytes exactly as found in the source file.
struct ExtractedAsset {
    std::string name;
    std::vector<uint8_t> bytes;
};

// "img-" + the first 12 lower-case hex digits of the bytes' SHA-256 + "." + extension.
std::string asset_file_name(const std::vector<uint8_t>& bytes, std::string_view extension);

// True only for "img-", 12 digits in 0-9a-f, ".", and one of png, jpg, gif, webp. Such a
// name has no separator and no dot segment, so it is safe as a file name in any folder.
bool is_asset_file_name(std::string_view name);

}  // namespace tavvel_lib::convert::assets
