#include "convert/assets.hpp"

#include <array>

#include "util/hash.hpp"

namespace tavvel_lib::convert::assets {

namespace {

constexpr std::string_view kPrefix = "img-";
constexpr std::size_t kDigits = 12;
constexpr std::array<std::string_view, 4> kExtensions = {"png", "jpg", "gif", "webp"};

}  // namespace

std::string asset_file_name(const std::vector<uint8_t>& bytes, std::string_view extension) {
    const std::string digest = util::sha256_hex(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return std::string(kPrefix) + digest.substr(0, kDigits) + "." + std::string(extension);
}

bool is_asset_file_name(std::string_view name) {
    if (name.substr(0, kPrefix.size()) != kPrefix) return false;
    name.remove_prefix(kPrefix.size());
    if (name.size() < kDigits + 1) return false;
    for (std::size_t i = 0; i < kDigits; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    if (name[kDigits] != '.') return false;
    const std::string_view ext = name.substr(kDigits + 1);
    for (std::string_view allowed : kExtensions) {
        if (ext == allowed) return true;
    }
    return false;
}

}  // namespace tavvel_lib::convert::assets
