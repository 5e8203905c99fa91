#pragma once
// The system keychain: the Secret Service over D-Bus (libsecret). Each secret is one item
// with the attributes service = "com.tavvel.app" and account = the key, the value as its
// password, so other Secret Service clients find it by the same two attributes.
//
// Whether the service answers is decided once, at creation, within a bounded time; every
// later call is bounded too (a stuck bus or an unanswered prompt is cancelled).

#include <chrono>
#include <memory>
#include <string>

#include "secrets/secret_store.hpp"

namespace tavvel_lib::secrets {

inline constexpr const char* kKeychainService = "com.tavvel.app";

class KeychainStore final : public SecretStore {
  public:
    // Fails with "Failed to create keychain entry" (the cause attached) when no Secret
    // Service answers within `limit`.
    static Result<std::unique_ptr<KeychainStore>> create(
        std::string service, std::chrono::milliseconds limit = std::chrono::seconds(5));

    Result<std::optional<std::string>> get(std::string_view key) override;
    Status set(std::string_view key, std::string_view value) override;
    Status remove(std::string_view key) override;
    // The accounts of this service's items: since a keychain write removes the key's
    // fallback copy, listing must see the keychain itself.
    Result<std::vector<std::string>> list() override;

    const std::string& service() const { return service_; }

  private:
    explicit KeychainStore(std::string service) : service_(std::move(service)) {}
    std::string service_;
};

}  // namespace tavvel_lib::secrets
