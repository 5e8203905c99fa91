#pragma once
// The secrets of the user: the keychain when it answered at creation, and the SQLite file
// that is always there. A write that reaches the keychain removes the key's clear copy from
// the file; the authentication session never goes to the file at all.

#include <filesystem>
#include <memory>
#include <optional>

#include "secrets/keychain_store.hpp"
#include "secrets/sqlite_store.hpp"

namespace tavvel_lib::secrets {

// The one key that is never written to the fallback file.
inline constexpr const char* kCriticalSessionKey = "supabase_session";

class SecretManager {
  public:
    // Probes the keychain once (its absence is logged once and is not an error), then opens
    // the fallback file at `fallback_path`, whose failure is the error.
    static Result<std::shared_ptr<SecretManager>> create(
        const std::filesystem::path& fallback_path);
    // With the stores given: for tests and for callers that probed themselves.
    SecretManager(std::unique_ptr<SecretStore> keychain, std::unique_ptr<SecretStore> fallback);

    // The keychain when it answered, else the fallback file (never the session key there).
    Status set(std::string_view key, std::string_view value);
    // The keys of both stores, each once, in byte order; a store that fails adds nothing.
    std::vector<std::string> list();
    // Copies every fallback secret into the keychain and removes each copied row; the number
    // copied. Without a keychain 0.
    Result<std::size_t> migrate_to_keychain();

    SecretStore* keychain() const { return keychain_.get(); }
    SecretStore& fallback() const { return *fallback_; }

  private:
    std::unique_ptr<SecretStore> keychain_;
    std::unique_ptr<SecretStore> fallback_;
};

}  // namespace tavvel_lib::secrets
