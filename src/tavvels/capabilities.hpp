#pragma once
// The capabilities manifest: the document syntaxes the chat agent may write as plain text
// (Markdown, diagrams, calculation lines, placeholders), each with the text that teaches it.
// Only what picks the texts is structured (id, feature, scope, the full and simple texts, the
// evaluation set); the texts themselves go to the model verbatim. Compiled in as
// capabilities.yaml and read once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tavvel_lib::tavvels::capabilities {

inline constexpr uint32_t kManifestVersion = 1;

// Static texts join the stable first zone of the system prompt, session texts the second.
enum class CapabilityScope { Static, Session };
// Full texts for capable models, simple ones for small local models.
enum class ModelTier { Full, Simple };

struct CapabilityPrompt {
    std::string full;
    std::optional<std::string> simple;  // none: the entry is left out on the small tier
    friend bool operator==(const CapabilityPrompt&, const CapabilityPrompt&) = default;
};

struct Capability {
    std::string id;
    std::optional<std::string> feature;  // none: always active
    CapabilityScope scope = CapabilityScope::Static;
    CapabilityPrompt prompt;
    std::string eval;  // the evaluation set, relative to the repository
    friend bool operator==(const Capability&, const Capability&) = default;
};

struct CapabilityManifest {
    uint32_t version = 0;
    std::vector<Capability> capabilities;

    // Version 1, then per entry: an id, unique, a full text and an eval set. The first
    // failure is the error.
    Status validate_structure() const;
};

// Reads a manifest text. Unknown keys are refused, so a misspelt key never drops a rule.
Result<CapabilityManifest> parse_manifest(std::string_view yaml);

// The embedded manifest, parsed and checked on first use and then shared read-only. A
// manifest that fails either is a build defect and stops the program.
const CapabilityManifest& manifest();

// The texts of the entries of `scope` whose feature is active (or that have none), for the
// tier, trimmed and joined by one empty line, in manifest order; nothing when none remain.
std::optional<std::string> compose(const std::vector<Capability>& capabilities,
                                   CapabilityScope scope,
                                   const std::vector<std::string>& active_features, ModelTier tier);

}  // namespace tavvel_lib::tavvels::capabilities
