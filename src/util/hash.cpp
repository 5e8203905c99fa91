/*
 * Hashes with SHA-256 through an OpenSSL context and converts bytes to and from text as hex and
 * Base64. The one-shot hash functions are built on the Sha256 class, whose object takes any number
 * of updates and then a finish. The Base64 decoder is strict, so a byte string has exactly one
 * text that it accepts.
 */
#include "util/hash.hpp"

#include <cstdlib>

#include <openssl/evp.h>

namespace tavvel_lib::util {
namespace {

// The header holds the context as void*, which keeps OpenSSL's types out of the files that include
// it.
EVP_MD_CTX* as_ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kBase64Alphabet: 'a' gives 26 and '0' gives 52. The padding sign also gives -1,
// so the decoder must handle it before calling here.
int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    // Without a context or the digest there is nothing sensible to hash with.
    if (!ctx_ || EVP_DigestInit_ex(as_ctx(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(as_ctx(ctx_)); }

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

void Sha256::update(const void* data, std::size_t size) {
    // An empty view may hold a null pointer; it is not passed on, and the hash is the same without
    // it.
    if (size) EVP_DigestUpdate(as_ctx(ctx_), data, size);
}

std::array<uint8_t, 32> Sha256::finish() {
    std::array<uint8_t, 32> out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(as_ctx(ctx_), out.data(), &len);
    // Ready for the next message, so one object can hash several in turn.
    EVP_DigestInit_ex(as_ctx(ctx_), EVP_sha256(), nullptr);
    return out;
}

std::string Sha256::finish_hex() {
    auto digest = finish();
    return to_hex(digest.data(), digest.size());
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish_hex();
}

std::string sha256_prefixed(std::string_view bytes) { return "sha256:" + sha256_hex(bytes); }

// The high half of each byte comes first, so 0xA5 gives "a5".
std::string to_hex(const uint8_t* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0x0f];
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Four symbols for each group of three bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // The step through uint8_t matters where char is signed: 0xFF would otherwise widen to
    // 0xFFFFFFFF and spoil the neighbouring bytes of the group.
    auto at = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[k])); };
    // Three bytes become one 24-bit number, cut into four 6-bit indexes: "Man" is 0x4D616E, giving
    // 19, 22, 5, 46 and so "TWFu".
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += kBase64Alphabet[(n >> 18) & 63];
        out += kBase64Alphabet[(n >> 12) & 63];
        out += kBase64Alphabet[(n >> 6) & 63];
        out += kBase64Alphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    // The missing bytes count as zero bits: "M" gives 19 and 16, so "TQ==". With two bytes left,
    // "Ma" gives "TWE=".
    if (rest == 1) {
        uint32_t n = at(i) << 16;
        out += kBase64Alphabet[(n >> 18) & 63];
        out += kBase64Alphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
        out += kBase64Alphabet[(n >> 18) & 63];
        out += kBase64Alphabet[(n >> 12) & 63];
        out += kBase64Alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// Empty text decodes to an empty string. Line breaks and spaces are refused like any other foreign
// character.
Result<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return fail("Invalid Base64 text: its length is not a multiple of four.");
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            unsigned char c = static_cast<unsigned char>(text[i + k]);
            if (c == '=') {
                // Padding only in the last group, in its last one or two places.
                if (!last || k < 2) {
                    return fail("Invalid Base64 text: padding in the wrong place.");
                }
                ++pad;
                n <<= 6;
                continue;
            }
            // A symbol after padding, as in "TQ=A".
            if (pad) return fail("Invalid Base64 text: padding in the wrong place.");
            int v = base64_value(c);
            if (v < 0) {
                return fail("Invalid Base64 text: character " + std::to_string(i + k + 1) +
                            " is not in the alphabet.");
            }
            n = (n << 6) | static_cast<uint32_t>(v);
        }
        // The bits under the padding must be zero, so each byte string has one encoding.
        if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) {
            return fail("Invalid Base64 text: the last symbol carries stray bits.");
        }
        out += static_cast<char>((n >> 16) & 0xff);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(n & 0xff);
    }
    return out;
}

}  // namespace tavvel_lib::util
