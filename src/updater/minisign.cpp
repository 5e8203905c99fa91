/*
 * Reads minisign keys and signatures from Base64 text and checks them over OpenSSL. Both readers
 * take the same path: decode the text, split it with lines_of, check the line count and prefixes,
 * then decode the key or signature line and copy its parts from fixed offsets. verify works on the
 * structs they fill, and passes only when the message signature and the global signature both hold
 * under the same key.
 */
#include "updater/minisign.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "util/hash.hpp"

namespace tavvel_lib::updater {
namespace {

// The lines of a key or signature text, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the caller's text, which must outlive them. A final line end adds no
    // empty line: "a\r\nb\n" gives "a" and "b", while "a\n\n" gives "a" and "", which the readers
    // then drop.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

bool ed25519_verify(const std::array<uint8_t, 32>& key, const uint8_t* sig,
                    std::string_view message) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
        EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so the digest type stays null and the whole message goes
    // through the one-shot call below.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    // Only 1 means a match; 0 and negative results both count as failure.
    return EVP_DigestVerify(ctx.get(), sig, 64,
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

// Returns an empty string on failure, which verify catches by asking for exactly 64 bytes.
std::string blake2b512(std::string_view message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(message.data(), message.size(), digest, &size, EVP_blake2b512(), nullptr) != 1)
        return {};
    return std::string(reinterpret_cast<char*>(digest), size);
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

Result<PublicKey> read_public_key(std::string_view base64_text) {
    const auto bad = [] {
        return fail("The update key of this build is not a minisign public key.");
    };
    auto text = util::base64_decode(base64_text);
    if (!text) return bad();
    auto lines = lines_of(*text);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.size() != 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted) return bad();
    auto raw = util::base64_decode(lines[1]);
    // The 2 algorithm bytes, 8 of key id and 32 of key make 42, hence the copies from offsets 2
    // and 10.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return bad();
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

Result<Signature> read_signature(std::string_view base64_text) {
    const auto bad = [] { return fail("The update's signature does not match its release."); };
    auto text = util::base64_decode(base64_text);
    if (!text) return bad();
    auto lines = lines_of(*text);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.size() != 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
        lines[2].substr(0, kTrusted.size()) != kTrusted)
        return bad();
    auto raw = util::base64_decode(lines[1]);
    auto global = util::base64_decode(lines[3]);
    // Here 64 signature bytes follow the 2 and the 8, 74 in all. Both sizes are checked before the
    // copies below read that far.
    if (!raw || raw->size() != 74 || !global || global->size() != 64) return bad();
    Signature s;
    if (raw->compare(0, 2, "ED") == 0)
        s.prehashed = true;
    else if (raw->compare(0, 2, "Ed") != 0)
        return bad();
    std::memcpy(s.key_id.data(), raw->data() + 2, 8);
    std::memcpy(s.signature.data(), raw->data() + 10, 64);
    s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::memcpy(s.global_signature.data(), global->data(), 64);
    return s;
}

bool verify(const PublicKey& key, const Signature& signature, std::string_view message) {
    if (key.key_id != signature.key_id) return false;
    if (signature.prehashed) {
        const std::string digest = blake2b512(message);
        if (digest.size() != 64 || !ed25519_verify(key.key, signature.signature.data(), digest))
            return false;
    } else if (!ed25519_verify(key.key, signature.signature.data(), message)) {
        return false;
    }
    // The trusted comment is covered by this second signature alone, made over the 64 signature
    // bytes followed by the comment's text. verify_package relies on it when it takes the version
    // and file name from there.
    std::string global(reinterpret_cast<const char*>(signature.signature.data()), 64);
    global += signature.trusted_comment;
    return ed25519_verify(key.key, signature.global_signature.data(), global);
}

}  // namespace tavvel_lib::updater
