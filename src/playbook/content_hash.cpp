/*
 * Derives a playbook's identity by wrapping its content with a format number and hashing the
 * compact text. Both entry points share that path, so a parsed playbook and its extracted content
 * give the same hash.
 */
#include "playbook/content_hash.hpp"

#include "playbook/compact_json.hpp"
#include "util/hash.hpp"

namespace tavvel_lib::playbook {

std::string content_hash(const types::PlaybookContent& content) {
    Json versioned = Json::object();
    versioned["v"] = 1;
    versioned["content"] = types::to_json_value(content);
    return util::sha256_prefixed(compact_json(versioned));
}

std::string canonical_hash(const types::Playbook& playbook) {
    return content_hash(types::PlaybookContent::from_playbook(playbook));
}

bool is_well_formed_hash(std::string_view hash) {
    static constexpr std::string_view kPrefix = "sha256:";
    // The length, 7 + 64 = 71, is settled first, so the loop checks exactly 64 digits.
    if (hash.size() != kPrefix.size() + 64 || !hash.starts_with(kPrefix)) return false;
    for (const char c : hash.substr(kPrefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace tavvel_lib::playbook
