#include "providers/wire_json.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace tavvel_lib::providers {

Json sorted_keys(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& item : value) out.push_back(sorted_keys(item));
        return out;
    }
    if (!value.is_object()) return value;
    std::vector<std::pair<std::string, const Json*>> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &*it);
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    for (const auto& [key, member] : members) out[key] = sorted_keys(*member);
    return out;
}

std::string compact_sorted(const Json& value, bool ascii_only) {
    return sorted_keys(value).dump(-1, ' ', ascii_only, Json::error_handler_t::replace);
}

}  // namespace tavvel_lib::providers
