#include "util/ids.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <openssl/rand.h>

#include "util/hash.hpp"

namespace tavvel_lib::util {

void random_bytes(void* out, std::size_t size) {
    auto* p = static_cast<unsigned char*>(out);
    // RAND_bytes takes an int; hand it large requests in pieces.
    while (size) {
        int chunk = size > (1u << 20) ? (1 << 20) : static_cast<int>(size);
        if (RAND_bytes(p, chunk) != 1) {
            std::fputs("tavvel: the system random generator could not be seeded\n", stderr);
            std::abort();
        }
        p += chunk;
        size -= static_cast<std::size_t>(chunk);
    }
}

std::string random_hex(std::size_t count) {
    std::vector<uint8_t> bytes((count + 1) / 2);
    random_bytes(bytes.data(), bytes.size());
    std::string hex = to_hex(bytes.data(), bytes.size());
    hex.resize(count);
    return hex;
}

std::string uuid_v4() {
    uint8_t b[16];
    random_bytes(b, sizeof b);
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string hex = to_hex(b, sizeof b);
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
           hex.substr(16, 4) + '-' + hex.substr(20, 12);
}

}  // namespace tavvel_lib::util
