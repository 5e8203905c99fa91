/*
 * Asks a model to write a template body and makes the reply refer to the document text. The
 * command reads its arguments, renders a system and a user prompt from the same JSON data, sends
 * one completion request and passes the unfenced reply through ensure_content_token. That function
 * leaves a reply alone when the token pattern matches; otherwise it inserts the content block
 * before an anchor line or at the end. The compiled pattern is kept between calls and shared by
 * them.
 */
#include "commands/tavvel_generation.hpp"

// Must stand before the include of pcre2.h: the header reads it to map the unsuffixed names to the
// 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <optional>
#include <vector>

#include "commands/args.hpp"
#include "commands/llm.hpp"
#include "database/database.hpp"
#include "prompts/registry.hpp"
#include "providers/records.hpp"
#include "tavvels/code_fence.hpp"
#include "text/trim.hpp"
#include "util/verify.hpp"

namespace tavvel_lib::commands::tavvel_generation {
namespace {

// The two sides are counted apart, so "{{ content }}", "{{{content}}}" and "{{{content}}" all
// match. Only whitespace may stand next to the name, and the case must fit: "{{Content}}" does not
// match.
constexpr const char* kContentTokenPattern = R"(\{\{\{?\s*content\s*\}?\}\})";

// Compiled on first use; the magic static makes concurrent first uses compile it once.
const pcre2_code* content_token() {
    static const pcre2_code* const code = [] {
        int error = 0;
        PCRE2_SIZE offset = 0;
        return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kContentTokenPattern),
                             PCRE2_ZERO_TERMINATED, 0, &error, &offset, nullptr);
    }();
    TAVVEL_VERIFY(code != nullptr, "content token regex");
    return code;
}

// The first line of the contract that is not blank, trimmed.
std::optional<std::string_view> first_contract_line(std::string_view contract) {
    // A last line without a newline is still tested: end is then npos and substr takes the rest.
    // For "\n  \r\n Use JSON \n" the first two passes give empty lines and the third returns "Use
    // JSON". An empty contract gives nullopt on the first pass. The result points into the
    // caller's buffer.
    while (true) {
        const std::size_t end = contract.find('\n');
        std::string_view line = contract.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = text::trim_space(line);
        if (!line.empty()) return line;
        if (end == std::string_view::npos) return std::nullopt;
        contract.remove_prefix(end + 1);
    }
}

std::optional<std::size_t> find_anchor(std::string_view text, std::string_view contract) {
    if (const auto line = first_contract_line(contract)) {
        // The contract line may be found in the middle of a text line; the caller steps back to
        // that line's start.
        if (const std::size_t at = text.find(*line); at != std::string_view::npos) return at;
    }
    // Only the last occurrence is looked at, and it counts only at the start of a line, so the
    // phrase inside a sentence is no anchor.
    const std::size_t at = text.rfind(kLanguageAnchor);
    if (at != std::string_view::npos && (at == 0 || text[at - 1] == '\n')) return at;
    return std::nullopt;
}

}  // namespace

Result<GenVariableSpec> GenVariableSpec::from_json(const Json& value) {
    const auto fields = TRY(util::json::ObjectReader::open(value, "struct GenVariableSpec"));
    GenVariableSpec spec;
    spec.name = TRY(fields.required<std::string>("name"));
    spec.var_type = TRY(fields.required<std::string>("var_type"));
    return spec;
}

bool has_content_token(std::string_view text) {
    const pcre2_code* code = content_token();
    // Each call has its own match data because pcre2_match writes to it, while the shared compiled
    // code is only read.
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
    TAVVEL_VERIFY(data != nullptr, "content token match data");
    // PCRE2 reports no match and matching errors alike as negative numbers, so an error counts as
    // "no token".
    return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                       data.get(), nullptr) >= 0;
}

std::string ensure_content_token(std::string_view text, std::string_view output_contract) {
    if (has_content_token(text)) return std::string(text);
    const auto anchor = find_anchor(text, output_contract);
    if (!anchor) {
        std::string out(text::trim_end_space(text));
        out += "\n\n";
        // Drops the block's two closing newlines, which serve only to set it off from text that
        // follows. "Summarise.\n" becomes "Summarise.\n\nDocument:\n{{content}}".
        out += kContentBlock.substr(0, kContentBlock.size() - 2);
        return out;
    }
    // For "Intro\nUse JSON" with the anchor at 6, the newline is at 5 and insert_at is 6. The
    // character at 4 is no newline, so one is added and the result is
    // "Intro\n\nDocument:\n{{content}}\n\nUse JSON". An anchor on the first line puts the block at
    // 0 with nothing before it.
    const std::size_t newline = text.rfind('\n', *anchor);
    const std::size_t insert_at = newline == std::string_view::npos ? 0 : newline + 1;
    // Set off by an empty line, unless one is there already.
    const bool separated = insert_at == 0 || (insert_at >= 2 && text[insert_at - 1] == '\n' &&
                                              text[insert_at - 2] == '\n');
    std::string out(text.substr(0, insert_at));
    if (!separated) out += '\n';
    out += kContentBlock;
    out += text.substr(insert_at);
    return out;
}

}  // namespace tavvel_lib::commands::tavvel_generation

namespace tavvel_lib::commands {
namespace {

using tavvel_generation::GenVariableSpec;

constexpr const char* kNoDescription = "Describe what the Tavvel should do.";
constexpr const char* kRenderFailed = "Failed to render the generator prompt";
constexpr const char* kNoUserTemplate = "generate-tavvel-template prompt has no user template";
constexpr const char* kGenerationFailed = "Template generation failed: ";
constexpr const char* kCutOff = "The generated Tavvel was cut off at the length limit. Try again.";
constexpr const char* kEmptyTemplate = "The model returned an empty template.";
constexpr uint32_t kMaxTokens = 2048;
constexpr float kTemperature = 0.3f;

Result<Json> generate_tavvel_template(const Services& svc, shell::Invocation& inv) {
    const auto provider = TRY(llm::provider_arg(inv));
    const auto description = TRY(arg<std::string>(inv, "description"));
    const auto output_type = TRY(arg<std::string>(inv, "outputType"));
    const auto output_contract = TRY(arg<std::string>(inv, "outputContract"));
    const auto variables = TRY(arg<std::vector<GenVariableSpec>>(inv, "variables"));
    const auto context_tokens = TRY(arg<std::vector<std::string>>(inv, "contextTokens"));
    auto token = TRY(opt_arg<std::string>(inv, "authToken"));
    auto db = svc.db.get();
    auto prompts = svc.prompts.get();

    const std::string_view described = text::trim_space(description);
    // Refused before a prompt is rendered or a provider created.
    if (described.empty()) return fail(kNoDescription);

    Json listed = Json::array();
    for (const auto& v : variables) listed.push_back({{"name", v.name}, {"var_type", v.var_type}});
    const Json data = {
        {"description", std::string(described)},
        {"output_type", output_type},
        {"output_contract", std::string(text::trim_space(output_contract))},
        {"variables", std::move(listed)},
        {"context_tokens", context_tokens},
    };
    auto system = prompts->render(prompts::PromptId::GenerateTavvelTemplate, data);
    if (!system) return fail(kRenderFailed);
    auto user = prompts->render_user(prompts::PromptId::GenerateTavvelTemplate, data);
    if (!user) return fail(kRenderFailed);
    // The result holds an optional: the check above catches a failed render, this one a prompt
    // without a user part. The double dereference below needs both.
    if (!*user) return fail(kNoUserTemplate);

    providers::CompletionRequest request;
    request.messages.push_back(providers::ChatMessage{"user", std::move(**user), {}});
    request.base.system = std::move(*system);
    request.base.model_mode = "fast";
    request.base.max_tokens = kMaxTokens;
    request.base.temperature = kTemperature;

    auto model = TRY(llm::create_provider(provider, std::move(token), db.get(), svc));
    auto response = model->complete(std::move(request));
    if (!response) return fail(response.error().prefixed(kGenerationFailed));
    // Either stop reason means the end is missing; without this check half a template would be
    // returned as a finished one.
    if (response->stop_reason == "max_tokens" ||
        response->stop_reason == "model_context_window_exceeded")
        return fail(kCutOff);
    const std::string cleaned = tavvels::strip_code_fence(response->content);
    // Must come before ensure_content_token, which would turn an empty reply into a template made
    // of the content block alone.
    if (cleaned.empty()) return fail(kEmptyTemplate);
    return Json(tavvel_generation::ensure_content_token(cleaned, output_contract));
}

}  // namespace

void register_tavvel_generation_commands(CommandTable& table) {
    table.add("generate_tavvel_template", Subsystem::Tavvels, CommandMode::Async,
              generate_tavvel_template);
}

}  // namespace tavvel_lib::commands
