#pragma once
// The fifteen prompts the system sends to language models, one prompt as the defaults hold
// it, one user override, and how the last load found the overlay file.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavvel_lib::prompts {

enum class PromptId {
    DocumentChat,
    MemoryBootstrapInstruction,
    NonToolGrounding,
    BootstrapMemory,
    GenerateTavvelTemplate,
    Remediation,
    InlineInsert,
    BatchMapSuffix,
    BatchPass0Definitions,
    BatchSharedContext,
    BatchPlaybookHead,
    BatchReduceText,
    BatchReduceJson,
    AgentFinalAnswer,
    TavvelLanguageDirective,
};

inline constexpr std::size_t kPromptCount = 15;

// Every id in declaration order.
const std::array<PromptId, kPromptCount>& all_prompt_ids();
// The key string of the id, used in both YAML files and in every command.
std::string_view key_of(PromptId id);
// Exact, case-sensitive match of a key string; anything else is no id.
std::optional<PromptId> prompt_id_from_str(std::string_view key);

// Names an override must mention, in the order they are checked.
const std::vector<std::string>& required_system_placeholders(PromptId id);
const std::vector<std::string>& required_user_placeholders(PromptId id);

struct SystemPrompt {
    std::string description;  // empty when absent
    std::string language = "en";
    std::string system;
    std::optional<std::string> user;

    friend bool operator==(const SystemPrompt&, const SystemPrompt&) = default;
};

struct PromptOverlayEntry {
    std::optional<std::string> system;
    std::optional<std::string> user;

    // The prompt with the present texts replaced; description and language stay.
    SystemPrompt apply_to(SystemPrompt prompt) const;

    friend bool operator==(const PromptOverlayEntry&, const PromptOverlayEntry&) = default;
};

enum class PromptsOverlayState { None, Ok, Invalid, Legacy };

// "none", "ok", "invalid", "legacy".
std::string_view wire_name(PromptsOverlayState state);

}  // namespace tavvel_lib::prompts
