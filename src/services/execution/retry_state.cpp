/*
 * Records which sections of a batch run must be redone and which raw answers can be reused,
 * carries that record through JSON, and joins old and new answers again. After a run, the outcomes
 * are divided into failed indices and preserved sections; to_json writes them out, and
 * retry_state_from_text leads back through from_json, where TRY hands the first error to the
 * caller. Reading checks the shape of the data but not whether the indices fit together, so
 * indices_cover has to pass before merge_with_preserved can be relied on to give a complete
 * result.
 */
#include "services/execution/retry_state.hpp"

#include <algorithm>
#include <set>

#include "services/execution/sizing.hpp"

namespace tavvel_lib::services::execution {

namespace {

using util::json::ObjectReader;

// The index is accepted here at any uint32_t value, because the number of sections is not known
// while reading; indices_cover compares it with that number later.
Result<PreservedSection> read_preserved(const Json& value) {
    const auto fields = TRY(ObjectReader::open(value, "struct PreservedSection"));
    PreservedSection out;
    out.index = TRY(fields.required<uint32_t>("index"));
    out.heading_path = TRY(fields.required<std::vector<std::string>>("heading_path"));
    out.raw = TRY(fields.required<std::string>("raw"));
    return out;
}

Result<PlaybookRetry> read_playbook(const Json& value) {
    const auto fields = TRY(ObjectReader::open(value, "struct PlaybookRetry"));
    PlaybookRetry out;
    out.path = TRY(fields.required<std::string>("path"));
    out.hash = TRY(fields.required<std::string>("hash"));
    out.group_size = TRY(fields.required<uint64_t>("group_size"));
    return out;
}

}  // namespace

std::optional<BatchRetryState> BatchRetryState::from_outcomes(
    std::string tavvel_id, std::string content_hash, uint32_t chunk_target,
    std::optional<std::string> shared_head, const std::vector<ChunkOutcome>& outcomes,
    std::vector<uint32_t> failed) {
    if (failed.empty()) return std::nullopt;
    return keeping(std::move(tavvel_id), std::move(content_hash), chunk_target,
                   std::move(shared_head), outcomes, std::move(failed));
}

// Divides the outcomes by index: with outcomes 0, 1 and 2 and `failed` = {1}, sections 0 and 2 are
// preserved. An outcome marked failed must also be listed in `failed`; otherwise its index is in
// neither list and indices_cover returns false. The token ratio and the playbook stay absent here.
BatchRetryState BatchRetryState::keeping(std::string tavvel_id, std::string content_hash,
                                         uint32_t chunk_target,
                                         std::optional<std::string> shared_head,
                                         const std::vector<ChunkOutcome>& outcomes,
                                         std::vector<uint32_t> failed) {
    BatchRetryState state;
    state.tavvel_id = std::move(tavvel_id);
    state.content_hash = std::move(content_hash);
    state.chunk_target = chunk_target;
    state.shared_head = std::move(shared_head);
    for (const ChunkOutcome& o : outcomes) {
        if (o.failed) continue;
        // A successful outcome that is listed for a redo is dropped, since an index in both lists
        // would be counted twice and make indices_cover fail.
        if (std::find(failed.begin(), failed.end(), o.index) != failed.end()) continue;
        state.preserved.push_back({o.index, o.heading_path, o.text});
    }
    // Moved only after the loop, which still searches `failed`.
    state.failed = std::move(failed);
    return state;
}

BatchRetryState BatchRetryState::with_playbook(PlaybookRetry part) const {
    BatchRetryState copy = *this;
    copy.playbook = std::move(part);
    return copy;
}

Result<BatchRetryState> BatchRetryState::from_json(const Json& value) {
    const auto fields = TRY(ObjectReader::open(value, "struct BatchRetryState"));
    BatchRetryState out;
    out.tavvel_id = TRY(fields.required<std::string>("tavvel_id"));
    out.content_hash = TRY(fields.required<std::string>("content_hash"));
    out.chunk_target = TRY(fields.required<uint32_t>("chunk_target"));
    out.shared_head = TRY(fields.optional<std::string>("shared_head"));
    out.failed = TRY(fields.required<std::vector<uint32_t>>("failed"));
    // Read by hand because each element is an object that needs read_preserved. A missing key and
    // a wrong type give different errors, and an empty array is accepted.
    const Json* preserved = fields.find("preserved");
    if (!preserved) return tl::unexpected(util::json::missing_field("preserved"));
    if (!preserved->is_array())
        return tl::unexpected(util::json::invalid_type(*preserved, "a sequence"));
    for (const Json& item : *preserved) out.preserved.push_back(TRY(read_preserved(item)));
    out.token_ratio_permille = TRY(fields.optional<uint32_t>("token_ratio_permille"));
    // An explicit null counts the same as a missing playbook.
    if (const Json* playbook = fields.find("playbook"); playbook && !playbook->is_null())
        out.playbook = TRY(read_playbook(*playbook));
    return out;
}

Json to_json(const BatchRetryState& state) {
    Json out = Json::object();
    out["tavvel_id"] = state.tavvel_id;
    out["content_hash"] = state.content_hash;
    out["chunk_target"] = state.chunk_target;
    // An absent optional leaves its key out instead of writing null; from_json reads the missing
    // key back as absent, so the state survives a round trip.
    if (state.shared_head) out["shared_head"] = *state.shared_head;
    out["failed"] = state.failed;
    Json preserved = Json::array();
    for (const PreservedSection& p : state.preserved) {
        Json item = Json::object();
        item["index"] = p.index;
        item["heading_path"] = p.heading_path;
        item["raw"] = p.raw;
        preserved.push_back(std::move(item));
    }
    out["preserved"] = std::move(preserved);
    if (state.token_ratio_permille) out["token_ratio_permille"] = *state.token_ratio_permille;
    if (state.playbook) {
        Json part = Json::object();
        part["path"] = state.playbook->path;
        part["hash"] = state.playbook->hash;
        part["group_size"] = state.playbook->group_size;
        out["playbook"] = std::move(part);
    }
    return out;
}

Result<BatchRetryState> retry_state_from_text(std::string_view text) {
    const Json value = TRY(util::json::parse_strict(text));
    return BatchRetryState::from_json(value);
}

uint32_t ratio_from_state(const BatchRetryState& state) {
    // An absent ratio or 800 gives 1000, while 1350 stays 1350. section_target divides by this
    // value, so a ratio below 1000 would enlarge the section beyond the plain byte estimate.
    return std::max(state.token_ratio_permille.value_or(kNeutralRatio), kNeutralRatio);
}

bool indices_cover(const BatchRetryState& state, std::size_t sections) {
    // With the total equal to `sections`, it is enough that each index is in range and new: that
    // many distinct values below `sections` must be all of them. For 3 sections, {1} with {0, 2}
    // passes, while {1} with {1, 2} fails at the second 1.
    if (state.failed.size() + state.preserved.size() != sections) return false;
    std::set<uint32_t> seen;
    auto take = [&](uint32_t index) { return index < sections && seen.insert(index).second; };
    for (uint32_t i : state.failed)
        if (!take(i)) return false;
    for (const PreservedSection& p : state.preserved)
        if (!take(p.index)) return false;
    return true;
}

std::vector<ChunkOutcome> merge_with_preserved(const BatchRetryState& state,
                                               std::vector<ChunkOutcome> fresh) {
    // The total comes from the state, not from `fresh`, and is given to the preserved outcomes;
    // the fresh ones keep the total they arrived with.
    const auto total = static_cast<uint32_t>(state.failed.size() + state.preserved.size());
    std::vector<ChunkOutcome> all;
    for (const PreservedSection& p : state.preserved)
        all.push_back(ChunkOutcome::success(p.raw, p.heading_path, p.index, total));
    for (ChunkOutcome& o : fresh) all.push_back(std::move(o));
    // Nothing is removed here: if a fresh outcome has the index of a preserved one, both stay, and
    // the stable sort leaves the preserved one first.
    std::stable_sort(all.begin(), all.end(), [](const ChunkOutcome& a, const ChunkOutcome& b) {
        return a.index < b.index;
    });
    return all;
}

}  // namespace tavvel_lib::services::execution
