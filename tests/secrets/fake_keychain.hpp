/*
 * Each operation looks at its failure switch first and returns an error with the map untouched;
 * otherwise it works on the map directly. The items and switches sit in a block the test can hold
 * too, so it can seed items, flip a switch midway or inspect what was written, and several stores
 * can share one block.
 */
#pragma once
// An in-memory keychain for the manager's and the commands' tests: a map, with switches that
// make its reads or writes fail as a refusing keychain would.

#include <map>
#include <set>
#include <string>

#include "secrets/secret_store.hpp"

namespace tavvel_test {

class FakeKeychain final : public tavvel_lib::secrets::SecretStore {
  public:
    struct Shared {
        std::map<std::string, std::string> items;
        bool fail_reads = false;
        bool fail_writes = false;
        bool fail_deletes = false;
        std::set<std::string> refused_keys;  // writes of these keys fail
    };
    explicit FakeKeychain(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}

    // A missing key is a success holding an empty optional, so callers can tell it from a failed
    // read.
    tavvel_lib::Result<std::optional<std::string>> get(std::string_view key) override {
        if (s_->fail_reads) return tavvel_lib::fail("Keychain error: locked");
        auto it = s_->items.find(std::string(key));
        if (it == s_->items.end()) return std::optional<std::string>{};
        return std::optional<std::string>{it->second};
    }
    tavvel_lib::Status set(std::string_view key, std::string_view value) override {
        // A refused key fails alone while other writes still go through.
        if (s_->fail_writes || s_->refused_keys.count(std::string(key)))
            return tavvel_lib::fail("Failed to set keychain password: refused");
        s_->items[std::string(key)] = std::string(value);
        return tavvel_lib::ok();
    }
    tavvel_lib::Status remove(std::string_view key) override {
        if (s_->fail_deletes) return tavvel_lib::fail("Failed to delete from keychain: refused");
        // Erasing an absent key does nothing, so removing it again also succeeds.
        s_->items.erase(std::string(key));
        return tavvel_lib::ok();
    }
    tavvel_lib::Result<std::vector<std::string>> list() override {
        if (s_->fail_reads) return tavvel_lib::fail("Keychain error: locked");
        std::vector<std::string> keys;
        for (const auto& [k, v] : s_->items) keys.push_back(k);
        return keys;
    }

  private:
    std::shared_ptr<Shared> s_;
};

}  // namespace tavvel_test
