#pragma once
// Random identifiers from the system's cryptographic generator.

#include <cstddef>
#include <string>

namespace tavvel_lib::util {

// Fills `out` with `size` random bytes (OpenSSL RAND_bytes; aborts only if it cannot seed).
void random_bytes(void* out, std::size_t size);
// `count` random lower-case hex digits.
std::string random_hex(std::size_t count);
// A version-4 UUID, lower case with hyphens.
std::string uuid_v4();

}  // namespace tavvel_lib::util
