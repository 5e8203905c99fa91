/*
 * Builds the block of shared context by a chain of three stages: choose the text, have the model
 * digest it, render the digest. shared_head_of_run drives the chain and stops at the first stage
 * that gives nothing, so failed and needless passes look the same to its caller. Failures of the
 * model call and of the final render are logged here, because the empty result carries no reason.
 * No state is kept between runs.
 */
#include "services/execution/pass0.hpp"

#include <algorithm>

#include "prompts/registry.hpp"
#include "services/execution/provider_call.hpp"
#include "services/execution/sizing.hpp"
#include "text/trim.hpp"
#include "util/log.hpp"

namespace tavvel_lib::services::execution {

namespace {

// One matching heading anywhere in the path is enough. The needles are word stems, so "Defined
// Terms" and "INTERPRETATION" both match; only ASCII letters are folded, and other bytes pass
// through unchanged.
bool about_definitions(const Chunk& chunk) {
    for (const std::string& heading : chunk.heading_path) {
        std::string lower = heading;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
            return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c);
        });
        if (lower.find("defin") != std::string::npos ||
            lower.find("interpret") != std::string::npos)
            return true;
    }
    return false;
}

}  // namespace

std::string select_definitions_text(const std::vector<Chunk>& chunks, uint32_t budget) {
    std::string out;
    uint64_t sum = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const Chunk& c = chunks[i];
        if (i > 0 && !about_definitions(c)) continue;
        // Capped at the largest value a 32-bit budget can hold. The blank lines put between
        // sections are not part of the estimate.
        const uint64_t with = std::min<uint64_t>(sum + estimated_tokens(c.text.size()), UINT32_MAX);
        // The first text is taken even when it alone exceeds the budget. After that, the first
        // section that does not fit ends the selection: with a budget of 1000 and estimates of
        // 600, 500 and 100, only the 600 is taken, as 1100 is too much and the 100 is not tried.
        if (!out.empty() && with > budget) break;
        if (!out.empty()) out += "\n\n";
        out += c.text;
        sum = with;
    }
    return out;
}

std::optional<std::string> pass0_input_for(const tavvels::types::Tavvel& tavvel,
                                           const std::vector<Chunk>& chunks, uint32_t budget) {
    if (!tavvel.batch || !tavvel.batch->shared_context) return std::nullopt;
    std::string text = select_definitions_text(chunks, budget);
    // Trimming serves the test alone; the text is returned with its outer white space.
    if (text::trim_space(text).empty()) return std::nullopt;
    return text;
}

std::optional<std::string> run_pass0_digest(runtime::Runtime& runtime,
                                            const std::shared_ptr<providers::LLMProvider>& provider,
                                            const prompts::PromptRegistry& prompts,
                                            const tavvels::types::Tavvel& tavvel,
                                            std::string_view input) {
    Json data = Json::object();
    data["content"] = input;
    auto system = prompts.render(prompts::PromptId::BatchPass0Definitions, data);
    auto user = prompts.render_user(prompts::PromptId::BatchPass0Definitions, data);
    // render_user can succeed and still hold no user text, hence the second look inside it; the
    // double dereference below relies on this.
    if (!system || !user || !*user) return std::nullopt;

    providers::CompletionRequest request;
    request.messages.push_back({"user", std::move(**user), {}});
    request.base.system = std::move(*system);
    request.base.model = tavvel.params.model;
    request.base.model_mode =
        tavvel.params.mode == tavvels::types::ExecutionMode::Quality ? "quality" : "fast";
    request.base.max_tokens = kPass0MaxTokens;
    request.base.temperature = 0.0f;
    auto response = complete_on_blocking_pool(runtime, provider, std::move(request));
    if (!response) {
        log::warn("[batch] Pass 0 shared-context extraction failed; continuing without it: {}",
                  response.error().message());
        return std::nullopt;
    }
    // A cut-off answer arrives as a successful response, so it has to be caught before its content
    // is used.
    if (stopped_at_limit(*response)) {
        log::warn("[batch] Pass 0 digest cut off at the output limit; continuing without it");
        return std::nullopt;
    }
    const std::string_view digest = text::trim_space(response->content);
    if (digest.empty()) return std::nullopt;
    // Copied because the response that holds the text ends with this function.
    return std::string(digest);
}

std::optional<std::string> shared_head_for(const prompts::PromptRegistry& prompts,
                                           std::string_view digest) {
    Json data = Json::object();
    data["digest"] = digest;
    auto head = prompts.render(prompts::PromptId::BatchSharedContext, data);
    if (!head) {
        log::warn("[batch] shared-context block render failed; continuing without it: {}",
                  head.error().message());
        return std::nullopt;
    }
    return std::move(*head);
}

std::optional<std::string> shared_head_of_run(
    runtime::Runtime& runtime, const std::shared_ptr<providers::LLMProvider>& provider,
    const prompts::PromptRegistry& prompts, const tavvels::types::Tavvel& tavvel,
    const std::vector<Chunk>& chunks, uint32_t target) {
    const std::optional<std::string> input = pass0_input_for(tavvel, chunks, target);
    if (!input) return std::nullopt;
    const std::optional<std::string> digest =
        run_pass0_digest(runtime, provider, prompts, tavvel, *input);
    if (!digest) return std::nullopt;
    return shared_head_for(prompts, *digest);
}

}  // namespace tavvel_lib::services::execution
