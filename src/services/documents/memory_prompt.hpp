#pragma once
// The memory block and the editor's markers and plan as sections of the chat prompt. Every
// value from the file or the editor is folded into one short neutralized line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "services/chat_types/user_context.hpp"
#include "services/documents/memory_block.hpp"

namespace tavvel_lib::services::memory_block {

// The document-memory section: the type, language and tone line, the newest rules sorted,
// the focus; empty when the block has none of them (exceptions and other keys never show).
std::string to_prompt_block(const DocumentMemoryBlock& block);

// A per-turn digest of the open editor's markers and plan; never stored.
struct OperationalState {
    std::vector<std::string> annotation_colors;
    uint64_t annotation_count = 0;
    std::optional<std::string> traffic_light;  // "red", "yellow" or "green"
    uint64_t open_issues = 0;                  // red + yellow
    std::vector<std::string> red_comments;
    std::optional<std::string> plan_title;
    uint64_t plan_completed_steps = 0;
    uint64_t plan_total_steps = 0;

    // The plan, annotation, traffic-light and flagged items joined by " | "; empty when there
    // is nothing to tell.
    std::string to_prompt_section() const;
};

// No context gives an empty state; each digest fills its fields only when it is there.
OperationalState operational_state_from_context(
    const std::optional<chat_types::UserContext>& context);

}  // namespace tavvel_lib::services::memory_block
