/*
 * Spreads secrets over two stores: a keychain that may be missing and a SQLite file that must
 * open. Creation settles which stores exist, and a null keychain pointer stands for a missing one
 * afterwards. Writes try the keychain first and turn to the file call by call, listing merges
 * both, and migration moves rows from the file into the keychain.
 */
#include "secrets/secret_manager.hpp"

#include <algorithm>

#include "util/log.hpp"

namespace tavvel_lib::secrets {

Result<std::shared_ptr<SecretManager>> SecretManager::create(
    const std::filesystem::path& fallback_path) {
    std::unique_ptr<SecretStore> keychain;
    if (auto store = KeychainStore::create(kKeychainService)) {
        log::info("Using system keychain for secrets");
        keychain = std::move(*store);
    } else {
        log::warn("System keychain unavailable: {}", store.error().full_message());
    }
    auto fallback = TRY(SqliteSecretStore::open(fallback_path));
    return std::make_shared<SecretManager>(std::move(keychain), std::move(fallback));
}

SecretManager::SecretManager(std::unique_ptr<SecretStore> keychain,
                             std::unique_ptr<SecretStore> fallback)
    : keychain_(std::move(keychain)), fallback_(std::move(fallback)) {}

namespace {

// After the keychain holds a key, its clear copy in the file only lingers as a risk.
void drop_fallback_copy(SecretStore& fallback, std::string_view key) {
    if (auto removed = fallback.remove(key); !removed) {
        log::warn("Could not remove the fallback copy of secret '{}': {}", key,
                  removed.error().full_message());
    }
}

}  // namespace

Status SecretManager::set(std::string_view key, std::string_view value) {
    if (keychain_) {
        if (auto stored = keychain_->set(key, value)) {
            drop_fallback_copy(*fallback_, key);
            return ok();
        } else {
            log::warn("Failed to store in keychain, using fallback");
            log::debug("Keychain write of '{}' failed: {}", key, stored.error().full_message());
        }
    }
    // Reached without a keychain or after a failed keychain write. This check must stand before
    // the file write, or the session would land there merely encoded.
    if (key == kCriticalSessionKey) {
        log::warn(
            "Keychain unavailable — refusing to persist critical secret '{}' to the SQLite "
            "fallback (base64-obfuscated, not encrypted). Session will be memory-only until the "
            "keychain is available again.",
            key);
        return fail("keychain unavailable; critical secret not persisted");
    }
    log::warn("Storing secret '{}' in the SQLite fallback (base64-obfuscated, not encrypted)", key);
    return fallback_->set(key, value);
}

std::vector<std::string> SecretManager::list() {
    std::vector<std::string> keys;
    if (keychain_) {
        if (auto listed = keychain_->list()) keys = std::move(*listed);
    }
    if (auto listed = fallback_->list()) {
        keys.insert(keys.end(), listed->begin(), listed->end());
    }
    // Sorting brings equal keys together, which unique needs: b, a from the keychain and b, c from
    // the file become a, b, b, c and then a, b, c.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

Result<std::size_t> SecretManager::migrate_to_keychain() {
    if (!keychain_) return std::size_t{0};
    auto keys = TRY(fallback_->list());
    std::size_t count = 0;
    for (const auto& key : keys) {
        auto value = fallback_->get(key);
        // A row that cannot be read or stored is skipped and stays in the file, so one bad secret
        // does not stop the others.
        if (!value || !*value) continue;
        if (!keychain_->set(key, **value)) continue;
        drop_fallback_copy(*fallback_, key);
        ++count;
    }
    log::info("Migrated {} secrets to keychain", count);
    return count;
}

}  // namespace tavvel_lib::secrets
