/*
 * Builds the completion request for a section. prepare_map_chunk renders the tavvel over the
 * section's text and the suffix over its position, assemble_map_prompt sorts these into user and
 * system parts, and compose_map_system_head joins the system text with the shared head. What names
 * the section goes into the user message, so the head carries nothing that changes from section to
 * section.
 */
#include "services/execution/map_prompt.hpp"

#include "prompts/registry.hpp"
#include "tavvels/registry.hpp"
#include "text/trim.hpp"

namespace tavvel_lib::services::execution {

using tavvels::types::ExecutionMode;

std::string compose_map_system_head(const std::optional<std::string>& system,
                                    std::string_view head) {
    const std::string_view trimmed_head = text::trim_space(head);
    if (!system || text::trim_space(*system).empty()) return std::string(trimmed_head);
    std::string out(text::trim_end_space(*system));
    out += "\n\n";
    out += trimmed_head;
    return out;
}

MapPrompt assemble_map_prompt(const std::optional<std::string>& system,
                              const std::optional<std::string>& head, bool cacheable,
                              std::string_view prompt, std::string_view suffix) {
    MapPrompt out;
    out.user = std::string(prompt);
    if (!suffix.empty()) {
        out.user += "\n\n";
        out.user += suffix;
    }
    // Without a head the system text passes through untouched and `cacheable` has no effect.
    if (!head) {
        out.system = system;
        return out;
    }
    std::string composed = compose_map_system_head(system, *head);
    // Either the block or the plain system text is set, never both, so the head is not sent twice.
    if (cacheable) {
        out.system_blocks = std::vector<providers::SystemBlock>{
            {std::move(composed), std::string(kCacheEphemeral)}};
    } else {
        out.system = std::move(composed);
    }
    return out;
}

Result<PreparedChunk> prepare_map_chunk(const tavvels::registry::TavvelRegistry& tavvels,
                                        const prompts::PromptRegistry& prompts,
                                        std::string_view tavvel_id,
                                        const tavvels::types::ExecutionContext& context,
                                        const Chunk& chunk, const std::optional<std::string>& head,
                                        bool cacheable,
                                        const std::optional<Json>& response_format) {
    // The context is shared by the sections, so each works on a clone whose content is replaced by
    // its own text.
    tavvels::types::ExecutionContext section = context.clone();
    section.content = chunk.text;
    auto rendered = tavvels.render(tavvel_id, std::move(section));
    if (!rendered) {
        return fail(rendered.error().prefixed("Failed to render section " +
                                              std::to_string(uint64_t{chunk.index} + 1) + ": "));
    }
    // Headings "A" and "B" become "A › B"; a section without headings gives an empty path.
    std::string path;
    for (const std::string& h : chunk.heading_path) {
        if (!path.empty()) path += kHeadingPathSeparator;
        path += h;
    }
    Json data = Json::object();
    // The model is shown a 1-based number while the prepared chunk keeps the 0-based index: index
    // 2 of 5 is shown as 3 and stored as 2, which is what outcomes and retries refer to.
    data["index"] = uint64_t{chunk.index} + 1;
    data["total"] = chunk.total;
    data["heading_path"] = path;
    auto suffix = prompts.render(prompts::PromptId::BatchMapSuffix, data);
    if (!suffix) return fail(std::string(kMapSuffixFailed));

    MapPrompt prompt =
        assemble_map_prompt(rendered->system, head, cacheable, rendered->prompt, *suffix);
    PreparedChunk out;
    out.heading_path = chunk.heading_path;
    out.index = chunk.index;
    out.total = chunk.total;
    out.request.messages.push_back({"user", std::move(prompt.user), {}});
    out.request.base.system = std::move(prompt.system);
    out.request.base.system_blocks = std::move(prompt.system_blocks);
    out.request.base.model = rendered->params.model;
    // Any mode other than Quality is sent as "fast".
    out.request.base.model_mode =
        rendered->params.mode == ExecutionMode::Quality ? "quality" : "fast";
    out.request.base.temperature = rendered->params.temperature;
    out.request.base.max_tokens = rendered->params.max_tokens;
    out.request.base.response_format = response_format;
    return out;
}

}  // namespace tavvel_lib::services::execution
