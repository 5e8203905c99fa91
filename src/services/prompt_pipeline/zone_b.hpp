#pragma once
// The document zone of the chat prompt: the memory (or the instruction to build one), the
// editor context, the operational state and the open document's header with its body or a
// note on how to read it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "services/chat_types/user_context.hpp"
#include "services/documents/memory_block.hpp"
#include "services/documents/memory_prompt.hpp"

namespace tavvel_lib::services::prompt_pipeline {

// Limits of the document header's values.
inline constexpr std::size_t kTitleChars = 200;
inline constexpr std::size_t kIdChars = 64;
inline constexpr std::size_t kSummaryChars = 600;

struct ZoneBInputs {
    const memory_block::DocumentMemoryBlock* memory_block = nullptr;
    const memory_block::OperationalState* operational_state = nullptr;
    const chat_types::UserContext* user_context = nullptr;
    std::string_view title;
    std::string_view id;
    std::string_view summary;
    uint64_t word_count = 0;
    uint64_t annotation_count = 0;
    bool embeddings_available = false;
    const std::string* document_content = nullptr;  // only without tool support
    const std::string* memory_bootstrap = nullptr;
};

// The zone without the session capability texts, its parts joined by one empty line.
std::string build_zone_b(const ZoneBInputs& in);

}  // namespace tavvel_lib::services::prompt_pipeline
