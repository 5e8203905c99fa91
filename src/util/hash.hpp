#pragma once
// SHA-256 and Base64 over OpenSSL.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tavvel_lib::util {

// Incremental SHA-256 for files read in pieces.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    void update(const void* data, std::size_t size);
    std::array<uint8_t, 32> finish();
    std::string finish_hex();

  private:
    void* ctx_;
};

std::string sha256_hex(std::string_view bytes);
// "sha256:" followed by 64 lower-case hex digits.
std::string sha256_prefixed(std::string_view bytes);
std::string to_hex(const uint8_t* data, std::size_t size);

std::string base64_encode(std::string_view bytes);
// Standard alphabet with padding; anything else is an error.
Result<std::string> base64_decode(std::string_view text);

}  // namespace tavvel_lib::util
