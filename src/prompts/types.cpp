/*
 * Ties each prompt id to its key string and to the placeholders its overrides must keep, and lays
 * an override over a prompt. One table serves both directions: an id is used as an index into it,
 * while a key is searched for row by row. The placeholder lists are returned by reference to
 * static vectors, so callers need not copy them.
 */
#include "prompts/types.hpp"

namespace tavvel_lib::prompts {

namespace {

struct Row {
    PromptId id;
    std::string_view key;
};

// Rows must stand in the order of the enum, since `key_of` indexes by the id's value:
// `Remediation` is 5 and so takes the sixth row. A new prompt needs its enumerator, its row at the
// same position and a higher `kPromptCount`.
constexpr Row kRows[kPromptCount] = {
    {PromptId::DocumentChat, "document-chat"},
    {PromptId::MemoryBootstrapInstruction, "memory-bootstrap-instruction"},
    {PromptId::NonToolGrounding, "non-tool-grounding"},
    {PromptId::BootstrapMemory, "bootstrap-memory"},
    {PromptId::GenerateTavvelTemplate, "generate-tavvel-template"},
    {PromptId::Remediation, "remediation"},
    {PromptId::InlineInsert, "inline-insert"},
    {PromptId::BatchMapSuffix, "batch-map-suffix"},
    {PromptId::BatchPass0Definitions, "batch-pass0-definitions"},
    {PromptId::BatchSharedContext, "batch-shared-context"},
    {PromptId::BatchPlaybookHead, "batch-playbook-head"},
    {PromptId::BatchReduceText, "batch-reduce-text"},
    {PromptId::BatchReduceJson, "batch-reduce-json"},
    {PromptId::AgentFinalAnswer, "agent-final-answer"},
    {PromptId::TavvelLanguageDirective, "tavvel-language-directive"},
};

// A shared empty list lets the functions below return a reference even when nothing is required.
const std::vector<std::string> kNone;

}  // namespace

const std::array<PromptId, kPromptCount>& all_prompt_ids() {
    static const std::array<PromptId, kPromptCount> ids = [] {
        std::array<PromptId, kPromptCount> out{};
        for (std::size_t i = 0; i < kPromptCount; ++i) out[i] = kRows[i].id;
        return out;
    }();
    return ids;
}

// The id must be a declared enumerator, as its value goes straight in as the index.
std::string_view key_of(PromptId id) { return kRows[static_cast<std::size_t>(id)].key; }

std::optional<PromptId> prompt_id_from_str(std::string_view key) {
    for (const auto& row : kRows) {
        if (row.key == key) return row.id;
    }
    return std::nullopt;
}

const std::vector<std::string>& required_system_placeholders(PromptId id) {
    static const std::vector<std::string> chat{"tools_overview"};
    static const std::vector<std::string> map_suffix{"index", "total"};
    static const std::vector<std::string> shared{"digest"};
    static const std::vector<std::string> playbook{"playbook"};
    // Prompts without a case require nothing in their system text. For `BatchMapSuffix` both names
    // must appear, and `index` is reported first if both are missing.
    switch (id) {
        case PromptId::DocumentChat:
            return chat;
        case PromptId::BatchMapSuffix:
            return map_suffix;
        case PromptId::BatchSharedContext:
            return shared;
        case PromptId::BatchPlaybookHead:
            return playbook;
        default:
            return kNone;
    }
}

const std::vector<std::string>& required_user_placeholders(PromptId id) {
    static const std::vector<std::string> content{"content"};
    static const std::vector<std::string> remediation{"anchored_text", "comment"};
    static const std::vector<std::string> instruction{"instruction"};
    static const std::vector<std::string> sections{"sections"};
    switch (id) {
        case PromptId::BootstrapMemory:
        case PromptId::BatchPass0Definitions:
            return content;
        case PromptId::Remediation:
            return remediation;
        case PromptId::InlineInsert:
            return instruction;
        case PromptId::BatchReduceText:
        case PromptId::BatchReduceJson:
            return sections;
        default:
            return kNone;
    }
}

// The prompt is taken by value, so the caller's default stays unchanged. A text that is present
// but empty still replaces the old one; only an absent text leaves it alone.
SystemPrompt PromptOverlayEntry::apply_to(SystemPrompt prompt) const {
    if (system) prompt.system = *system;
    if (user) prompt.user = *user;
    return prompt;
}

std::string_view wire_name(PromptsOverlayState state) {
    switch (state) {
        case PromptsOverlayState::None:
            return "none";
        case PromptsOverlayState::Ok:
            return "ok";
        case PromptsOverlayState::Invalid:
            return "invalid";
        case PromptsOverlayState::Legacy:
            return "legacy";
    }
    return "none";
}

}  // namespace tavvel_lib::prompts
