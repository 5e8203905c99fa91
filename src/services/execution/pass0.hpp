#pragma once
// Pass 0 of a batch: the document's opening section and the sections under headings about
// definitions or interpretation, digested by one model call into a short list of the defined
// terms, which then rides along as the shared head of every section call.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/provider.hpp"
#include "services/execution/section_splitter.hpp"
#include "tavvels/types.hpp"

namespace tavvel_lib::prompts {
class PromptRegistry;
}
namespace tavvel_lib::runtime {
class Runtime;
}

namespace tavvel_lib::services::execution {

// The digest call's answer limit.
inline constexpr uint32_t kPass0MaxTokens = 1500;

// The first chunk, then every later chunk under a heading containing "defin" or "interpret"
// (any case) while the running estimate stays within `budget`; joined by blank lines.
std::string select_definitions_text(const std::vector<Chunk>& chunks, uint32_t budget);

// The selected text when the tavvel asks for shared definitions and it is not blank.
std::optional<std::string> pass0_input_for(const tavvels::types::Tavvel& tavvel,
                                           const std::vector<Chunk>& chunks, uint32_t budget);

// The digest, or nothing for any failure, a cut-off answer or a blank one.
std::optional<std::string> run_pass0_digest(runtime::Runtime& runtime,
                                            const std::shared_ptr<providers::LLMProvider>& provider,
                                            const prompts::PromptRegistry& prompts,
                                            const tavvels::types::Tavvel& tavvel,
                                            std::string_view input);

// The shared head of every section call for a digest, or nothing when it does not render.
std::optional<std::string> shared_head_for(const prompts::PromptRegistry& prompts,
                                           std::string_view digest);

// The shared head of a run: Pass 0 over the definitions text of `chunks` within `target`
// when the tavvel asks for it, then the head of its digest. Nothing on any failure; Pass 0
// never stops a run.
std::optional<std::string> shared_head_of_run(
    runtime::Runtime& runtime, const std::shared_ptr<providers::LLMProvider>& provider,
    const prompts::PromptRegistry& prompts, const tavvels::types::Tavvel& tavvel,
    const std::vector<Chunk>& chunks, uint32_t target);

}  // namespace tavvel_lib::services::execution
