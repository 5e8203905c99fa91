/*
 * Runs a playbook check over a document: the text is cut into sections, the playbook's positions
 * are split into groups, and each model call covers one section and one group. The first run loads
 * the approved playbook, sizes the sections so the largest group still fits, makes the calls and
 * reduces their outcomes to one result. That result carries a retry state with the section target,
 * shared head, token ratio and playbook identity. A retry checks this state against the playbook
 * as it is now, calls the model only for failed sections and reduces old and new outcomes
 * together. The estimate uses the same sizing function without calling a model.
 */
#include "commands/playbook_batch.hpp"

#include <algorithm>
#include <limits>

#include "database/database.hpp"
#include "filesystem/markdown.hpp"
#include "prompts/registry.hpp"
#include "services/execution/batch_inputs.hpp"
#include "services/execution/batch_progress.hpp"
#include "services/execution/batch_retry.hpp"
#include "services/execution/map_run.hpp"
#include "services/execution/pass0.hpp"
#include "services/execution/playbook_check.hpp"
#include "services/execution/section_splitter.hpp"
#include "services/execution/token_ratio.hpp"
#include "shell/app.hpp"
#include "tavvels/registry.hpp"
#include "text/trim.hpp"
#include "util/log.hpp"

namespace tavvel_lib::commands::playbook_batch {

namespace ex = services::execution;
using playbook::PlaybookRunPlan;
using providers::ProviderType;
using tavvel_batches::BatchExecutionResult;
using tavvel_batches::BatchRequest;
using tavvels::types::ExecutionMode;
using tavvels::types::OutputType;

namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
// Answer room a check keeps without a plan.
constexpr uint32_t kReserveWithoutPlan = 4000;
// Room for the framing of the largest block.
constexpr uint32_t kBlockOverhead = 10;

// The sum is taken in 64 bits so it can exceed 2^32 - 1 and be clamped instead of wrapping. The
// callers here pass a `b` that already fits 32 bits, so the 64-bit sum cannot wrap either.
uint32_t sat_add(uint32_t a, uint64_t b) {
    const uint64_t sum = uint64_t{a} + b;
    return sum > kU32Max ? kU32Max : static_cast<uint32_t>(sum);
}

// The division tests for overflow before multiplying, and the check for zero keeps it from
// dividing by zero. For 65536 * 65536, kU32Max / 65536 is 65535, which is less than `b`, so the
// result saturates.
uint32_t sat_mul(uint64_t a, uint64_t b) {
    if (a != 0 && b > kU32Max / a) return kU32Max;
    return static_cast<uint32_t>(a * b);
}

// Adds one for a remainder rather than computing (a + b - 1) / b, whose sum could wrap near 2^32.
// `b` must not be zero. Example: 4001 over 2000 gives 2 + 1 = 3.
uint32_t div_ceil(uint32_t a, uint32_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Any mode other than Quality is reported as "fast".
std::string_view mode_name(const tavvels::types::Tavvel& tavvel) {
    return tavvel.params.mode == ExecutionMode::Quality ? "quality" : "fast";
}

// The shared head of a check: Pass 0 over the definitions when there are several sections.
std::optional<std::string> check_head(
    const BatchRequest& request, const std::shared_ptr<providers::LLMProvider>& provider,
    const std::vector<ex::Chunk>& sections, uint32_t target,
    const cancellation::CancelRegistry::Registration& registration, bool& cancelled) {
    // A null return means there is no shared head, and the caller has to read `cancelled` to tell
    // a cancelled run from one that goes on without a head.
    const auto& tavvel = request.tavvel;
    std::optional<std::string> digest;
    // With a single section there are no other sections to share context with, so the extra model
    // call is skipped.
    if (sections.size() >= 2 && tavvel.batch && tavvel.batch->shared_context) {
        if (auto input = ex::pass0_input_for(tavvel, sections, target))
            digest = ex::run_pass0_digest(request.app.runtime(), provider, *request.prompts, tavvel,
                                          *input);
    }
    // Read after Pass 0, which is not handed the cancel flag, so a cancel that arrives during it
    // is noticed here before any section call is prepared.
    cancelled = registration.cancelled();
    if (!digest || cancelled) return std::nullopt;
    Json data = Json::object();
    data["digest"] = *digest;
    auto head = request.prompts->render(prompts::PromptId::BatchSharedContext, data);
    // A failed render is only logged. The head is optional, so the check continues without it.
    if (!head) {
        log::warn(
            "[tavvel_lib::commands::playbook_batch] [playbook] shared-context block render "
            "failed: {}",
            head.error().message());
        return std::nullopt;
    }
    return std::move(*head);
}

std::vector<ex::CallResult> call_results(const PlaybookRunPlan& plan,
                                         const ex::PlaybookCalls& calls,
                                         const std::vector<ex::ChunkOutcome>& outcomes) {
    // Outcome i belongs to pair i, so both lists must keep the order in which the calls were
    // prepared. The loop stops at the shorter list.
    std::vector<ex::CallResult> out;
    for (std::size_t i = 0; i < outcomes.size() && i < calls.pairs.size(); ++i) {
        const auto [section, g] = calls.pairs[i];
        const auto& group = plan.groups[g];
        out.push_back({.status = ex::effective_status(plan, group, ex::parse_call(outcomes[i])),
                       .group = group,
                       .section = section});
    }
    return out;
}

// Selects every section for a first run; a retry passes its failed sections to `prepare_calls`
// instead.
std::vector<uint32_t> all_indices(std::size_t n) {
    std::vector<uint32_t> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<uint32_t>(i));
    return out;
}

}  // namespace

Result<std::shared_ptr<playbook::PlaybookSource>> playbook_source(const shell::App& app) {
    if (auto source = app.try_state<playbook::PlaybookSource>()) return source;
    return fail(std::string(playbook::kCheckUnavailable));
}

Result<playbook::ApprovedPlaybook> approved_playbook(
    const tavvels::types::ExecutionContext& context, const playbook::PlaybookSource& source) {
    // A path of nothing but whitespace counts as no choice. The trimmed text serves only this
    // test; the path is loaded as given.
    if (!context.playbook_path || text::trim_space(*context.playbook_path).empty())
        return fail(std::string(kChoosePlaybook));
    return source.load_approved(*context.playbook_path);
}

ChunkTarget playbook_chunk_target(const tavvels::types::Tavvel& tavvel, ProviderType provider,
                                  const ex::SizingInputs& inputs, const PlaybookRunPlan* plan) {
    // Cloud sizes depend on the mode alone; the measured inputs and the plan play no part.
    if (provider == ProviderType::Cloud)
        return {true, tavvel.params.mode == ExecutionMode::Quality ? ex::kCloudQualityTarget
                                                                   : ex::kCloudFastTarget};
    // Without a known window the default target is returned: not runnable, size 0.
    if (!inputs.local_ctx) return {};
    uint32_t reserve = kReserveWithoutPlan;
    uint32_t overhead = inputs.overhead_tokens;
    // The answer must hold a verdict for a whole group, so the reserve grows with the group size.
    // One section size serves all calls, so the largest group block is what has to fit beside the
    // section.
    if (plan) {
        const uint64_t group_size = std::min<uint64_t>(plan->group_size(), kU32Max);
        reserve = sat_add(ex::kCallBaseTokens, sat_mul(group_size, ex::kTokensPerPosition));
        uint32_t largest = 0;
        for (const std::string& block : plan->blocks)
            largest = std::max(largest, ex::estimated_tokens(block.size()));
        overhead = sat_add(overhead, sat_add(largest, kBlockOverhead));
    }
    const uint64_t window = *inputs.local_ctx;
    // These values are unsigned, so both subtractions are guarded: a reserve or overhead larger
    // than what is left gives 0 instead of wrapping to a huge size. The ratio is floored at
    // neutral, so a low measurement never enlarges a section. Example without a plan: window
    // 16384, overhead 1000 and ratio 1250 give room 12384, usable 9907 and size 8907.
    const uint64_t room = window > reserve ? window - reserve : 0;
    const uint64_t usable = room * 1000 / std::max(inputs.ratio_permille, ex::kNeutralRatio);
    const uint64_t size = std::min<uint64_t>(usable > overhead ? usable - overhead : 0, kU32Max);
    // The size is returned even when it is below the minimum, so callers must test `runnable`
    // before using it.
    return {size >= ex::kMinSectionTarget, static_cast<uint32_t>(size)};
}

Result<BatchExecutionResult> run_playbook_check(BatchRequest& request) {
    const auto& app = request.app;
    const auto& tavvel = request.tavvel;
    const std::string& content = request.context.content;
    auto source = TRY(playbook_source(app));
    const playbook::ApprovedPlaybook approved = TRY(approved_playbook(request.context, *source));
    // The ratio is measured on this document and replaces the one in `inputs`, so the sizing below
    // reflects its actual text.
    const uint32_t ratio = ex::local_token_ratio(app, *request.db, request.kind, content);
    ex::SizingInputs inputs =
        ex::measure_batch_inputs(app, *request.db, *request.registry, tavvel.id, request.kind);
    inputs.ratio_permille = ratio;
    tavvel_batches::RunProvider provider = TRY(tavvel_batches::RunProvider::open(request));
    auto registration = TRY(tavvel_batches::register_run(request));

    const PlaybookRunPlan plan =
        PlaybookRunPlan::build(approved.loaded, request.kind == ProviderType::Cloud);
    // The plan has to exist first, because its group size and blocks decide how much of the window
    // is left for a section.
    const ChunkTarget chunk = playbook_chunk_target(tavvel, request.kind, inputs, &plan);
    if (!chunk.runnable)
        return fail(tavvel_batches::no_target_message(request.kind, inputs,
                                                      tavvel_batches::kCheckWindowTooSmall));
    const std::optional<uint32_t> target = chunk.size;
    const std::vector<ex::Chunk> sections = ex::chunk_document(content, *target);
    if (registration.cancelled())
        return tavvel_batches::cancelled_result(OutputType::PlaybookVerdicts);
    bool cancelled = false;
    const auto head =
        check_head(request, provider.get(), sections, *target, registration, cancelled);
    if (cancelled) return tavvel_batches::cancelled_result(OutputType::PlaybookVerdicts);

    const ex::PlaybookCalls calls =
        TRY(ex::prepare_calls(*request.registry, *request.prompts, tavvel.id, request.context,
                              sections, all_indices(sections.size()), plan, head,
                              request.kind == ProviderType::Cloud, mode_name(tavvel)));
    ex::EventProgress progress(app, request.execution_id);
    const ex::BatchOutcome outcome =
        ex::run_batch(app.runtime(), calls.calls, provider.get(), progress, *registration.flag());
    // Released only after `run_batch` returns, since the batch reads the cancel flag through this
    // registration.
    registration.release();
    if (outcome.cancelled) return tavvel_batches::cancelled_result(OutputType::PlaybookVerdicts);

    const auto results = call_results(plan, calls, outcome.outcomes);
    const std::string hash = filesystem::markdown::content_hash(content);
    const ex::PlaybookReduced reduced = TRY(ex::reduce_playbook(plan, hash, results));
    BatchExecutionResult out;
    out.content = reduced.content;
    out.output_type = OutputType::PlaybookVerdicts;
    out.failed_sections = reduced.failed;
    // The target and head are kept with the outcomes so that a retry can work from the same
    // sections and reuse the head without another Pass 0.
    out.retry = ex::BatchRetryState::from_outcomes(tavvel.id, hash, *target, head,
                                                   ex::section_outcomes(plan, sections, results),
                                                   reduced.failed);
    // A state exists only when there is something to retry. The ratio feeds the retry's sizing,
    // and the playbook's hash and group size are what the retry compares before it calls the
    // model.
    if (out.retry) {
        out.retry->token_ratio_permille = inputs.ratio_permille;
        out.retry = out.retry->with_playbook({plan.path, plan.hash, plan.group_size()});
    }
    return out;
}

Result<BatchExecutionResult> retry_playbook_check(BatchRequest& request,
                                                  const ex::BatchRetryState& state) {
    const auto& app = request.app;
    const auto& tavvel = request.tavvel;
    const std::string& content = request.context.content;
    ex::SizingInputs inputs =
        ex::measure_batch_inputs(app, *request.db, *request.registry, tavvel.id, request.kind);
    // Takes the ratio stored by the earlier run instead of measuring again, so a fresh measurement
    // cannot shift the section size.
    inputs.ratio_permille = ex::ratio_from_state(state);
    tavvel_batches::RunProvider provider = TRY(tavvel_batches::RunProvider::open(request));
    auto registration = TRY(tavvel_batches::register_run(request));

    if (!state.playbook) return fail(std::string(kCheckNotRetryable));
    auto source = TRY(playbook_source(app));
    const playbook::ApprovedPlaybook approved = TRY(source->load_approved(state.playbook->path));
    // The kept outcomes refer to the positions of the checked version; with another version they
    // could not be combined with new ones.
    if (approved.loaded.hash != state.playbook->hash)
        return fail(std::string(kPlaybookChangedSinceCheck));
    const PlaybookRunPlan plan =
        PlaybookRunPlan::build(approved.loaded, request.kind == ProviderType::Cloud);
    // Grouping depends on the engine as well as the playbook, so an unchanged file can still be
    // grouped differently. Kept outcomes are tied to groups, so the group size must match.
    if (plan.group_size() != state.playbook->group_size)
        return fail(std::string(kGroupedDifferently));
    ex::PlaybookCalls called;  // the (section, group) of each call; the calls go to the run
    // The steps capture locals by reference, and `prepare` fills `called` for use after the run.
    // They must therefore be used only while this function is active.
    const ex::RetrySteps steps{
        .section_target = [&]() -> Result<uint32_t> {
            const ChunkTarget chunk = playbook_chunk_target(tavvel, request.kind, inputs, &plan);
            if (!chunk.runnable)
                return fail(tavvel_batches::no_target_message(
                    request.kind, inputs, tavvel_batches::kCheckWindowTooSmall));
            return chunk.size;
        },
        .not_retryable = kCheckNotRetryable,
        .prepare = [&](const std::vector<ex::Chunk>& sections, const std::vector<uint32_t>& failed)
            -> Result<std::vector<ex::PreparedChunk>> {
            ex::PlaybookCalls calls = TRY(ex::prepare_calls(
                *request.registry, *request.prompts, tavvel.id, request.context, sections, failed,
                plan, state.shared_head, request.kind == ProviderType::Cloud, mode_name(tavvel)));
            called.pairs = std::move(calls.pairs);
            return std::move(calls.calls);
        },
        .run = [&](const std::vector<ex::PreparedChunk>& calls) -> Result<ex::BatchOutcome> {
            ex::EventProgress progress(app, request.execution_id);
            ex::BatchOutcome outcome =
                ex::run_batch(app.runtime(), calls, provider.get(), progress, *registration.flag());
            registration.release();
            return outcome;
        }};
    const ex::RetryRun run = TRY(ex::retry_failed_sections(state, content, steps));
    if (run.outcome.cancelled)
        return tavvel_batches::cancelled_result(OutputType::PlaybookVerdicts);
    const uint32_t target = run.target;
    const std::vector<ex::Chunk>& sections = run.sections;

    // Kept outcomes and new ones are reduced together, so the result covers the whole document and
    // not just the retried sections.
    std::vector<ex::CallResult> results;
    for (const ex::PreservedSection& kept : state.preserved)
        results.push_back(ex::preserved_call(plan, kept));
    for (auto& r : call_results(plan, called, run.outcome.outcomes))
        results.push_back(std::move(r));
    const ex::PlaybookReduced reduced = TRY(ex::reduce_playbook(plan, state.content_hash, results));
    BatchExecutionResult out;
    out.content = reduced.content;
    out.output_type = OutputType::PlaybookVerdicts;
    out.failed_sections = reduced.failed;
    out.retry = ex::BatchRetryState::from_outcomes(
        tavvel.id, state.content_hash, target, state.shared_head,
        ex::section_outcomes(plan, sections, results), reduced.failed);
    if (out.retry) {
        out.retry->token_ratio_permille = inputs.ratio_permille;
        // The playbook identity is passed on unchanged, which holds a further retry to the same
        // version and grouping.
        out.retry = out.retry->with_playbook(*state.playbook);
    }
    return out;
}

ex::BatchEstimate estimate_playbook_check(const shell::App& app,
                                          const tavvels::types::Tavvel& tavvel,
                                          uint64_t content_bytes, ProviderType provider,
                                          const ex::SizingInputs& inputs,
                                          const std::optional<std::string>& playbook_path) {
    std::optional<PlaybookRunPlan> plan;
    if (playbook_path) {
        if (auto source = app.try_state<playbook::PlaybookSource>()) {
            // Uses `read_playbook` rather than `load_approved`, so an estimate does not go through
            // the approval step. A playbook that cannot be read or has format errors leaves the
            // plan empty, and `needs_playbook` is then set.
            auto loaded = source->read_playbook(*playbook_path);
            if (loaded && loaded->playbook.errors.empty())
                plan = PlaybookRunPlan::build(*loaded, provider == ProviderType::Cloud);
        }
    }
    const ChunkTarget chunk =
        playbook_chunk_target(tavvel, provider, inputs, plan ? &*plan : nullptr);
    const std::optional<uint32_t> target =
        chunk.runnable ? std::optional<uint32_t>(chunk.size) : std::nullopt;
    // At least one group is counted, so an empty or missing plan does not bring the number of
    // actions to zero.
    const uint32_t groups =
        plan ? std::max<uint32_t>(
                   static_cast<uint32_t>(std::min<std::size_t>(plan->groups.size(), kU32Max)), 1)
             : 1;
    ex::BatchEstimate e;
    e.est_tokens = ex::estimated_tokens(content_bytes);
    // When the check cannot run, the minimum section size stands in, so the estimate still shows a
    // number of chunks and the division has a usable divisor.
    const uint32_t size = target ? *target : ex::kMinSectionTarget;
    e.chunks = std::max<uint32_t>(1, div_ceil(e.est_tokens, size));
    // One action per section and group, plus one for Pass 0 when the condition below holds.
    // Example: 10000 tokens at size 4000 make 3 chunks; with 4 groups that is 12 actions, or 13
    // with Pass 0.
    uint32_t actions = sat_mul(e.chunks, groups);
    if (target && provider == ProviderType::Cloud && e.chunks > 1 && tavvel.batch &&
        tavvel.batch->shared_context)
        actions = sat_add(actions, 1);
    e.execution_available = target.has_value();
    e.local_ctx_unavailable = !target.has_value();
    e.chunk_target_tokens = size;
    e.will_batch = true;
    e.later_steps_estimated = false;
    // Both bounds are equal because the count follows directly from chunks and groups.
    e.actions_min = actions;
    e.actions_max = actions;
    e.needs_playbook = !plan.has_value();
    return e;
}

}  // namespace tavvel_lib::commands::playbook_batch
