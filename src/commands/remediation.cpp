/*
 * Asks a language model for rewrites of a flagged text fragment and returns them as a JSON array.
 * The input object is decoded into RemediationInput, turned back into prompt data, rendered into a
 * request and sent in one blocking-style call. The reply is checked for truncation before it is
 * parsed, and the variants are then adjusted to what the input offered. Each step that fails ends
 * the command with an error, so the caller gets a full answer or none.
 */
#include "commands/remediation.hpp"

#include "commands/args.hpp"
#include "commands/llm.hpp"
#include "database/database.hpp"
#include "prompts/registry.hpp"
#include "providers/records.hpp"
#include "text/trim.hpp"

namespace tavvel_lib::commands::remediation {

// Reads the fields one after another and stops at the first bad one, so an input with several
// faults reports just the earliest in this order.
Result<RemediationInput> RemediationInput::from_json(const Json& value) {
    const auto fields = TRY(util::json::ObjectReader::open(value, "struct RemediationInput"));
    RemediationInput input;
    input.anchored_text = TRY(fields.required<std::string>("anchored_text"));
    input.comment = TRY(fields.required<std::string>("comment"));
    input.status = TRY(fields.required<std::string>("status"));
    input.category = TRY(fields.required<std::string>("category"));
    input.severity = TRY(fields.required<std::string>("severity"));
    input.preferred = TRY(fields.optional<std::string>("preferred"));
    input.model_wording = TRY(fields.optional<std::string>("model_wording"));
    input.sentence = TRY(fields.optional<std::string>("sentence"));
    // A sentence of blanks only counts as absent. It is then left out of the prompt data, and no
    // variant can claim to replace the whole sentence.
    if (input.sentence && text::trim_space(*input.sentence).empty()) input.sentence.reset();
    return input;
}

// Optional fields are omitted and not written as null, so a template can test for the key's
// presence.
Json to_json_value(const RemediationInput& input) {
    Json data = Json::object();
    data["anchored_text"] = input.anchored_text;
    data["comment"] = input.comment;
    data["status"] = input.status;
    data["category"] = input.category;
    data["severity"] = input.severity;
    if (input.preferred) data["preferred"] = *input.preferred;
    if (input.model_wording) data["model_wording"] = *input.model_wording;
    if (input.sentence) data["sentence"] = *input.sentence;
    return data;
}

}  // namespace tavvel_lib::commands::remediation

namespace tavvel_lib::commands {

namespace {

using namespace remediation;

Result<Json> remediate_fragment(const Services& svc, shell::Invocation& inv) {
    const auto provider = TRY(llm::provider_arg(inv));
    const Json input_json = TRY(arg<Json>(inv, "input"));
    auto input = RemediationInput::from_json(input_json);
    // The decoding error is rewrapped to name the "input" argument, while its original kind is
    // kept for the caller.
    if (!input)
        return fail(
            invalid_args(inv, "input", input.error().message()).with_kind(input.error().kind()));
    auto token = TRY(opt_arg<std::string>(inv, "authToken"));
    auto db = svc.db.get();
    auto prompts = svc.prompts.get();

    // Checked before the request is built, so a blank fragment costs no model call. Only this text
    // is tested; a blank comment or category passes.
    if (text::trim_space(input->anchored_text).empty()) return fail(std::string(kEmptyFragment));
    const Json data = to_json_value(*input);
    auto request = TRY(llm::prompt_request(*prompts, prompts::PromptId::Remediation, data,
                                           kRenderFailed, kNoUserTemplate));
    // These settings go on after rendering, because prompt_request creates the request they belong
    // to.
    request.base.model_mode = "quality";
    request.base.max_tokens = kMaxTokens;
    request.base.temperature = kTemperature;
    request.base.workload_kind = providers::WorkloadKind::BatchTransform;
    // The provider receives a plain pointer to the database, so the local db handle must stay
    // alive until the model has answered.
    auto model = TRY(llm::create_provider(provider, std::move(token), db.get(), svc));
    auto response = model->complete(std::move(request));
    if (!response) return fail(response.error());
    // A cut-off list could end inside a rewrite: never show one.
    if (llm::cut_off(*response)) return fail(std::string(kCutOff));
    const auto variants = TRY(parse_remediation_response(response->content));
    Json out = Json::array();
    // Copied by value because the flag may change while variants is const. If the input had no
    // sentence and the model sent the scope "sentence", the flag is cleared and the answer carries
    // no "scope" key.
    for (auto v : variants) {
        // Only a sentence the request named can be replaced whole.
        if (!input->sentence) v.whole_sentence = false;
        out.push_back(to_json_value(v));
    }
    return out;
}

}  // namespace

void register_remediation_commands(CommandTable& table) {
    table.add("remediate_fragment", Subsystem::Playbooks, CommandMode::Async, remediate_fragment);
}

}  // namespace tavvel_lib::commands
