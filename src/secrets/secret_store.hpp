#pragma once
// One place that keeps secrets: keys and values are texts. The log and every error name keys
// only, never a value.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tavvel_lib::secrets {

class SecretStore {
  public:
    virtual ~SecretStore() = default;

    // The value, nullopt when the key has none.
    virtual Result<std::optional<std::string>> get(std::string_view key) = 0;
    // Stores or replaces the value.
    virtual Status set(std::string_view key, std::string_view value) = 0;
    // Removes the value; a key that has none succeeds.
    virtual Status remove(std::string_view key) = 0;
    virtual Result<std::vector<std::string>> list() = 0;
    // True when get finds a value; an error of get is passed on.
    Result<bool> exists(std::string_view key) {
        auto value = TRY(get(key));
        return value.has_value();
    }
};

}  // namespace tavvel_lib::secrets
