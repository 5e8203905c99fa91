#pragma once
// The PNG files of PDF pictures: 8-bit RGB, or RGBA when any pixel is not opaque, in one
// IDAT chunk, each row filtered as it packs best, compressed at zlib's fastest level.

#include <cstdint>
#include <vector>

#include "util/result.hpp"

namespace tavvel_lib::convert::png {

Result<std::vector<uint8_t>> encode_png(const std::vector<uint8_t>& rgba, uint32_t width,
                                        uint32_t height);

}  // namespace tavvel_lib::convert::png
