/*
 * Keeps 16 hex digits, 64 bits, of a text's SHA-256 as its hash.
 */
#include "filesystem/markdown.hpp"

#include "util/hash.hpp"

namespace tavvel_lib::filesystem::markdown {

std::string content_hash(std::string_view text) { return util::sha256_hex(text).substr(0, 16); }

}  // namespace tavvel_lib::filesystem::markdown
