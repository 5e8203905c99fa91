/*
 * Makes random bytes, hex strings and version 4 UUIDs from OpenSSL's generator, and brings UUIDs
 * written in several ways to one lower-case hyphenated form. The random functions all draw through
 * random_bytes, which ends the program when the generator fails, so their callers have no error to
 * handle.
 */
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
    // Rounded up for odd counts: 5 digits need 3 bytes, whose 6 digits are then cut to 5.
    std::vector<uint8_t> bytes((count + 1) / 2);
    random_bytes(bytes.data(), bytes.size());
    std::string hex = to_hex(bytes.data(), bytes.size());
    hex.resize(count);
    return hex;
}

std::string uuid_v4() {
    uint8_t b[16];
    random_bytes(b, sizeof b);
    // Six of the 128 bits are fixed, so 122 stay random. The third group then starts with 4 and
    // the fourth with 8, 9, a or b.
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string hex = to_hex(b, sizeof b);
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
           hex.substr(16, 4) + '-' + hex.substr(20, 12);
}

namespace {

// Only the text is lowered, so the prefix must be given in lower case.
bool ascii_iequals_prefix(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

// Takes the hyphenated form or 32 bare digits, either one plain, after "urn:uuid:" or in braces,
// but not with both wrappings. The version and variant digits are not checked.
std::optional<std::string> parse_uuid(std::string_view text) {
    if (ascii_iequals_prefix(text, "urn:uuid:")) {
        text.remove_prefix(9);
    } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, text.size() - 2);
    }
    // 32 digits and 4 hyphens make 36. A hyphen anywhere else fails the digit test below, so the
    // loop ends with exactly 32 digits and the cuts after it stay in range.
    const bool hyphenated = text.size() == 36;
    if (!hyphenated && text.size() != 32) return std::nullopt;
    std::string hex;
    hex.reserve(32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (c != '-') return std::nullopt;
            continue;
        }
        if (c >= '0' && c <= '9') {
            hex += c;
        } else if (c >= 'a' && c <= 'f') {
            hex += c;
        } else if (c >= 'A' && c <= 'F') {
            hex += static_cast<char>(c - 'A' + 'a');
        } else {
            return std::nullopt;
        }
    }
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
           hex.substr(16, 4) + '-' + hex.substr(20, 12);
}

// Compares text, so a bare or braced form must go through parse_uuid first.
bool is_nil_uuid(std::string_view canonical) {
    return canonical == "00000000-0000-0000-0000-000000000000";
}

}  // namespace tavvel_lib::util
