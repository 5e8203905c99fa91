#pragma once
// One section of a batch made ready to run: the tavvel rendered over the section's text, the
// suffix that tells the model which section it sees, and the shared head of the run, either
// as plain system text or as one block the cloud service may cache.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/records.hpp"
#include "services/execution/section_splitter.hpp"
#include "tavvels/render_context.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::prompts {
class PromptRegistry;
}
namespace tavvel_lib::tavvels::registry {
class TavvelRegistry;
}

namespace tavvel_lib::services::execution {

// Joins the heading path shown to the model.
inline constexpr std::string_view kHeadingPathSeparator = " › ";
inline constexpr std::string_view kMapSuffixFailed = "Failed to render the batch map suffix";
// Marks a system block the cloud service may cache across the section calls.
inline constexpr std::string_view kCacheEphemeral = "ephemeral";

struct PreparedChunk {
    std::vector<std::string> heading_path;
    providers::CompletionRequest request;
    uint32_t index = 0;
    uint32_t total = 0;
};

struct MapPrompt {
    std::string user;
    std::optional<std::vector<providers::SystemBlock>> system_blocks;
    std::optional<std::string> system;
};

// The tavvel's system text (trailing white space dropped) and the trimmed head, a blank line
// apart; the head alone when the system text is absent or blank.
std::string compose_map_system_head(const std::optional<std::string>& system,
                                    std::string_view head);

MapPrompt assemble_map_prompt(const std::optional<std::string>& system,
                              const std::optional<std::string>& head, bool cacheable,
                              std::string_view prompt, std::string_view suffix);

Result<PreparedChunk> prepare_map_chunk(const tavvels::registry::TavvelRegistry& tavvels,
                                        const prompts::PromptRegistry& prompts,
                                        std::string_view tavvel_id,
                                        const tavvels::types::ExecutionContext& context,
                                        const Chunk& chunk, const std::optional<std::string>& head,
                                        bool cacheable, const std::optional<Json>& response_format);

}  // namespace tavvel_lib::services::execution
