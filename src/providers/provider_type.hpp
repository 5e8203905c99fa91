#pragma once
// The provider a caller asks for: the local inference server or the cloud service. The
// router, the price table and the cost log all branch on it.

#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::providers {

enum class ProviderType { Local, Cloud };

// "Local" or "Cloud", as the front end writes it.
std::string_view wire_name(ProviderType type);
// "local" or "cloud", as the cost log stores it.
std::string_view lower_name(ProviderType type);
Result<ProviderType> read_provider_type(const Json& value);

}  // namespace tavvel_lib::providers
