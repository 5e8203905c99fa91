#pragma once
// The short content hash of a document text.

#include <string>
#include <string_view>

namespace tavvel_lib::filesystem::markdown {

// The first 16 lower-case hex digits of the SHA-256 of the exact bytes (no normalisation).
// Not the full 64-digit chunk hash of the index.
std::string content_hash(std::string_view text);

}  // namespace tavvel_lib::filesystem::markdown
