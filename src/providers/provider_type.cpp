/*
 * Spells a provider in two ways and reads back only the capitalised one, matching case exactly:
 * "Cloud" is accepted, "cloud" is refused.
 */
#include "providers/provider_type.hpp"

#include <string>

namespace tavvel_lib::providers {

std::string_view wire_name(ProviderType type) {
    return type == ProviderType::Cloud ? "Cloud" : "Local";
}

std::string_view lower_name(ProviderType type) {
    return type == ProviderType::Cloud ? "cloud" : "local";
}

Result<ProviderType> read_provider_type(const Json& value) {
    // Tested first, so that a number or null is reported as a wrong type and not as an unknown
    // name.
    if (!value.is_string()) {
        return tl::unexpected(util::json::invalid_type(value, "enum ProviderType"));
    }
    const std::string name = value.get<std::string>();
    if (name == "Local") return ProviderType::Local;
    if (name == "Cloud") return ProviderType::Cloud;
    return tl::unexpected(util::json::unknown_variant(name, {"Local", "Cloud"}));
}

}  // namespace tavvel_lib::providers
