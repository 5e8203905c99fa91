/*
 * Answers repeated model calls of a batch from database rows, and stores new answers as they
 * arrive. A request is turned into canonical JSON and hashed to a key; JournaledProvider looks
 * that key up, and only on a miss passes the request to the inner provider and records the answer.
 * Each key is also remembered in memory, so that forget_touched can delete the run's rows once
 * they are no longer needed. Database errors inside the provider are logged and the call goes on
 * without the journal.
 */
#include "services/execution/batch_journal.hpp"

#include <fmt/format.h>

#include "database/database.hpp"
#include "providers/provider_type.hpp"
#include "services/execution/provider_call.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::services::execution {

namespace {

using providers::CompletionRequest;
using providers::CompletionResponse;

// The request as a positional array, used only for hashing. Order and shape are part of the key:
// adding, moving or dropping an element changes every key, so rows already stored would no longer
// be found. Absent optional fields become null, which holds their place in the array.
Json request_json(const CompletionRequest& request) {
    Json messages = Json::array();
    for (const auto& m : request.messages) {
        Json attachments = Json::array();
        for (const auto& a : m.attachments)
            attachments.push_back({a.id ? Json(*a.id) : Json(), a.media_type, a.data});
        messages.push_back({m.role, m.content, std::move(attachments)});
    }
    const auto& b = request.base;
    auto opt = [](const auto& v) { return v ? Json(*v) : Json(); };
    // Stays null when there are no system blocks, so an absent list and an empty one give
    // different keys.
    Json blocks;
    if (b.system_blocks) {
        blocks = Json::array();
        for (const auto& block : *b.system_blocks)
            blocks.push_back({block.text, opt(block.cache_control)});
    }
    return Json::array({std::move(messages), opt(b.model), opt(b.model_mode), opt(b.system),
                        std::move(blocks), opt(b.max_tokens),
                        b.temperature ? util::json::f32(*b.temperature) : Json(),
                        b.response_format ? *b.response_format : Json(),
                        std::string(providers::wire_name(b.workload_kind)), opt(b.reasoning)});
}

// Reads back what answer_text wrote, so the two must change together. A missing required field or
// malformed JSON is an error, which find treats as a row to pass over. Usage that is absent or
// null leaves the response without usage, but usage that is present must hold both token counts.
Result<CompletionResponse> read_answer(std::string_view text) {
    const Json value = TRY(util::json::parse_strict(text));
    const auto fields = TRY(util::json::ObjectReader::open(value));
    CompletionResponse out;
    out.content = TRY(fields.required<std::string>("content"));
    out.model = TRY(fields.required<std::string>("model"));
    out.stop_reason = TRY(fields.optional<std::string>("stop_reason"));
    if (const Json* usage = fields.find("usage"); usage && !usage->is_null()) {
        const auto u = TRY(util::json::ObjectReader::open(*usage));
        providers::Usage read;
        read.input_tokens = TRY(u.required<uint32_t>("input_tokens"));
        read.output_tokens = TRY(u.required<uint32_t>("output_tokens"));
        read.cache_creation_input_tokens = TRY(u.optional<uint32_t>("cache_creation_input_tokens"));
        read.cache_read_input_tokens = TRY(u.optional<uint32_t>("cache_read_input_tokens"));
        out.usage = read;
    }
    return out;
}

std::string answer_text(const CompletionResponse& response) {
    Json out = Json::object();
    out["content"] = response.content;
    out["model"] = response.model;
    out["stop_reason"] = response.stop_reason ? Json(*response.stop_reason) : Json();
    if (response.usage) {
        const auto& u = *response.usage;
        Json usage = Json::object();
        usage["input_tokens"] = u.input_tokens;
        usage["output_tokens"] = u.output_tokens;
        // The cache counters are written only when set, so a counter that was not reported reads
        // back as absent and not as zero.
        if (u.cache_creation_input_tokens)
            usage["cache_creation_input_tokens"] = *u.cache_creation_input_tokens;
        if (u.cache_read_input_tokens)
            usage["cache_read_input_tokens"] = *u.cache_read_input_tokens;
        out["usage"] = std::move(usage);
    }
    // With the replace handler, invalid UTF-8 in an answer becomes the replacement character; the
    // default strict handler would throw here.
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string BatchJournal::call_key(providers::ProviderType provider,
                                   const CompletionRequest& request) {
    // The provider kind is part of the hashed value, so the same request sent to the cloud and to
    // a local model has two keys.
    const Json keyed =
        Json::array({std::string(providers::lower_name(provider)), request_json(request)});
    return util::sha256_hex(keyed.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// In SQLite the comparison with ?2 yields 1 or 0, so descending order puts the run's own row first
// and the others after it, newest first. The same comparison is returned as the second column and
// becomes Found::own.
Result<std::optional<BatchJournal::Found>> BatchJournal::find(const std::string& key) const {
    const auto rows = TRY(db_->with_conn([&](const database::Connection& conn) {
        return conn.query_map(
            "SELECT answer, execution_id = ?2 FROM tavvel_batch_journal WHERE call_key = ?1 "
            "ORDER BY execution_id = ?2 DESC, created_at DESC",
            [](const database::Row& row) -> Result<std::pair<std::string, bool>> {
                return std::pair{TRY(row.get<std::string>(0)), TRY(row.get<int64_t>(1)) != 0};
            },
            key, execution_id_);
    }));
    // A row that no longer reads is as good as none: the next one is tried, or the call made.
    for (const auto& [text, own] : rows) {
        if (auto answer = read_answer(text))
            return std::optional<Found>{Found{std::move(*answer), own}};
    }
    return std::optional<Found>{};
}

Status BatchJournal::record(const std::string& key, const CompletionResponse& response) const {
    const std::string text = answer_text(response);
    return db_->with_conn([&](const database::Connection& conn) -> Status {
        TRY(conn.execute(
            "INSERT OR REPLACE INTO tavvel_batch_journal (execution_id, call_key, answer) "
            "VALUES (?1, ?2, ?3)",
            execution_id_, key, text));
        return ok();
    });
}

// The execution id in the condition keeps other runs' rows for the same calls. The first delete
// that fails ends the loop with its error.
Status BatchJournal::forget(const std::vector<std::string>& keys) const {
    return db_->with_conn([&](const database::Connection& conn) -> Status {
        for (const std::string& key : keys)
            TRY(conn.execute(
                "DELETE FROM tavvel_batch_journal WHERE execution_id = ?1 AND call_key = ?2",
                execution_id_, key));
        return ok();
    });
}

// With 7 days to keep, the bound modifier is "-7 days", which SQLite's datetime takes off the
// current UTC time.
Status BatchJournal::prune_stale() const {
    const std::string age = fmt::format("-{} days", kJournalKeepDays);
    return db_->with_conn([&](const database::Connection& conn) -> Status {
        TRY(conn.execute("DELETE FROM tavvel_batch_journal WHERE created_at < datetime('now', ?1)",
                         age));
        return ok();
    });
}

Result<CompletionResponse> JournaledProvider::complete(CompletionRequest request) {
    // The key has to be computed while the request is whole, since it is moved into the inner
    // provider further down.
    const std::string key = BatchJournal::call_key(kind_, request);
    {
        // The lock covers only the set. Lookups and model calls run outside it, so a slow call
        // does not hold up another thread. The key is noted before the outcome is known; for a
        // call that fails, the later delete simply matches no row.
        util::MutexLock lock(mutex_);
        touched_.insert(key);
    }
    if (auto found = journal_.find(key); found && *found) {
        log::debug("[batch] call answered from the journal");
        // Another run's row goes when that run answers; this run keeps the answer as its own.
        if (!(*found)->own) {
            if (auto st = journal_.record(key, (*found)->response); !st)
                log::warn("[batch] call not journaled: {}", st.error().message());
        }
        return std::move((*found)->response);
    } else if (!found) {
        log::warn("[batch] journal not readable: {}", found.error().message());
    }
    auto response = inner_->complete(std::move(request));
    // A cut-off answer is returned but not stored, so a rerun asks the model again and does not
    // get the truncated text back.
    if (response && !stopped_at_limit(*response)) {
        if (auto st = journal_.record(key, *response); !st)
            log::warn("[batch] call not journaled: {}", st.error().message());
    }
    return response;
}

// The keys are copied and cleared under the lock, and the rows deleted after it is released. If
// the delete fails the keys are already gone from memory, and the rows stay until prune_stale
// removes them by age.
void JournaledProvider::forget_touched() {
    std::vector<std::string> keys;
    {
        util::MutexLock lock(mutex_);
        keys.assign(touched_.begin(), touched_.end());
        touched_.clear();
    }
    if (keys.empty()) return;
    if (auto st = journal_.forget(keys); !st)
        log::warn("[batch] journal rows not dropped: {}", st.error().message());
}

}  // namespace tavvel_lib::services::execution
