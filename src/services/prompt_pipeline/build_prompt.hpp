#pragma once
// The zoned prompt of one chat turn: zone A (the system prompt and the static capability
// texts), the user's preferences, zone B (session capabilities and the document zone), zone
// C (old turns as placeholders) and zone D (the live window and the new message). Pure apart
// from its log lines; it cannot fail.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "providers/prompt_zone_stats.hpp"
#include "providers/provider_type.hpp"
#include "providers/records.hpp"
#include "services/chat_types/content_truncation.hpp"
#include "services/chat_types/user_context.hpp"
#include "services/documents/memory_block.hpp"
#include "services/documents/memory_prompt.hpp"
#include "tavvels/capabilities.hpp"

namespace tavvel_lib::services::prompt_pipeline {

// The statistics the cost log reads, filled here.
using providers::PromptZoneStats;

// The cloud's window and reserve; the local window when the engine's is unknown.
inline constexpr uint32_t kCloudWindow = 200000;
inline constexpr uint32_t kCloudReserve = 4096;
inline constexpr uint32_t kUnknownLocalWindow = 8192;
inline constexpr uint32_t kUnknownLocalReserve = 1024;
inline constexpr uint32_t kMaxLocalReserve = 2048;
// The user's standing instructions are cut to this many bytes.
inline constexpr std::size_t kUserInstructionsMaxBytes = 8000;
// Kept free beside the document body on the path without tools, and the truncation note.
inline constexpr uint32_t kBodySlackTokens = 256;
inline constexpr uint32_t kTruncationNoteTokens = 48;

// Everything of the turn except the provider, model, window, history and message.
struct PromptInputs {
    std::string system_prompt;
    std::string document_title;
    std::string document_id;
    std::string document_summary;
    std::vector<providers::ChatAttachment> attachments;  // of the new message
    std::vector<tavvels::capabilities::Capability> capabilities;
    std::vector<std::string> enabled_features;
    std::optional<std::string> user_instructions;
    std::optional<memory_block::DocumentMemoryBlock> memory_block;
    std::optional<memory_block::OperationalState> operational_state;
    std::optional<chat_types::UserContext> user_context;
    std::optional<std::string> document_content;  // only when the model has no tools
    std::optional<std::string> memory_bootstrap;
    uint64_t word_count = 0;
    uint64_t annotation_count = 0;
    bool embeddings_available = false;
    // Simple selects the short texts of the capability prompts.
    tavvels::capabilities::ModelTier tier = tavvels::capabilities::ModelTier::Full;
};

struct BuiltPrompt {
    std::string system;  // zone A, preferences and zone B, joined by one empty line
    std::vector<providers::SystemBlock> system_blocks;  // the same parts, each cached
    std::vector<providers::ChatMessageWithTools> messages;
    std::string zone_b;
    std::optional<ContentTruncation> content_truncation;
    std::vector<std::pair<std::string, std::string>> evicted_messages;  // (role, content)
    uint64_t evicted_count = 0;
    uint64_t window_count = 0;  // turns in the live window plus the new message
    PromptZoneStats stats;
    float utilization = 0;
};

struct HistoryWindow {
    uint32_t window = 0;
    uint32_t reserve = 0;
    std::size_t min_turns = 0;
    std::size_t max_turns = 0;
};

// The window, reserve and live-window bounds for the provider and the engine's window.
HistoryWindow history_window(providers::ProviderType provider,
                             std::optional<uint32_t> context_window);

BuiltPrompt build_prompt(providers::ProviderType provider, const std::optional<std::string>& model,
                         std::optional<uint32_t> context_window, const PromptInputs& inputs,
                         const std::vector<providers::ChatMessage>& history,
                         std::string_view message);

}  // namespace tavvel_lib::services::prompt_pipeline
