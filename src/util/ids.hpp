#pragma once
// Random identifiers from the system's cryptographic generator.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavvel_lib::util {

// Fills `out` with `size` random bytes (OpenSSL RAND_bytes; aborts only if it cannot seed).
void random_bytes(void* out, std::size_t size);
// `count` random lower-case hex digits.
std::string random_hex(std::size_t count);
// A version-4 UUID, lower case with hyphens.
std::string uuid_v4();

// A UUID in any of its usual spellings (hyphenated, 32 plain digits, in braces, or after
// "urn:uuid:"; either case) as hyphenated lower-case text; nothing for anything else.
std::optional<std::string> parse_uuid(std::string_view text);
// True for the all-zero UUID's hyphenated text.
bool is_nil_uuid(std::string_view canonical);

}  // namespace tavvel_lib::util
