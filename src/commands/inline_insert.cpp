/*
 * Turns one request from the editor into a single model call and a checked answer. The instruction
 * is trimmed, the context on both sides is clamped, and the result fills the InlineInsert prompt.
 * The answer then passes three steps in a fixed order: the test for a cut text, the cleaning and
 * the test for an empty result. The command only returns the passage; it does not change the
 * document.
 */
#include "commands/inline_insert.hpp"

#include "commands/args.hpp"
#include "commands/llm.hpp"
#include "database/database.hpp"
#include "prompts/registry.hpp"
#include "providers/records.hpp"
#include "tavvels/code_fence.hpp"
#include "text/trim.hpp"
#include "util/text.hpp"

namespace tavvel_lib::commands::inline_insert {

// Walks the text twice, once to count characters and once to find the byte where the cut falls.
// For "héllo" and a limit of 2 the count is 5: with keep_end the boundary is character 3 at byte
// 4, which gives "lo"; without it the boundary is character 2 at byte 3, which gives "hé".
std::string clamp_context(std::string_view text, std::size_t max_chars, bool keep_end) {
    std::size_t count = 0;
    util::for_each_scalar(text, [&](uint32_t, std::size_t, std::size_t) { ++count; });
    // This return also keeps count - max_chars below from wrapping around, as both are unsigned.
    if (count <= max_chars) return std::string(text);
    // The byte where the kept characters start (keep_end) or end (otherwise).
    const std::size_t boundary = keep_end ? count - max_chars : max_chars;
    // Starting at the end of the text covers a limit of 0 with keep_end: the boundary then equals
    // the count, no character matches it, and the result is empty.
    std::size_t index = 0, at = text.size();
    util::for_each_scalar(text, [&](uint32_t, std::size_t offset, std::size_t) {
        if (index++ == boundary) at = std::min(at, offset);
    });
    return std::string(keep_end ? text.substr(at) : text.substr(0, at));
}

std::string clean_generated(std::string_view text) {
    // The fence goes first, because line breaks just inside it reach the ends of the text only
    // once it is gone. The loops drop nothing but \n and \r, so "\n  item\r\n" would become "
    // item" with its indentation kept.
    const std::string unfenced = tavvels::strip_code_fence(text);
    // A view into unfenced, which therefore has to live until the copy in the return.
    std::string_view out = unfenced;
    while (!out.empty() && (out.front() == '\n' || out.front() == '\r')) out.remove_prefix(1);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.remove_suffix(1);
    return std::string(out);
}

}  // namespace tavvel_lib::commands::inline_insert

namespace tavvel_lib::commands {
namespace {

using namespace inline_insert;

constexpr const char* kNoInstruction = "Describe what should be written first";
constexpr const char* kRenderFailed = "Failed to render inline insert prompt: ";
constexpr const char* kNoUserTemplate = "Inline insert prompt is missing its user template";
constexpr const char* kCutOff = "The text to insert was cut off at the length limit. Try again.";
constexpr const char* kNothing = "Model returned nothing to insert";

struct InlineInsertInput {
    std::string instruction;
    std::string context_before;
    std::string context_after;
};

// The three strings; other keys are ignored.
Result<InlineInsertInput> read_input(const Json& value) {
    const auto fields = TRY(util::json::ObjectReader::open(value, "struct InlineInsertInput"));
    InlineInsertInput input;
    // The keys inside the input object are written with underscores, while the command's own
    // arguments use camel case, as in authToken.
    input.instruction = TRY(fields.required<std::string>("instruction"));
    input.context_before = TRY(fields.required<std::string>("context_before"));
    input.context_after = TRY(fields.required<std::string>("context_after"));
    return input;
}

Result<Json> generate_inline_insert(const Services& svc, shell::Invocation& inv) {
    auto db = svc.db.get();
    auto prompts = svc.prompts.get();
    const auto provider = TRY(llm::provider_arg(inv));
    const Json input_json = TRY(arg<Json>(inv, "input"));
    // Kept out of TRY so that a parse error can be rebuilt as an invalid "input" argument; the
    // original error kind is carried over.
    auto input = read_input(input_json);
    if (!input)
        return fail(
            invalid_args(inv, "input", input.error().message()).with_kind(input.error().kind()));
    auto token = TRY(opt_arg<std::string>(inv, "authToken"));

    const std::string_view instruction = text::trim_space(input->instruction);
    // An instruction of nothing but space is refused here, before a prompt is rendered or a
    // provider created.
    if (instruction.empty()) return fail(kNoInstruction);

    // Each side keeps the part nearest the caret: the end of the text before it and the start of
    // the text after it. With 5,000 characters before the caret, the first 1,000 are dropped.
    const Json data = {
        {"instruction", std::string(instruction)},
        {"context_before", clamp_context(input->context_before, kMaxContextChars, true)},
        {"context_after", clamp_context(input->context_after, kMaxContextChars, false)},
    };
    auto request = TRY(llm::prompt_request(*prompts, prompts::PromptId::InlineInsert, data,
                                           kRenderFailed, kNoUserTemplate));
    // Set on the rendered request, so these values replace whatever prompt_request put into the
    // same fields.
    request.base.model_mode = "quality";
    request.base.max_tokens = kMaxTokens;
    request.base.temperature = kTemperature;
    request.base.workload_kind = providers::WorkloadKind::BatchTransform;

    auto model = TRY(llm::create_provider(provider, std::move(token), db.get(), svc));
    auto response = model->complete(std::move(request));
    if (!response) return fail(response.error());
    // A cut passage would end mid-sentence in the user's document: never insert one.
    if (llm::cut_off(*response)) return fail(kCutOff);
    std::string cleaned = clean_generated(response->content);
    // Has to follow the cleaning, since an answer made only of line breaks becomes empty there.
    if (cleaned.empty()) return fail(kNothing);
    return Json(std::move(cleaned));
}

}  // namespace

void register_inline_insert_commands(CommandTable& table) {
    table.add("generate_inline_insert", Subsystem::Chat, CommandMode::Async,
              generate_inline_insert);
}

}  // namespace tavvel_lib::commands
