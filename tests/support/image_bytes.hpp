#pragma once
// The smallest bytes that the chat attachment store recognises as each image type it takes
// (a 1 by 1 picture's signature and header), then `tail`, then `fill` up to `size` bytes:
// different tails give different contents, a size gives a large upload.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavvel_test {

inline std::string image_header(std::string_view mime) {
    using namespace std::string_literals;
    if (mime == "image/png")
        return "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0\x90\x77\x53\xde"s;
    if (mime == "image/jpeg")
        return "\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0"
               "\xff\xc0\0\x11\x08\0\x01\0\x01\x03\x01\x22\0\x02\x11\x01\x03\x11\x01"s;
    if (mime == "image/gif") return "GIF89a\x01\0\x01\0\0\0\0"s;
    if (mime == "image/webp") return "RIFF\x40\0\0\0WEBPVP8L\x05\0\0\0\x2f\0\0\0\0"s;
    return {};
}

inline std::string image_bytes(std::string_view mime, std::string_view tail = {},
                               std::size_t size = 0, char fill = '\0') {
    std::string out = image_header(mime);
    out += tail;
    if (out.size() < size) out.resize(size, fill);
    return out;
}

}  // namespace tavvel_test
