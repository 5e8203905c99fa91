#pragma once
// The per-document memory of the assistant, kept under the front-matter key `tavvel`: the
// kind of document, its language and tone, the user's durable writing rules, a focus, and
// the accepted playbook deviations. The document file is its only store.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"
#include "util/yaml.hpp"

namespace tavvel_lib::services::memory_block {

// How many writing rules a block keeps; the oldest go first.
inline constexpr std::size_t kMaxConstraints = 10;

struct DocumentMemoryBlock {
    std::optional<std::string> document_type;
    std::optional<std::string> language;
    std::optional<std::string> tone;
    std::vector<std::string> constraints;  // oldest first
    std::optional<std::string> focus;
    // The accepted deviations as written; the playbook exceptions read and write their items.
    std::optional<util::yaml::Node> playbook_exceptions;
    // Every other key of the block, written back after the known ones in byte order.
    std::map<std::string, util::yaml::Node> extra;

    // Keeps only the newest kMaxConstraints rules.
    void enforce_limits();
    // Nothing set, no rules, no exceptions and no other keys: the block need not be written.
    bool nothing_to_store() const;

    friend bool operator==(const DocumentMemoryBlock&, const DocumentMemoryBlock&) = default;
};

// No entries, no unreadable items and no other value: null, or an empty sequence.
bool exceptions_empty(const std::optional<util::yaml::Node>& value);

// Reads the value of `tavvel`: a mapping whose known keys may be missing; a null optional
// field is absent; a rule list holds scalars. A value of another shape is an error.
Result<DocumentMemoryBlock> from_yaml(const util::yaml::Node& node);
// The mapping in field order: document_type, language, tone, constraints, focus,
// playbook_exceptions, then the other keys; absent fields, no rules and no exceptions are
// left out.
util::yaml::Node to_yaml(const DocumentMemoryBlock& block);

}  // namespace tavvel_lib::services::memory_block
