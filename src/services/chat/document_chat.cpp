/*
 * Runs one chat turn as a loop of model calls and tool passes. Each iteration sends the
 * conversation, classifies the answer, and either appends tool results and goes on or ends with a
 * reply. One request object is reused and holds the growing conversation, while a token budget
 * follows what is added to it. Cut, empty and overflowing answers get limited retries, and a spent
 * iteration budget leads to one last call. The costs of answered calls are queued and written
 * beside the turn, which waits for them, within a limit, before it returns.
 */
#include "services/chat/document_chat.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include "database/database.hpp"
#include "engine/chat_engine.hpp"
#include "engine/model_registry.hpp"
#include "filesystem/config.hpp"
#include "filesystem/write_guard.hpp"
#include "prompts/registry.hpp"
#include "providers/cost_log.hpp"
#include "services/chat/answer_finisher.hpp"
#include "services/chat/step_rules.hpp"
#include "services/chat/tool_dispatch.hpp"
#include "services/chat/tool_table.hpp"
#include "services/chat/turn_budget.hpp"
#include "services/chat/turn_preparation.hpp"
#include "services/chat_types/stored.hpp"
#include "services/chat_types/tool_outcome.hpp"
#include "tools/validation.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/thread_annotations.hpp"
#include "util/verify.hpp"

namespace tavvel_lib::services::chat {

namespace cost = providers::cost_log;
namespace model_router = providers::model_router;

namespace {

using model_router::ModelTier;
using providers::ChatRequest;
using providers::ChatResponse;
using providers::ProviderType;
using types::ChatWithToolsResponse;
namespace content = providers::content;

constexpr float kTemperature = 0.7f;
// The longest a turn waits for its cost rows before it answers.
constexpr std::chrono::seconds kCostRowsLimit{30};

// A turn's cost rows, written in call order by one task at a time on the blocking pool while
// the turn makes its next call. A row that comes while the task runs joins its queue, so a
// database held by another writer keeps at most one pool thread waiting, not one per call.
// Calls that follow each other faster than kCostRowsEvery share a task (handing each row to
// the pool costs more than a quick call's own work); the turn's end writes what is left.
// The database's busy time-out bounds every write.
class CostRows : public std::enable_shared_from_this<CostRows> {
  public:
    explicit CostRows(std::shared_ptr<database::Database> db) : db_(std::move(db)) {}

    // The future of the task started for this row, or none when the row waits in the queue.
    // Kept by the caller, not here: the task holds this object.
    std::shared_future<void> add(runtime::Runtime& runtime, cost::CostLogEntry entry) {
        util::MutexLock lock(mutex_);
        queue_.push_back(std::move(entry));
        const auto now = std::chrono::steady_clock::now();
        // With no task running, rows at 0.0 s, 0.3 s and 1.2 s start two tasks: the first starts
        // one, the second stays in the queue, and the third starts another that writes both.
        if (writing_ || (started_ && now - *started_ < kCostRowsEvery)) return {};
        return start(runtime, now);
    }

    // Writes the rows still queued on the calling thread when no task runs (the turn waits
    // for them anyway; a hand-off would only add to the wait); false when one runs, which
    // takes them.
    bool flush_here() {
        {
            util::MutexLock lock(mutex_);
            if (writing_) return false;
            // Claimed before the lock is given up, so a row added meanwhile joins the queue
            // instead of starting a second writer beside this one.
            writing_ = true;
        }
        write_all();
        return true;
    }

  private:
    static constexpr std::chrono::seconds kCostRowsEvery{1};

    std::shared_future<void> start(runtime::Runtime& runtime,
                                   std::chrono::steady_clock::time_point now) REQUIRES(mutex_) {
        writing_ = true;
        started_ = now;
        // The task holds a shared pointer to this object, so the rows are still written when the
        // turn stopped waiting and is gone. This needs an object owned by a shared_ptr, as
        // log_cost makes it.
        return runtime.spawn_blocking([self = shared_from_this()] { self->write_all(); }).share();
    }

    void write_all() {
        util::UniqueMutexLock lock(mutex_);
        // Each round moves the whole queue out and writes it without the lock, so add() never
        // waits for the database. Rows that arrive during the write are taken by the next round.
        while (!queue_.empty()) {
            std::vector<cost::CostLogEntry> batch(std::make_move_iterator(queue_.begin()),
                                                  std::make_move_iterator(queue_.end()));
            queue_.clear();
            lock.unlock();
            cost::log_request_costs(db_.get(), batch);
            lock.lock();
        }
        // Cleared under the same lock that saw the queue empty. With a gap between the two, a row
        // could be queued for a writer that had already decided to leave.
        writing_ = false;
    }

    const std::shared_ptr<database::Database> db_;
    util::Mutex mutex_;
    std::deque<cost::CostLogEntry> queue_ GUARDED_BY(mutex_);
    bool writing_ GUARDED_BY(mutex_) = false;
    std::optional<std::chrono::steady_clock::time_point> started_ GUARDED_BY(mutex_);
};

// Joins the readable thinking blocks with line breaks. Without one the result is nullopt, not an
// empty text, and redacted blocks are passed over.
std::optional<std::string> joined_thinking(const Blocks& blocks) {
    std::optional<std::string> out;
    for (const auto& block : blocks) {
        const auto* thinking = std::get_if<content::Thinking>(&block);
        if (!thinking) continue;
        if (out) {
            *out += "\n";
            *out += thinking->thinking;
        } else {
            out = thinking->thinking;
        }
    }
    return out;
}

bool holds_tool_use(const Blocks& blocks) {
    return std::any_of(blocks.begin(), blocks.end(), [](const auto& block) {
        return std::holds_alternative<content::ToolUse>(block);
    });
}

bool holds_signed_thinking(const Blocks& blocks) {
    return std::any_of(blocks.begin(), blocks.end(), [](const auto& block) {
        if (const auto* thinking = std::get_if<content::Thinking>(&block))
            return thinking->signature.has_value();
        return std::holds_alternative<content::RedactedThinking>(block);
    });
}

// Counts the space and the characters from tab to carriage return as blank. An empty text is blank
// as well.
bool is_blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Adds in 64 bits and stops at the 32-bit maximum: 4294967290 plus 10 gives 4294967295. A wrapped
// sum of 4 would make a full budget look almost unused.
uint32_t sat_add(uint32_t a, uint64_t b) {
    return uint32_t(std::min<uint64_t>(uint64_t(a) + b, UINT32_MAX));
}

// Where a turn stands between two model calls. An ordinary step (Calling) may be cut at the
// output limit: the step is then retried once with more room (RetryingCut), and a tool pass
// that completes goes back to Calling. A second cut, or a full context window, makes the
// answer in hand the turn's last (EndingWithPartial). Done: the reply is made; nothing
// follows it.
enum class Phase { Calling, RetryingCut, EndingWithPartial, Done };

// The moves that advance() accepts. Staying in a phase is not a move: Calling to Calling is
// refused, so callers advance only on a real change. Each phase but Done can go to Done, which
// lets run() close the turn from wherever steps() left it.
constexpr bool allowed(Phase from, Phase to) {
    switch (from) {
        case Phase::Calling:
            return to == Phase::RetryingCut || to == Phase::EndingWithPartial || to == Phase::Done;
        case Phase::RetryingCut:
            return to == Phase::Calling || to == Phase::EndingWithPartial || to == Phase::Done;
        case Phase::EndingWithPartial:
            return to == Phase::Done;
        case Phase::Done:
            return false;
    }
    return false;
}

// Holds the state of one turn and is used once: run(), then wait_for_cost_rows(). It keeps
// references to the request and the prepared turn, which must outlive it. It also has a reference
// into its own next_, so it must stay where it was made and not be copied.
class AgentLoop {
  public:
    AgentLoop(DocumentChatRequest& request, PreparedTurn& turn)
        : request_(request),
          turn_(turn),
          cloud_(request.provider_type == ProviderType::Cloud),
          current_tier_(turn.routing.planning) {
        // The conversation is moved out of the prepared turn, so from here on it is found only in
        // messages_.
        messages_ = std::move(turn.prompt.messages);
        // The turn starts at the last prepared message: with 5 messages the index is 4, and what
        // the loop appends comes after it. An empty conversation leaves the index unset.
        if (!messages_.empty()) turn_start_ = messages_.size() - 1;
        next_.tools = turn.tool_definitions;
        next_.base.system = turn.prompt.system;
        next_.base.system_blocks = turn.prompt.system_blocks;
        next_.base.temperature = kTemperature;
        next_.base.workload_kind = providers::WorkloadKind::AgentTurn;
    }

    Result<ChatWithToolsResponse> run();
    // Writes the rows still queued and waits (bounded) until every cost row of the turn is in.
    void wait_for_cost_rows();

  private:
    void advance(Phase to) {
        TAVVEL_VERIFY(allowed(phase_, to), "the agent loop moves only along its phase table");
        phase_ = to;
    }
    // A request without a cancel flag cannot be cancelled.
    bool cancelled() const {
        return request_.cancel && request_.cancel->load(std::memory_order_relaxed);
    }
    // Tokens left for the conversation, never below zero: a window of 8000 with 2000 reserved
    // gives room for 6000, so 5000 used leaves 1000 and 7000 used leaves 0. Both subtractions are
    // guarded because the fields are unsigned.
    uint32_t remaining() const {
        const auto& b = turn_.budget;
        const uint32_t room = b.window > b.reserve ? b.window - b.reserve : 0;
        return room > b.used ? room - b.used : 0;
    }
    void choose_model_fields(ChatRequest& request) const;
    uint32_t next_max_tokens();
    // The next call's request, in next_.
    const ChatRequest& build_request(uint32_t max_tokens);
    void log_cost(const ChatRequest& sent, const ChatResponse& answer);

    ChatWithToolsResponse reply(std::string status, std::string content) const;
    ChatWithToolsResponse cancelled_reply() const;
    ChatWithToolsResponse finished(std::string_view text, bool cut,
                                   std::optional<std::string> thinking) const;

    // Nothing: go on with the next iteration; a value: the turn ended.
    // An overflow answered after an eviction leaves the retry in next_ and its answer in
    // `answer`.
    std::optional<Result<ChatWithToolsResponse>> on_error(const Error& error, ChatResponse& answer);
    std::optional<ChatWithToolsResponse> on_answer(const ChatRequest& sent, ChatResponse answer);
    std::optional<ChatWithToolsResponse> tool_pass(const ChatResponse& answer);
    void switch_tier();
    Result<ChatWithToolsResponse> final_call();
    // The iterations until the turn's reply; run() then closes the turn.
    Result<ChatWithToolsResponse> steps();

    DocumentChatRequest& request_;
    PreparedTurn& turn_;
    const bool cloud_;
    // The request of the call being made, built in place from one call to the next so that
    // the growing conversation and the tools are not copied for each; its messages are the
    // conversation.
    ChatRequest next_;
    // Bound to a member of next_, so next_ must be declared first, and next_.messages is the
    // conversation itself, not a copy for sending.
    Messages& messages_ = next_.messages;
    ModelTier current_tier_;
    Phase phase_ = Phase::Calling;
    // Set once the router moved a failing small tier up; the planned switch down is off then.
    bool escalated_ = false;
    // Counted up before each call, so the first is 1. Retries after a cut or empty answer use up
    // iterations too; the retry after an overflow does not.
    uint32_t iteration_ = 0;
    std::vector<types::ToolCallResult> tool_calls_;
    // The tool table's schemas compiled as calls name them; the table outlives the loop.
    tavvel_lib::tools::validation::CompiledSchemas schemas_;
    std::vector<types::TextMutation> mutations_;
    uint32_t empty_retries_ = 0;
    uint32_t consecutive_failures_ = 0;
    uint32_t execute_tavvel_calls_ = 0;
    view_image::ShownImages viewed_images_;
    std::optional<std::string> consent_token_;
    // Set at the first cut answer: every later call of the turn asks for the larger budget.
    bool headroom_ = false;
    // The text of an answer that was cut, kept until the next answer arrives. If the retry fails,
    // the turn can still end with this text.
    std::optional<std::string> saved_cut_text_;
    std::optional<std::size_t> turn_start_;
    // Set when the local engine wants earlier reasoning sent again during tool turns. It then
    // marks where that reasoning begins and makes the token estimates count it.
    std::optional<std::size_t> reasoning_resend_start_;
    bool asked_reasoning_ = false;
    // The turn's cost rows, made at its first paid call, and the task that writes them.
    std::shared_ptr<CostRows> cost_rows_;
    std::shared_future<void> cost_rows_written_;
};

// A model named in the request wins over the routing. Without one, a cloud call gets "fast" for
// the Local and Haiku tiers and "quality" for the others, and a local call gets neither field.
void AgentLoop::choose_model_fields(ChatRequest& request) const {
    if (request_.model) {
        request.base.model = request_.model;
        return;
    }
    if (!cloud_) return;
    request.base.model_mode =
        (current_tier_ == ModelTier::Local || current_tier_ == ModelTier::Haiku) ? "fast"
                                                                                 : "quality";
}

uint32_t AgentLoop::next_max_tokens() {
    return turn_max_tokens(turn_.budget, messages_, reasoning_resend_start_, turn_start_,
                           request_.provider_type, headroom_);
}

const ChatRequest& AgentLoop::build_request(uint32_t max_tokens) {
    next_.turn_start = turn_start_;
    // The request is reused, so both fields are cleared first. Otherwise a mode chosen for an
    // earlier tier could remain in the next call.
    next_.base.model.reset();
    next_.base.model_mode.reset();
    choose_model_fields(next_);
    next_.base.max_tokens = max_tokens;
    return next_;
}

void AgentLoop::log_cost(const ChatRequest& sent, const ChatResponse& answer) {
    cost::CostLogEntry entry;
    entry.document_id = request_.document.id;
    entry.provider = request_.provider_type;
    entry.model = cost::model_label_for_log(answer.model, sent.base.model,
                                            request_.provider->default_chat_model());
    entry.usage = answer.usage;
    entry.zones = turn_.prompt.stats;
    // The sent request shares the live conversation, so this count is right only if the row is
    // made before the answer is appended. The tier below must likewise be read before a switch.
    entry.messages_total = sent.messages.size();
    if (turn_.routing.is_auto)
        entry.routed_tier = std::string(model_router::lower_name(current_tier_));
    entry.routing_reason = std::string(turn_.routing.reason);
    entry.user_model_override = request_.model.has_value();
    if (!request_.database) return;
    if (!cost_rows_) cost_rows_ = std::make_shared<CostRows>(request_.database);
    auto started = cost_rows_->add(request_.app.runtime(), std::move(entry));
    // An empty future means the row joined the queue, so the last real one is kept. Tasks run one
    // after another, and waiting for the latest therefore covers the earlier ones.
    if (started.valid()) cost_rows_written_ = std::move(started);
}

// The last task started takes every row added before it ends, the turn's thread the rows left
// when none runs; a task the pool dropped (it shuts down) is ready at once.
void AgentLoop::wait_for_cost_rows() {
    // When no task runs, the rest is written right here and there is nothing to wait for.
    // Otherwise the running task takes the queued rows, and its future is awaited below.
    if (cost_rows_ && cost_rows_->flush_here()) return;
    if (!cost_rows_written_.valid()) return;
    if (cost_rows_written_.wait_for(kCostRowsLimit) != std::future_status::ready) {
        log::warn("[CostLog] The turn's cost rows were not written within {} s; answering anyway",
                  kCostRowsLimit.count());
    }
}

ChatWithToolsResponse AgentLoop::reply(std::string status, std::string content) const {
    ChatWithToolsResponse out;
    out.content = std::move(content);
    // Tool calls and mutations are copied into the reply, also for an error or a cancelled turn,
    // so the caller learns what was already done before the end.
    out.tool_calls = tool_calls_;
    out.model = turn_.model;
    out.mutations = mutations_;
    out.status = std::move(status);
    out.empty_retries = empty_retries_;
    out.content_truncation = turn_.prompt.content_truncation;
    return out;
}

// The content is empty and the truncation note is dropped, but the tool calls and mutations made
// so far stay in.
ChatWithToolsResponse AgentLoop::cancelled_reply() const {
    ChatWithToolsResponse out = reply("cancelled", "");
    out.cancelled = true;
    out.content_truncation.reset();
    return out;
}

// Ends the turn with a text from the model. This goes through finish_answer and can therefore
// write to the document's file, so it must happen once per turn.
ChatWithToolsResponse AgentLoop::finished(std::string_view text, bool cut,
                                          std::optional<std::string> thinking) const {
    const MemoryFiles files{request_.app.try_state<filesystem::write_guard::WriteGuard>(),
                            request_.app.try_state<filesystem::TavvelConfig>(),
                            {}};
    auto answer = finish_answer(request_.app.runtime(), text, request_.file_path, cut, files);
    ChatWithToolsResponse out = reply("complete", std::move(answer.text));
    out.thinking = std::move(thinking);
    out.memory_changes = std::move(answer.memory_changes);
    return out;
}

std::optional<Result<ChatWithToolsResponse>> AgentLoop::on_error(const Error& error,
                                                                 ChatResponse& answer) {
    if (is_context_overflow(error)) {
        log::warn(
            "[Chat] context overflow (400) — evicting oldest resent reasoning or tool result, "
            "retrying once");
        std::optional<uint32_t> freed;
        // Resent reasoning is given up before tool results. When neither can be evicted, a retry
        // would send the same conversation again, so the turn ends with the overflow text.
        if (reasoning_resend_start_)
            freed = evict_oldest_loop_reasoning(messages_, *reasoning_resend_start_);
        if (!freed) freed = evict_oldest_tool_result(messages_);
        if (!freed) return reply("error", std::string(kOverflowText));
        // The freed tokens go back to the budget before the retry's output limit is computed; the
        // subtraction stops at zero.
        turn_.budget.used = turn_.budget.used > *freed ? turn_.budget.used - *freed : 0;
        strip_turn_thinking_after_edit(messages_, turn_start_, request_.provider_type);
        auto second = request_.provider->chat_borrowed(build_request(next_max_tokens()));
        if (!second) {
            log::error("[Chat] context overflow persisted after eviction+retry: {}",
                       second.error().message());
            return reply("error", std::string(kOverflowText));
        }
        answer = std::move(*second);
        // Nothing is returned although an error came in: the retry's answer is now in `answer`,
        // and the caller handles it like a first answer.
        return std::nullopt;
    }
    // Only the call right after a cut answer can end this way. An account error is passed on
    // instead, so the user sees it rather than a text that hides it.
    if (saved_cut_text_ && !is_account_error(error)) {
        log::warn(
            "[Chat] retry after a cut answer failed ({}); ending the turn with the cut answer",
            error.message());
        return finished(*saved_cut_text_, true, std::nullopt);
    }
    return Result<ChatWithToolsResponse>(fail(error));
}

std::optional<ChatWithToolsResponse> AgentLoop::on_answer(const ChatRequest& sent,
                                                          ChatResponse answer) {
    saved_cut_text_.reset();
    // Must come before the switch, which may append messages or change the tier that the row
    // records.
    log_cost(sent, answer);
    std::optional<std::string_view> stop_reason;
    if (answer.stop_reason) stop_reason = *answer.stop_reason;
    switch (classify_step(answer.content, stop_reason)) {
        case StepKind::Refusal:
            log::warn(
                "[Chat] The cloud model declined (stop_reason refusal, iteration {}); ending the "
                "turn",
                iteration_);
            return reply("error", std::string(kRefusalText));
        case StepKind::CutAtLimit:
            headroom_ = true;
            if (phase_ == Phase::Calling) {
                // The cut answer is not added to the conversation, so the retry asks the same step
                // again, now with the larger budget from headroom_.
                advance(Phase::RetryingCut);
                saved_cut_text_ = text_of(answer.content);
                log::warn(
                    "[Chat] Answer cut at the output limit (iteration {}); retrying the step once "
                    "with a larger budget",
                    iteration_);
                return std::nullopt;
            }
            log::warn(
                "[Chat] Answer cut at the output limit again (iteration {}); ending the turn with "
                "the partial text",
                iteration_);
            advance(Phase::EndingWithPartial);
            break;
        case StepKind::ContextWindowFull:
            log::warn(
                "[Chat] The context window filled up (iteration {}); ending the turn with the "
                "partial text",
                iteration_);
            advance(Phase::EndingWithPartial);
            break;
        case StepKind::Empty:
            // One follow-up prompt is allowed per turn, and the count also goes out with the
            // reply.
            if (empty_retries_ == 0) {
                empty_retries_ = 1;
                log::warn(
                    "[Chat] Empty response from model (iteration {}, empty_retry 1). Injecting "
                    "follow-up prompt and retrying.",
                    iteration_);
                messages_.push_back({"user", {content::Text{std::string(kEmptyNudge)}}});
                return std::nullopt;
            }
            log::error("[Chat] Model returned empty response twice in a row. Aborting.");
            return reply("error", std::string(kEmptyTwiceText));
        case StepKind::Content:
            break;
    }
    const bool ending = phase_ == Phase::EndingWithPartial;
    // Tools run only when the model stopped in order to call them. In an answer that was cut, a
    // tool call may be incomplete, so an ending turn keeps only the text.
    if (holds_tool_use(answer.content) && !ending && answer.stop_reason == "tool_use") {
        return tool_pass(answer);
    }
    // A partial answer is returned without its thinking.
    auto thinking = ending ? std::nullopt : joined_thinking(answer.content);
    return finished(text_of(answer.content), ending, std::move(thinking));
}

std::optional<ChatWithToolsResponse> AgentLoop::tool_pass(const ChatResponse& answer) {
    // The engine is asked once per turn, at the first tool pass, because only then is there
    // reasoning to send back. Cloud turns skip this.
    if (!cloud_ && !asked_reasoning_) {
        asked_reasoning_ = true;
        auto chat = request_.app.try_state<engine::llama_server::ChatEngineHandle>();
        if (chat && chat->current_reasoning_roundtrip() ==
                        engine::model_registry::ReasoningRoundtrip::ToolTurns) {
            reasoning_resend_start_ = turn_start_;
        }
    }
    uint64_t spent =
        estimate_message_tokens(answer.content, cloud_ || reasoning_resend_start_.has_value());
    // The provider's own output count can exceed the estimate, and the larger of the two is
    // charged so that the budget does not come out too low.
    if (cloud_ && answer.usage) spent = std::max<uint64_t>(spent, answer.usage->output_tokens);
    turn_.budget.used = sat_add(turn_.budget.used, spent);
    messages_.push_back({"assistant", answer.content});

    // Half of the free tokens, times 4, held between 4000 and 30000: 5000 free gives 10000, 1000
    // free gives 4000 instead of 2000, and 20000 free gives 30000 instead of 40000. It is computed
    // once, so each call of the pass gets the same limit.
    const uint64_t free = remaining();
    const std::size_t result_limit =
        std::size_t(std::min<uint64_t>(std::max<uint64_t>((free / 2) * 4, 4000), 30000));

    Blocks results;
    std::optional<std::string> pending;
    bool stop = false;
    std::size_t failed = 0;
    // Each tool call gets exactly one result with its id, whether it ran, failed or was refused.
    // Providers reject a conversation in which a call has no result.
    for (const auto& block : answer.content) {
        const auto* use = std::get_if<content::ToolUse>(&block);
        if (!use) continue;
        Json input = use->input;
        std::optional<std::string> refusal = use->input_error;
        if (!refusal) {
            // Arguments are checked only for tools in the table. An unknown name goes on to the
            // dispatcher with its input as it came.
            if (const auto* row = tool_table::find(use->name)) {
                auto checked =
                    tool_table::check_arguments(*row, use->input, turn_.complexity, schemas_);
                if (checked) {
                    input = std::move(*checked);
                } else {
                    refusal = std::move(checked.error());
                }
            }
        }
        // A refused call is not run, but the reason goes back to the model as an error result so
        // it can correct the arguments. It counts as a failure like any other.
        if (refusal) {
            log::warn("[Chat] Tool input validation failed for '{}': {}",
                      util::escape_controls(use->name), *refusal);
            tool_calls_.push_back(
                {use->name, use->input, *refusal, true, types::ToolFailure::BadArguments});
            results.push_back(content::ToolResult{use->id, *refusal, std::nullopt, true});
            ++failed;
            continue;
        }
        std::optional<std::string> language;
        if (request_.memory_block) language = request_.memory_block->language;
        tool_dispatch::ToolDispatchContext context{
            .app = request_.app,
            .provider = request_.provider,
            .provider_kind = request_.provider_type,
            .context_window_hint = turn_.context_window,
            .document = &request_.document,
            .memory_language = std::move(language),
            .file_path = request_.file_path,
            .document_root = request_.owning_root,
            .workspace_roots = turn_.workspace_roots,
            .viewed_images = &viewed_images_,
            .conversation = &messages_,
            .current_blocks = &results,
            .database = request_.database,
            .registry = request_.tavvels,
            .result_limit = result_limit,
            .execute_tavvel_calls = &execute_tavvel_calls_,
            .workspace_search_granted = turn_.workspace_search_granted,
            .index_lags_buffer = turn_.buffer_stale,
            .embedding_providers = request_.embedding_providers,
        };
        auto outcome = tool_dispatch::dispatch_tool(use->name, input, use->id, context);
        if (types::waits_for_user(outcome.kind)) {
            // This does not leave the loop: the later calls of the same answer still run, and the
            // turn stops after them. If several calls wait, the last one's pending data is used.
            stop = true;
            pending = chat_types::stored::pending_data_of(outcome.output);
        }
        if (outcome.consent_token) consent_token_ = std::move(outcome.consent_token);
        const bool is_error = outcome.is_error();
        if (is_error) {
            ++failed;
            log::info("[Chat] Tool '{}' failed ({})", util::escape_controls(use->name),
                      types::failure_name(outcome.failure.value_or(types::ToolFailure::Internal)));
        }
        for (auto& mutation : outcome.mutations) mutations_.push_back(std::move(mutation));
        // Records the arguments as the model sent them, not the checked form. The output is copied
        // here and must be, since the next statement moves it away.
        tool_calls_.push_back({use->name, use->input, outcome.output, is_error, outcome.failure});
        results.push_back(content::ToolResult{use->id, std::move(outcome.output),
                                              std::move(outcome.image), is_error});
    }

    // Only a pass in which all calls failed counts. With three calls, three failures add one to
    // the count, while two failures and one success set it back to 0.
    if (!results.empty() && failed == results.size()) {
        ++consecutive_failures_;
        log::warn("[Chat] All {} tool calls failed (consecutive failures: {}/3)", results.size(),
                  consecutive_failures_);
    } else {
        consecutive_failures_ = 0;
    }
    // Two failed passes move an automatic turn to the larger tier, one pass before the limit of
    // three ends it, so the larger model gets a chance first.
    if (consecutive_failures_ >= 2 && current_tier_ == ModelTier::Haiku && turn_.routing.is_auto) {
        log::warn("[Router] Escalating Haiku→Sonnet after {} consecutive errors",
                  consecutive_failures_);
        current_tier_ = ModelTier::Sonnet;
        escalated_ = true;
    }
    auto thinking = joined_thinking(answer.content);
    if (consecutive_failures_ >= 3) {
        log::error("[Chat] 3 consecutive iterations with all tool calls failing. Stopping.");
        const std::string text = text_of(answer.content);
        auto out =
            reply("error", text.empty() ? std::string(kRepeatedToolErrors)
                                        : text + "\n\n---\n" + std::string(kRepeatedToolErrors));
        out.thinking = std::move(thinking);
        return out;
    }
    // The turn ends here without adding the results to the conversation, because no further call
    // is made. A blank text is replaced so the user has something to read.
    if (stop) {
        const std::string text = text_of(answer.content);
        auto out = reply("waiting_for_user", is_blank(text) ? std::string("Done.") : text);
        out.thinking = std::move(thinking);
        out.pending_data = std::move(pending);
        out.workspace_search_consent = std::move(consent_token_);
        return out;
    }
    // Counted before the next line moves the results away.
    turn_.budget.used = sat_add(turn_.budget.used, estimate_message_tokens(results, false));
    messages_.push_back({"user", std::move(results)});
    // The step after a cut went through, so a later cut gets a retry of its own. The larger budget
    // stays on.
    if (phase_ == Phase::RetryingCut) advance(Phase::Calling);
    // Called after the append, so that the check for signed thinking also sees the answer of this
    // pass.
    switch_tier();
    return std::nullopt;
}

void AgentLoop::switch_tier() {
    const ModelTier execution = turn_.routing.execution;
    // Nothing to do when the user chose the model, when failures already moved the tier up, or
    // when the execution tier is in use.
    if (!turn_.routing.is_auto || escalated_ || current_tier_ == execution) return;
    const bool to_small = execution == ModelTier::Local || execution == ModelTier::Haiku;
    const bool from_large = current_tier_ == ModelTier::Sonnet || current_tier_ == ModelTier::Opus;
    // Only messages after the turn's start are examined, and only for a cloud move from a large
    // tier to a small one. One signed block there keeps the current tier.
    if (to_small && from_large && cloud_ && turn_start_) {
        for (std::size_t i = *turn_start_ + 1; i < messages_.size(); ++i) {
            // Signed thinking belongs to the model that wrote it; another tier cannot take it.
            if (messages_[i].role == "assistant" && holds_signed_thinking(messages_[i].content))
                return;
        }
    }
    log::info("[Router] Switching {} → {} (planning → execution)",
              model_router::debug_name(current_tier_), model_router::debug_name(execution));
    current_tier_ = execution;
}

Result<ChatWithToolsResponse> AgentLoop::final_call() {
    log::warn("[Chat] tool-call budget ({}) spent — forcing a tool-less final answer",
              turn_.iteration_budget);
    if (cloud_)
        (void)enforce_turn_image_wire_budget(turn_.budget, messages_, turn_start_,
                                             request_.provider_type);
    ChatRequest request = build_request(next_max_tokens());  // a copy: its last turn grows
    if (auto text = request_.prompts->get_raw(prompts::PromptId::AgentFinalAnswer)) {
        // The closing instruction joins the last user message when there is one, often the tool
        // results, instead of making two user messages in a row. If the prompt cannot be loaded,
        // the call goes out without it.
        if (!request.messages.empty() && request.messages.back().role == "user") {
            request.messages.back().content.push_back(content::Text{*text});
        } else {
            request.messages.push_back({"user", {content::Text{*text}}});
        }
    }
    // Cloud requests keep their tool definitions. Tool calls in this answer are still not run,
    // because only its text is read.
    if (!cloud_) request.tools.clear();
    std::string status = "complete";
    std::string text;
    auto answer = request_.provider->chat_borrowed(request);
    if (answer) {
        // A paid request like any other.
        log_cost(request, *answer);
        const auto& reason = answer->stop_reason;
        if (reason == "refusal") {
            log::warn("[Chat] final answer declined by the provider (refusal)");
            status = "error";
            text = std::string(kRefusalText);
        } else if (reason == "max_tokens" || reason == "model_context_window_exceeded") {
            log::warn("[Chat] final answer cut at the output limit");
            text = with_cut_off_note(text_of(answer->content));
        } else {
            text = text_of(answer->content);
            // The saved text is still set when the step before this call was cut. It fills in for
            // a blank final answer, with the note that it was cut off.
            if (saved_cut_text_ && is_blank(text)) text = with_cut_off_note(*saved_cut_text_);
        }
    } else if (is_context_overflow(answer.error())) {
        // An overflow is a failure, not an answer.
        status = "error";
        text = std::string(kOverflowText);
    } else if (saved_cut_text_ && !is_account_error(answer.error())) {
        log::warn("[Chat] final call after a cut answer failed ({}); ending with the cut answer",
                  answer.error().message());
        text = with_cut_off_note(*saved_cut_text_);
    } else {
        return fail(answer.error());
    }
    // Covers an answer that came back without text, for instance one holding only tool calls.
    if (is_blank(text)) text = std::string(kToolLimitText);
    return reply(std::move(status), std::move(text));
}

Result<ChatWithToolsResponse> AgentLoop::run() {
    auto out = steps();
    advance(Phase::Done);
    return out;
}

Result<ChatWithToolsResponse> AgentLoop::steps() {
    for (;;) {
        TAVVEL_VERIFY(phase_ == Phase::Calling || phase_ == Phase::RetryingCut,
                      "a model call is made only while the turn goes on");
        // Checked between iterations only, so a request made during a model call or a tool pass
        // takes effect when that step is over.
        if (cancelled()) {
            log::info(
                "[Chat] Cancelled by user before iteration {} — stopping agent loop ({} tool "
                "call(s), {} mutation(s) so far).",
                iteration_ + 1, tool_calls_.size(), mutations_.size());
            return cancelled_reply();
        }
        ++iteration_;
        log::debug("[Chat] loop budget iter {}: used={} remaining={} (ctx {})", iteration_,
                   turn_.budget.used, remaining(), turn_.budget.window);
        // With a budget of 3, iterations 1 to 3 are ordinary calls and the fourth becomes the
        // final one.
        if (iteration_ > turn_.iteration_budget) return final_call();
        if (log::wanted(log::Level::Debug)) {
            ChatRequest fields;
            choose_model_fields(fields);
            log::debug(
                "[Router] iteration={} tier={} model={} mode={}", iteration_,
                model_router::debug_name(current_tier_),
                fields.base.model ? util::debug_quoted(*fields.base.model) : "None",
                fields.base.model_mode ? util::debug_quoted(*fields.base.model_mode) : "None");
        }
        uint32_t max_tokens = next_max_tokens();
        if (cloud_ && enforce_turn_image_wire_budget(turn_.budget, messages_, turn_start_,
                                                     request_.provider_type)) {
            // Enforcing the image budget can change the conversation and the tokens used, so the
            // limit computed above no longer fits.
            max_tokens = next_max_tokens();
        }
        auto answer = request_.provider->chat_borrowed(build_request(max_tokens));
        ChatResponse response;
        if (answer) {
            response = std::move(*answer);
        } else if (auto ended = on_error(answer.error(), response)) {
            return std::move(*ended);
        }
        if (auto ended = on_answer(next_, std::move(response))) return std::move(*ended);
    }
}

}  // namespace

Result<ChatWithToolsResponse> execute_document_chat(DocumentChatRequest request) {
    auto turn = TRY(start_prepared_turn(request));
    // The loop refers to both `request` and `turn`, which are declared before it and so live
    // longer.
    AgentLoop loop(request, turn);
    auto result = loop.run();
    // Also done after a failed or cancelled turn, since its earlier calls were paid for too. The
    // result is held back until the rows are in or the wait runs out.
    loop.wait_for_cost_rows();
    return result;
}

}  // namespace tavvel_lib::services::chat
