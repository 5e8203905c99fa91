#pragma once
// minisign keys and signatures, verified over OpenSSL: Ed25519 over the file ("Ed") or over
// its BLAKE2b-512 digest ("ED", prehashed), and the global signature over the signature and
// its trusted comment.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tavvel_lib::updater {

struct PublicKey {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<uint8_t, 64> global_signature{};
};

// The update key's form: the Base64 of a public key file's text ("untrusted comment: …" and
// the key line).
Result<PublicKey> read_public_key(std::string_view base64_text);
// The manifest's form: the Base64 of a signature file's text (four lines).
Result<Signature> read_signature(std::string_view base64_text);

// True when `signature` is `key`'s over `message`, its trusted comment included.
bool verify(const PublicKey& key, const Signature& signature, std::string_view message);

}  // namespace tavvel_lib::updater
