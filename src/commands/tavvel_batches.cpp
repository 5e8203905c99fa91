/*
 * Runs a tavvel over a document in sections and merges the section answers into one result. The
 * execute and retry commands gather their arguments and the managed state into a BatchRequest,
 * then branch on the output type: playbook verdicts go to the playbook route, the rest to
 * run_plain or retry_plain. Both plain routes end in merged_result, or in stopped_result once
 * sections were sent and the run was cancelled. Those results can carry a retry state with the
 * content hash, target, shared head and token ratio, which the caller hands back to the retry
 * command. The registration under the execution id links a run to the cancel command.
 */
#include "commands/tavvel_batches.hpp"

#include "commands/args.hpp"
#include "commands/llm.hpp"
#include "commands/playbook_batch.hpp"
#include "commands/tavvels.hpp"
#include "database/database.hpp"
#include "filesystem/markdown.hpp"
#include "prompts/registry.hpp"
#include "services/execution/batch_inputs.hpp"
#include "services/execution/batch_progress.hpp"
#include "services/execution/batch_reduce.hpp"
#include "services/execution/batch_retry.hpp"
#include "services/execution/costed_provider.hpp"
#include "services/execution/lenient_json.hpp"
#include "services/execution/map_run.hpp"
#include "services/execution/pass0.hpp"
#include "services/execution/section_splitter.hpp"
#include "services/execution/sizing.hpp"
#include "services/execution/token_ratio.hpp"
#include "shell/app.hpp"
#include "tavvels/output_schema.hpp"
#include "tavvels/registry.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::commands::tavvel_batches {

namespace ex = services::execution;
using cancellation::CancelRegistry;
using cancellation::KeySpace;
using providers::ProviderType;
using tavvels::types::OutputType;

Json to_json(const BatchExecutionResult& result) {
    Json out = Json::object();
    out["content"] = result.content;
    out["output_type"] = std::string(tavvels::types::serialized_name(result.output_type));
    out["failed_sections"] = result.failed_sections;
    out["cancelled"] = result.cancelled;
    if (result.retry) out["retry"] = ex::to_json(*result.retry);
    out["cut_off"] = result.cut_off;
    if (result.merge_error) out["merge_error"] = *result.merge_error;
    return out;
}

// The no-model text is chosen only for a local provider without a measured context window. A local
// window that is present but too small, or another provider kind, gets the caller's own wording.
std::string no_target_message(ProviderType kind, const ex::SizingInputs& inputs,
                              std::string_view too_small) {
    if (kind == ProviderType::Local && !inputs.local_ctx) return std::string(kNoChatModel);
    return std::string(too_small);
}

// Carries no retry state, so on its own it fits a run stopped before any section was sent;
// stopped_result starts from it and adds the state.
BatchExecutionResult cancelled_result(OutputType type) {
    BatchExecutionResult out;
    out.output_type = type;
    out.cancelled = true;
    return out;
}

// Wraps the factory's provider twice: the cost layer sits around the raw provider and the journal
// around the cost layer. A call made through get() therefore meets the journal first and the cost
// log second.
Result<RunProvider> RunProvider::open(const BatchRequest& request) {
    auto made =
        TRY(llm::create_provider(request.kind, request.token, request.db.get(), request.services));
    std::shared_ptr<providers::LLMProvider> raw(std::move(made));
    // A context without a document is entered in the cost log under an empty document id.
    const std::string document_id =
        request.context.document ? request.context.document->id : std::string();
    auto costed = std::make_shared<ex::CostedProvider>(std::move(raw), request.kind, request.db,
                                                       document_id, request.tavvel.id);
    ex::BatchJournal journal(request.db, request.execution_id);
    // Pruning is housekeeping: a failure is logged and the run goes on.
    if (auto st = journal.prune_stale(); !st)
        log::warn("[batch] stale journal rows not dropped: {}", st.error().message());
    RunProvider out;
    out.journaled_ = std::make_shared<ex::JournaledProvider>(std::move(costed), request.kind,
                                                             std::move(journal));
    return out;
}

// A moved-from RunProvider is destroyed too, with an empty pointer. The check lets only the object
// that still owns the provider drop the journal rows.
RunProvider::~RunProvider() {
    if (journaled_) journaled_->forget_touched();
}

// The returned registration must be kept for as long as the run should be cancellable, because its
// flag is what run_batch watches. An id already in use gives no registration, and the command
// fails instead of sharing the flag of the other run.
Result<CancelRegistry::Registration> register_run(const BatchRequest& request) {
    auto registration = request.cancels->begin_alone(KeySpace::Batch, request.execution_id);
    if (!registration) return fail(std::string(kIdUnderWay));
    return std::move(*registration);
}

namespace {

// Whether a section's answer is something the merge could use: any answer for a merge by the
// model, one that reads as JSON for the merges without it.
bool usable_section(const tavvels::types::Tavvel& tavvel, const ex::ChunkOutcome& outcome) {
    if (outcome.failed) return false;
    const auto& schema = tavvel.output.schema;
    // Stays false without a schema, so a Json tavvel with no schema is merged by the model; only a
    // top-level "type" of "array" makes it true.
    const bool array_schema =
        schema && schema->is_object() && schema->contains("type") && (*schema)["type"] == "array";
    // Text, and Json whose schema is not an array, are merged by the model, which can take any
    // wording. For the other output types, and for Json arrays, an answer that does not read as
    // JSON is useless even though its call succeeded.
    const bool by_model = tavvel.output.type == OutputType::Text ||
                          (tavvel.output.type == OutputType::Json && !array_schema);
    return by_model || ex::parse_json_lenient(outcome.text).has_value();
}

// The reduce, or the result of a failed merge that still keeps every usable section.
Result<BatchExecutionResult> merged_result(const BatchRequest& request,
                                           const std::shared_ptr<providers::LLMProvider>& provider,
                                           const std::vector<ex::ChunkOutcome>& outcomes,
                                           uint32_t target,
                                           const std::optional<std::string>& shared_head,
                                           std::optional<uint32_t> local_window, uint32_t ratio) {
    const auto& tavvel = request.tavvel;
    // The merge gets its own token budget, worked out from the provider kind, the local window and
    // the tavvel's max_tokens, separate from the section target.
    const uint32_t budget = ex::reduce_budget(request.kind, local_window, tavvel.params.max_tokens);
    const ex::ReduceModel model{request.app.runtime(), provider, *request.prompts};
    // Stored in the retry state, so that the state is tied to the exact text this run worked on.
    const std::string hash = filesystem::markdown::content_hash(request.context.content);
    auto reduced = ex::reduce_batch_result(model, tavvel, outcomes, budget,
                                           request.kind == ProviderType::Cloud);
    if (!reduced) {
        // A failed merge should not throw away section answers that were already produced. One
        // usable answer is enough to return a result with a retry state; with none, the merge's
        // error becomes the error of the command.
        const bool usable =
            std::any_of(outcomes.begin(), outcomes.end(),
                        [&](const ex::ChunkOutcome& o) { return usable_section(tavvel, o); });
        if (!usable) return fail(reduced.error());
        BatchExecutionResult out;
        out.output_type = tavvel.output.type;
        // Lists failed calls as well as answers the merge cannot read. With three array sections
        // where 1 failed and 2 answered in prose that is not JSON, the list is 1, 2. It may also
        // be empty, when every section was usable and only the merge went wrong.
        for (const ex::ChunkOutcome& o : outcomes)
            if (!usable_section(tavvel, o)) out.failed_sections.push_back(o.index);
        // Here the state is built even if no section has to run again, because the kept outcomes
        // are what a later merge needs. The content of the result stays empty and merge_error says
        // why.
        out.retry = ex::BatchRetryState::keeping(tavvel.id, hash, target, shared_head, outcomes,
                                                 out.failed_sections);
        out.retry->token_ratio_permille = ratio;
        out.merge_error = reduced.error().message();
        return out;
    }
    BatchExecutionResult out;
    out.content = std::move(reduced->content);
    out.output_type = tavvel.output.type;
    out.failed_sections = reduced->failed;
    out.cut_off = reduced->cut_off;
    // Unlike the branch above, a merge that succeeded may yield no retry state, hence the check
    // before the ratio is stored.
    out.retry = ex::BatchRetryState::from_outcomes(tavvel.id, hash, target, shared_head, outcomes,
                                                   reduced->failed);
    if (out.retry) out.retry->token_ratio_permille = ratio;
    return out;
}

// A stopped run merges nothing but keeps what finished: the retry state lists every section
// that did not give an answer, so a Continue runs only those.
BatchExecutionResult stopped_result(const BatchRequest& request, std::size_t sections,
                                    const std::vector<ex::ChunkOutcome>& outcomes, uint32_t target,
                                    const std::optional<std::string>& head, uint32_t ratio) {
    // failed_sections stays empty in a stopped result; the sections still to run are listed in the
    // retry state alone.
    BatchExecutionResult out = cancelled_result(request.tavvel.output.type);
    // Every section starts as unanswered, so one that was never started and has no outcome is
    // treated like one that failed. With five sections, where 0 and 2 answered, 3 failed and 1 and
    // 4 never ran, `left` becomes 1, 3, 4.
    std::vector<bool> answered(sections, false);
    for (const ex::ChunkOutcome& o : outcomes)
        if (!o.failed && o.index < sections) answered[o.index] = true;
    std::vector<uint32_t> left;
    for (std::size_t i = 0; i < sections; ++i)
        if (!answered[i]) left.push_back(static_cast<uint32_t>(i));
    out.retry = ex::BatchRetryState::keeping(
        request.tavvel.id, filesystem::markdown::content_hash(request.context.content), target,
        head, outcomes, std::move(left));
    // Kept for retry_plain, which sizes its sections with this ratio instead of measuring a new
    // one that could move the cuts.
    out.retry->token_ratio_permille = ratio;
    return out;
}

// Cloud calls carry no response format. For other providers it follows from the output type alone;
// the tavvel's own schema is not passed on here.
std::optional<Json> section_format(const BatchRequest& request) {
    if (request.kind == ProviderType::Cloud) return std::nullopt;
    return tavvels::output_schema::response_format_for_output_type(request.tavvel.output.type,
                                                                   std::nullopt);
}

// Sizes and cuts the document, sends each section as its own call and merges the answers. Sizing
// comes before the provider is opened and the id registered, so a document that cannot be sized
// fails without having taken the id.
Result<BatchExecutionResult> run_plain(BatchRequest& request) {
    const auto& app = request.app;
    const auto& tavvel = request.tavvel;
    const std::string& content = request.context.content;
    // The ratio first: measuring it loads the local model, whose window is then the one used.
    const uint32_t ratio = ex::local_token_ratio(app, *request.db, request.kind, content);
    ex::SizingInputs inputs =
        ex::measure_batch_inputs(app, *request.db, *request.registry, tavvel.id, request.kind);
    // Has to follow the measurement, which assigns the whole struct.
    inputs.ratio_permille = ratio;
    const auto target = ex::section_target(tavvel, request.kind, inputs);
    if (!target) return fail(no_target_message(request.kind, inputs, kPlainWindowTooSmall));
    const std::vector<ex::Chunk> sections = ex::chunk_document(content, *target);
    const std::optional<Json> format = section_format(request);
    RunProvider provider = TRY(RunProvider::open(request));
    // Registered before the shared head is made, so a cancel that arrives during that work is seen
    // by the check after it. Being declared after the provider, the registration is also destroyed
    // before it on an early return.
    auto registration = TRY(register_run(request));

    // Made at most once for the run and handed to every section. It stays empty unless the
    // tavvel's batch settings ask for shared context.
    std::optional<std::string> head;
    if (tavvel.batch && tavvel.batch->shared_context)
        head = ex::shared_head_of_run(app.runtime(), provider.get(), *request.prompts, tavvel,
                                      sections, *target);
    // No section has been sent yet, so there is nothing to keep and no retry state to build.
    if (registration.cancelled()) return cancelled_result(tavvel.output.type);

    // All sections are prepared before the first is sent: if one cannot be prepared, the command
    // fails without having paid for calls to the others.
    std::vector<ex::PreparedChunk> prepared;
    for (const ex::Chunk& section : sections)
        prepared.push_back(TRY(ex::prepare_map_chunk(*request.registry, *request.prompts, tavvel.id,
                                                     request.context, section, head,
                                                     request.kind == ProviderType::Cloud, format)));
    ex::EventProgress progress(app, request.execution_id);
    const ex::BatchOutcome outcome =
        ex::run_batch(app.runtime(), prepared, provider.get(), progress, *registration.flag());
    // The registration covers the section calls only. The merge below is given no cancel flag and
    // runs to its end.
    registration.release();
    // Has to be tested before merging, since the outcomes of a stopped run may not cover all
    // sections.
    if (outcome.cancelled)
        return stopped_result(request, sections.size(), outcome.outcomes, *target, head,
                              inputs.ratio_permille);
    return merged_result(request, provider.get(), outcome.outcomes, *target, head, inputs.local_ctx,
                         inputs.ratio_permille);
}

// Supplies the run-specific steps to retry_failed_sections, then joins the new answers with the
// kept ones and ends like run_plain. The steps capture local variables by reference, so they are
// usable only within this call.
Result<BatchExecutionResult> retry_plain(BatchRequest& request, const ex::BatchRetryState& state) {
    const auto& app = request.app;
    const auto& tavvel = request.tavvel;
    // Filled by the section_target step and read again after the retry, for the local window and
    // the ratio of the result.
    ex::SizingInputs inputs;
    // Empty until the prepare step opens it. The run step and the final merge both dereference it,
    // so neither may come before prepare.
    std::optional<RunProvider> provider;
    const ex::RetrySteps steps{
        .section_target = [&]() -> Result<uint32_t> {
            inputs = ex::measure_batch_inputs(app, *request.db, *request.registry, tavvel.id,
                                              request.kind);
            // Taken from the state and not measured again: the indices of the failed sections mean
            // something only if the document is cut as it was in the earlier run.
            inputs.ratio_permille = ex::ratio_from_state(state);
            const auto target = ex::section_target(tavvel, request.kind, inputs);
            if (!target) return fail(no_target_message(request.kind, inputs, kPlainWindowTooSmall));
            return *target;
        },
        .not_retryable = ex::kRetryNotPossible,
        .prepare = [&](const std::vector<ex::Chunk>& sections, const std::vector<uint32_t>& failed)
            -> Result<std::vector<ex::PreparedChunk>> {
            const std::optional<Json> format = section_format(request);
            // Opened here and not up front, so a retry that ends before this step creates no
            // provider.
            provider.emplace(TRY(RunProvider::open(request)));
            std::vector<ex::PreparedChunk> prepared;
            // `failed` holds positions in `sections`: with 1 and 3 in it, only the second and
            // fourth sections become calls. They get the shared head from the state, so it is not
            // made again and the new answers rest on the same context as the kept ones.
            for (uint32_t index : failed)
                prepared.push_back(
                    TRY(ex::prepare_map_chunk(*request.registry, *request.prompts, tavvel.id,
                                              request.context, sections[index], state.shared_head,
                                              request.kind == ProviderType::Cloud, format)));
            return prepared;
        },
        .run = [&](const std::vector<ex::PreparedChunk>& calls) -> Result<ex::BatchOutcome> {
            // The id is taken only for the section calls of the retry, and an id already under way
            // ends the retry here before any section is sent.
            auto registration = TRY(register_run(request));
            ex::EventProgress progress(app, request.execution_id);
            ex::BatchOutcome outcome = ex::run_batch(app.runtime(), calls, provider->get(),
                                                     progress, *registration.flag());
            registration.release();
            return outcome;
        }};
    ex::RetryRun run = TRY(ex::retry_failed_sections(state, request.context.content, steps));
    // Only the outcomes are moved out of `run`; its cancelled flag, sections and target are still
    // read below. The combined list is used on both ways out, so answers from the earlier run
    // survive a second stop as well.
    const auto merged = ex::merge_with_preserved(state, std::move(run.outcome.outcomes));
    // The count passed is that of all sections, not of the retried ones, because stopped_result
    // checks every index of the document for an answer.
    if (run.outcome.cancelled)
        return stopped_result(request, run.sections.size(), merged, run.target, state.shared_head,
                              inputs.ratio_permille);
    return merged_result(request, provider->get(), merged, run.target, state.shared_head,
                         inputs.local_ctx, inputs.ratio_permille);
}

// A context that does not parse is reported as an invalid argument under its own name, but keeps
// the error kind the parser gave it, so code that branches on the kind still works.
Result<tavvels::types::ExecutionContext> context_arg(const shell::Invocation& inv) {
    const auto value = TRY(arg<Json>(inv, "context"));
    auto context = tavvels::types::execution_context_from_json(value);
    if (!context)
        return fail(invalid_args(inv, "context", context.error().message())
                        .with_kind(context.error().kind()));
    return context;
}

// Wraps a parse error in the same way as context_arg, under the name the caller used,
// "retryState".
Result<ex::BatchRetryState> retry_state_arg(const shell::Invocation& inv) {
    const auto value = TRY(arg<Json>(inv, "retryState"));
    auto state = ex::BatchRetryState::from_json(value);
    if (!state)
        return fail(invalid_args(inv, "retryState", state.error().message())
                        .with_kind(state.error().kind()));
    return state;
}

// The managed state and the common start of both running commands: provider, language,
// tavvel.
Result<BatchRequest> open_request(const Services& svc, const shell::Invocation& inv,
                                  std::string execution_id,
                                  tavvels::types::ExecutionContext context,
                                  const std::string& provider_text,
                                  std::optional<std::string> token, const std::string& tavvel_id) {
    // These pointers move into the request, which shares ownership and so keeps the database,
    // registries and cancel registry alive for the whole run.
    auto db = svc.db.get();
    auto registry = svc.tavvels.get();
    auto prompts = svc.prompts.get();
    auto cancels = svc.cancel_registry.get();
    const ProviderType kind = TRY(parse_provider(provider_text));
    // Changes the context in place, so it has to run before the context is moved into the request.
    enrich_context_language(*db, context);
    auto tavvel = registry->get(tavvel_id);
    if (!tavvel) return fail(tavvel.error());
    return BatchRequest{.app = inv.app(),
                        .services = svc,
                        .db = std::move(db),
                        .registry = std::move(registry),
                        .prompts = std::move(prompts),
                        .cancels = std::move(cancels),
                        .execution_id = std::move(execution_id),
                        .context = std::move(context),
                        .kind = kind,
                        .token = std::move(token),
                        .tavvel = std::move(*tavvel)};
}

// Arguments are read one after another and the first bad one ends the command, before any managed
// state is touched.
Result<Json> execute_tavvel_batch(const Services& svc, shell::Invocation& inv) {
    auto execution_id = TRY(arg<std::string>(inv, "executionId"));
    const auto tavvel_id = TRY(arg<std::string>(inv, "tavvelId"));
    auto context = TRY(context_arg(inv));
    const auto provider = TRY(arg<std::string>(inv, "provider"));
    auto token = TRY(opt_arg<std::string>(inv, "authToken"));
    BatchRequest request = TRY(open_request(svc, inv, std::move(execution_id), std::move(context),
                                            provider, std::move(token), tavvel_id));
    // Both routes answer with a BatchExecutionResult, so the caller gets the same JSON shape
    // whichever one ran.
    if (request.tavvel.output.type == OutputType::PlaybookVerdicts)
        return to_json(TRY(playbook_batch::run_playbook_check(request)));
    return to_json(TRY(run_plain(request)));
}

Result<Json> retry_tavvel_batch(const Services& svc, shell::Invocation& inv) {
    auto execution_id = TRY(arg<std::string>(inv, "executionId"));
    auto context = TRY(context_arg(inv));
    const auto provider = TRY(arg<std::string>(inv, "provider"));
    const auto state = TRY(retry_state_arg(inv));
    auto token = TRY(opt_arg<std::string>(inv, "authToken"));
    // The tavvel id comes from the retry state and not from an argument, so the sections run again
    // with the tavvel that produced the kept answers.
    BatchRequest request = TRY(open_request(svc, inv, std::move(execution_id), std::move(context),
                                            provider, std::move(token), state.tavvel_id));
    if (request.tavvel.output.type == OutputType::PlaybookVerdicts)
        return to_json(TRY(playbook_batch::retry_playbook_check(request, state)));
    return to_json(TRY(retry_plain(request, state)));
}

// Predicts a run without opening a provider or sending a section. It sizes with the same functions
// as run_plain, so that the predicted target agrees with the one a run would use.
Result<Json> estimate_tavvel_execution(const Services& svc, shell::Invocation& inv) {
    const auto tavvel_id = TRY(arg<std::string>(inv, "tavvelId"));
    const auto content_bytes = TRY(arg<uint64_t>(inv, "contentBytes"));
    const auto provider_text = TRY(arg<std::string>(inv, "provider"));
    const auto steps = TRY(arg<uint64_t>(inv, "stepsCount"));
    const auto sample = TRY(opt_arg<std::string>(inv, "contentSample"));
    const auto playbook_path = TRY(opt_arg<std::string>(inv, "playbookPath"));
    const auto content = TRY(opt_arg<std::string>(inv, "content"));
    auto db = svc.db.get();
    auto registry = svc.tavvels.get();
    auto tavvel = registry->get(tavvel_id);
    if (!tavvel) return fail(tavvel.error());
    const ProviderType kind = TRY(parse_provider(provider_text));
    // Without a sample nothing is measured and the neutral ratio stands in. As in run_plain, this
    // comes before the inputs are measured, because measuring the ratio can load the local model
    // whose window is read next.
    const uint32_t ratio =
        sample ? ex::local_token_ratio(inv.app(), *db, kind, *sample) : ex::kNeutralRatio;
    ex::SizingInputs inputs = ex::measure_batch_inputs(inv.app(), *db, *registry, tavvel_id, kind);
    inputs.ratio_permille = ratio;
    // Reported as a flag in the plan: an estimate still answers where a real run would fail with
    // the no-model message.
    const bool no_model = kind == ProviderType::Local && !inputs.local_ctx;
    if (tavvel->output.type == OutputType::PlaybookVerdicts) {
        auto check = playbook_batch::estimate_playbook_check(inv.app(), *tavvel, content_bytes,
                                                             kind, inputs, playbook_path);
        check.no_local_model = no_model;
        return ex::to_json(check);
    }
    // With the text itself, the count of sections is the splitter's, as the run will cut it.
    std::optional<uint32_t> split;
    const auto target = ex::section_target(*tavvel, kind, inputs);
    // The text is cut only when its estimated tokens exceed the target; otherwise `split` stays
    // empty and the estimate works from the sizes alone. The comparison uses the contentBytes
    // argument, not the length of `content`, so the two should describe the same text.
    if (content && target && ex::estimated_tokens(content_bytes) > *target)
        split = static_cast<uint32_t>(ex::chunk_document(*content, *target).size());
    // A step count of 0 is estimated as 1.
    auto plan =
        ex::estimate(*tavvel, content_bytes, kind, std::max<uint64_t>(steps, 1), inputs, split);
    plan.no_local_model = no_model;
    return ex::to_json(plan);
}

Result<Json> cancel_tavvel_batch(const Services& svc, shell::Invocation& inv) {
    auto cancels = svc.cancel_registry.get();
    const auto execution_id = TRY(arg<std::string>(inv, "executionId"));
    // The id is text from the caller; escaping its control characters keeps a line break in it
    // from splitting the log entry.
    log::info("[tavvel_lib::commands::tavvels] cancel_tavvel_batch: {}",
              util::escape_controls(execution_id));
    // Only signals the run, which then ends by itself and returns its cancelled result through its
    // own command. The answer here is null whatever the registry did with the id.
    cancels->cancel(KeySpace::Batch, execution_id);
    return Json(nullptr);
}

}  // namespace

}  // namespace tavvel_lib::commands::tavvel_batches

namespace tavvel_lib::commands {

void register_tavvel_batch_commands(CommandTable& table) {
    using namespace tavvel_batches;
    table.add("estimate_tavvel_execution", Subsystem::Execution, CommandMode::Async,
              estimate_tavvel_execution);
    table.add("execute_tavvel_batch", Subsystem::Execution, CommandMode::Async,
              execute_tavvel_batch);
    table.add("retry_tavvel_batch", Subsystem::Execution, CommandMode::Async, retry_tavvel_batch);
    // Synchronous, as it makes a single registry call and leaves the stopping to the run.
    table.add("cancel_tavvel_batch", Subsystem::Execution, CommandMode::Sync, cancel_tavvel_batch);
}

}  // namespace tavvel_lib::commands
