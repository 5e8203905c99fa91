/*
 * Takes a playbook check from prompts to a merged result. prepare_calls builds the requests,
 * parse_call reads each answer, and reduce_playbook collects evidence by position and writes the
 * JSON. section_outcomes packs the same call results into one text per section, which
 * preserved_call can turn back into a call result for a later merge. Answers name positions by
 * key, while the code works with indices into plan.positions; plan.review.positions is read with
 * the same indices, so the two lists must run in parallel.
 */
#include "services/execution/playbook_check.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "prompts/registry.hpp"
#include "services/execution/lenient_json.hpp"
#include "tavvels/output_schema.hpp"
#include "tavvels/registry.hpp"
#include "text/case_fold.hpp"
#include "text/trim.hpp"
#include "util/text.hpp"

namespace tavvel_lib::services::execution {

namespace {

using playbook::PlaybookRunPlan;

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// Clamps instead of wrapping: 4294967296 becomes 4294967295, not 0.
uint32_t saturating_u32(uint64_t v) { return v > kU32Max ? kU32Max : static_cast<uint32_t>(v); }

// The numbers rank the verdicts by severity. reduce_playbook compares them with >, so a new value
// must be placed in that order.
enum class Verdict { Aligned = 0, Fallback = 1, Deviation = 2 };

// Accepts two vocabularies, matched exactly and with case. "not_in_section" maps to nothing here,
// so callers test for it separately.
std::optional<Verdict> mapped_verdict(std::string_view v) {
    if (v == "aligned" || v == "meets_preferred") return Verdict::Aligned;
    if (v == "fallback" || v == "meets_acceptable") return Verdict::Fallback;
    if (v == "deviation" || v == "meets_neither") return Verdict::Deviation;
    return std::nullopt;
}

std::string_view verdict_name(Verdict v) {
    switch (v) {
        case Verdict::Aligned:
            return "aligned";
        case Verdict::Fallback:
            return "fallback";
        case Verdict::Deviation:
            break;
    }
    return "deviation";
}

// With duplicate keys the first position wins.
std::optional<std::size_t> index_of_key(const PlaybookRunPlan& plan, std::string_view key) {
    for (std::size_t i = 0; i < plan.positions.size(); ++i)
        if (plan.positions[i].key == key) return i;
    return std::nullopt;
}

// A key known to the plan is not enough: for a group of positions 0 and 1, a finding that names
// position 2 gives false.
bool names_group_position(const PlaybookRunPlan& plan, const std::vector<std::size_t>& group,
                          const RawFinding& finding) {
    const auto index = index_of_key(plan, finding.position);
    return index && std::find(group.begin(), group.end(), *index) != group.end();
}

// Uses the member names that finding_from reads, so a finding survives being stored and read
// again.
Json finding_json(const RawFinding& f) {
    Json out = Json::object();
    out["position"] = f.position;
    out["quote"] = f.quote;
    out["reason"] = f.reason;
    out["verdict"] = f.verdict;
    return out;
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

// One distinct quote for a position: quote keeps the wording first seen, norm is the form used to
// spot repeats, and reason belongs to the verdict held.
struct Evidence {
    std::string quote;
    std::string norm;
    std::string reason;
    Verdict verdict = Verdict::Aligned;
};

}  // namespace

// Calls come out section by section in the order of `indices`, and by group within a section;
// entry i of pairs describes entry i of calls. The first failure ends the whole preparation, so a
// caller never gets a partial list.
Result<PlaybookCalls> prepare_calls(
    const tavvels::registry::TavvelRegistry& tavvels, const prompts::PromptRegistry& prompts,
    std::string_view tavvel_id, const tavvels::types::ExecutionContext& context,
    const std::vector<Chunk>& sections, const std::vector<uint32_t>& indices,
    const PlaybookRunPlan& plan, const std::optional<std::string>& shared_head, bool cloud,
    std::string_view mode) {
    // Rendered once per block and reused for every section. heads is later indexed by group, so
    // plan.blocks needs an entry for each group.
    std::vector<std::string> heads;
    for (const std::string& block : plan.blocks) {
        Json data = Json::object();
        data["playbook"] = block;
        auto head = prompts.render(prompts::PromptId::BatchPlaybookHead, data);
        if (!head) return fail(std::string(kPlaybookBlockFailed));
        std::string text(text::trim_end_space(*head));
        if (shared_head) {
            text += "\n\n";
            text += text::trim_space(*shared_head);
        }
        heads.push_back(std::move(text));
    }
    const std::size_t groups = plan.groups.size();
    // Counts all sections, not just those in `indices`, so a call keeps its number when only some
    // sections are run: with 5 sections and 3 groups, section 2 with group 1 is index 7 of 15.
    const uint32_t total = saturating_u32(uint64_t{sections.size()} * groups);
    PlaybookCalls out;
    for (uint32_t s : indices) {
        // Must come before sections[s] is read. The message counts from one, and the sum is
        // widened so that the largest index cannot wrap to 0.
        if (s >= sections.size())
            return fail("Section " + std::to_string(uint64_t{s} + 1) + " is out of range");
        // Each section gets its own copy of the context, as only the content differs and the
        // caller's context must stay as it was.
        tavvels::types::ExecutionContext section = context.clone();
        section.content = sections[s].text;
        auto rendered = tavvels.render(tavvel_id, std::move(section));
        if (!rendered)
            return fail(rendered.error().prefixed("Failed to render section " +
                                                  std::to_string(uint64_t{s} + 1) + ": "));
        for (std::size_t g = 0; g < groups; ++g) {
            const std::string system = compose_map_system_head(rendered->system, heads[g]);
            PreparedChunk call;
            call.heading_path = sections[s].heading_path;
            call.index = saturating_u32(uint64_t{s} * groups + g);
            call.total = total;
            call.request.messages.push_back({"user", rendered->prompt, {}});
            if (cloud) {
                // The cloud form carries the system text as a block with a cache mark and sets no
                // response format; the other form sends plain text with a format built from the
                // keys of this group.
                call.request.base.system_blocks =
                    std::vector<providers::SystemBlock>{{system, std::string(kCacheEphemeral)}};
            } else {
                call.request.base.system = system;
                call.request.base.response_format =
                    tavvels::output_schema::playbook_response_format(plan.group_keys(g));
            }
            // A group of 5 positions gets 400 + 5 * 180 = 1300 tokens.
            call.request.base.max_tokens = saturating_u32(
                uint64_t{kCallBaseTokens} + uint64_t{kTokensPerPosition} * plan.groups[g].size());
            call.request.base.temperature = rendered->params.temperature;
            call.request.base.model = rendered->params.model;
            call.request.base.model_mode = std::string(mode);
            out.calls.push_back(std::move(call));
            out.pairs.emplace_back(s, g);
        }
    }
    return out;
}

std::optional<RawFinding> finding_from(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto member = [&](const char* key) -> std::string {
        auto it = value.find(key);
        return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    return RawFinding{member("position"), member("verdict"), member("quote"), member("reason")};
}

std::optional<std::vector<RawFinding>> parse_whole(std::string_view text) {
    std::optional<Json> value = parse_json_lenient(text);
    if (!value) {
        // Cuts away text around the object, such as a sentence before or after it. Two separate
        // objects give a span that does not parse strictly, and the result is nothing.
        const auto open = text.find('{');
        const auto close = text.rfind('}');
        if (open == std::string_view::npos || close == std::string_view::npos || close < open)
            return std::nullopt;
        auto strict = util::json::parse_strict(text.substr(open, close - open + 1));
        if (!strict) return std::nullopt;
        value = std::move(*strict);
    }
    if (!value->is_object()) return std::nullopt;
    auto it = value->find("findings");
    // A missing list is a failed read, but an empty one is a valid answer without findings.
    if (it == value->end() || !it->is_array()) return std::nullopt;
    std::vector<RawFinding> out;
    for (const Json& item : *it)
        if (auto f = finding_from(item)) out.push_back(std::move(*f));
    return out;
}

// Walks the text after the opening bracket, counting braces, and parses each outermost object by
// itself. From [{"position":"a"},{"position":"b" it recovers the first object only, since the
// second never closes.
std::vector<RawFinding> salvage_findings(std::string_view text) {
    std::vector<RawFinding> out;
    const auto word = text.find("\"findings\"");
    if (word == std::string_view::npos) return out;
    // 10 is the length of the word with its two quotation marks.
    const auto bracket = text.find('[', word + 10);
    if (bracket == std::string_view::npos) return out;
    // Tracks strings and escapes so that braces, brackets and escaped quotation marks inside a
    // quoted passage do not disturb the depth.
    bool in_string = false;
    bool escaped = false;
    std::size_t depth = 0;
    std::size_t start = 0;
    for (std::size_t i = bracket + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            if (depth == 0) start = i;
            ++depth;
        } else if (c == '}') {
            // A stray closing brace is skipped, because lowering an unsigned depth of 0 would wrap
            // it.
            if (depth == 0) continue;
            if (--depth == 0) {
                auto object = util::json::parse_strict(text.substr(start, i - start + 1));
                if (object)
                    if (auto f = finding_from(*object)) out.push_back(std::move(*f));
            }
        } else if (c == ']' && depth == 0) {
            // Reached only outside an object; a bracket that closes an array inside a finding does
            // not end the scan.
            break;
        }
    }
    return out;
}

// Salvage is tried only when the answer cannot be read whole. What it recovers is at best Partial,
// since findings may have been lost with the broken part, and recovering none counts as Failed.
CallStatus parse_call(const ChunkOutcome& outcome) {
    if (outcome.failed) return {CallState::Failed, {}};
    if (auto whole = parse_whole(outcome.text)) return {CallState::Complete, std::move(*whole)};
    auto salvaged = salvage_findings(outcome.text);
    if (salvaged.empty()) return {CallState::Failed, {}};
    return {CallState::Partial, std::move(salvaged)};
}

// "not_in_section" answers a position without a quote; another verdict counts only when it is a
// known one and comes with a quote that is not blank. The group is not checked here, so callers
// compare the index with their own.
std::optional<std::size_t> answered_position(const PlaybookRunPlan& plan,
                                             const RawFinding& finding) {
    const bool not_in_section = finding.verdict == "not_in_section";
    if (!not_in_section) {
        if (!mapped_verdict(finding.verdict)) return std::nullopt;
        if (text::trim_space(finding.quote).empty()) return std::nullopt;
    }
    return index_of_key(plan, finding.position);
}

// Lowers Complete to Partial and changes nothing else, so applying it twice is harmless. For a
// group of positions 3 and 4 with a usable finding for 3 only, the result is Partial; an empty
// findings list gives Partial too, not Failed.
CallStatus effective_status(const PlaybookRunPlan& plan, const std::vector<std::size_t>& group,
                            CallStatus status) {
    if (status.state != CallState::Complete) return status;
    std::set<std::size_t> answered;
    for (const RawFinding& f : status.findings)
        if (auto i = answered_position(plan, f)) answered.insert(*i);
    for (std::size_t i : group) {
        if (!answered.contains(i)) {
            status.state = CallState::Partial;
            break;
        }
    }
    return status;
}

// Collects one word at a time and writes it when white space follows, so leading and repeated
// spaces add nothing: "The  Term\nends" becomes "the term ends". Offsets refer to the lower-cased
// copy, whose bytes may differ in number from the input.
std::string norm_quote(std::string_view text) {
    const std::string lower = text::lower_full(text);
    std::string out;
    std::string word;
    util::for_each_scalar(lower, [&](uint32_t cp, std::size_t at, std::size_t len) {
        if (util::is_unicode_space(cp)) {
            if (!word.empty()) {
                if (!out.empty()) out += ' ';
                out += word;
                word.clear();
            }
        } else {
            word.append(lower, at, len);
        }
    });
    // The last word has no white space after it and is still pending here.
    if (!word.empty()) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

CallResult preserved_call(const PlaybookRunPlan& plan, const PreservedSection& kept) {
    std::vector<std::size_t> all;
    for (std::size_t i = 0; i < plan.positions.size(); ++i) all.push_back(i);
    CallResult out;
    out.group = all;
    out.section = kept.index;
    auto findings = parse_whole(kept.raw);
    if (!findings) {
        out.status = {CallState::Failed, {}};
        return out;
    }
    // The stored text mixes the findings of all the section's calls, so it is judged as one call
    // over the full plan; a position without a usable finding makes it Partial.
    out.status = effective_status(plan, all, {CallState::Complete, std::move(*findings)});
    // The count section_outcomes wrote; a raw text without it (or with nonsense) counts none.
    if (auto value = parse_json_lenient(kept.raw); value && value->is_object()) {
        auto it = value->find("dropped");
        // A negative, fractional or textual count fails this test and leaves 0.
        if (it != value->end() && it->is_number_unsigned())
            out.dropped = saturating_u32(it->get<uint64_t>());
    }
    return out;
}

// Runs in two stages: the first loop sorts findings into evidence per position and marks positions
// whose answer is missing, the second turns both into outcomes. Evidence keeps the order of
// `calls`, so that order shows in the result.
Result<PlaybookReduced> reduce_playbook(const PlaybookRunPlan& plan, std::string_view document_hash,
                                        const std::vector<CallResult>& calls) {
    // all_of is true for an empty list, so the first test keeps a run without calls from being
    // reported as failed.
    if (!calls.empty() && std::all_of(calls.begin(), calls.end(), [](const CallResult& c) {
            return c.status.state == CallState::Failed;
        }))
        return fail(std::string(kNothingToMergePlaybook));
    const std::size_t n = plan.positions.size();
    std::vector<std::vector<Evidence>> evidence(n);
    std::vector<bool> marked(n, false);
    std::set<uint32_t> failed;
    PlaybookReduced out;
    for (const CallResult& call : calls) {
        out.dropped = saturating_u32(uint64_t{out.dropped} + call.dropped);
        const CallStatus status = effective_status(plan, call.group, call.status);
        if (status.state != CallState::Complete) out.complete = false;
        if (status.state == CallState::Failed) {
            // A failed call says nothing about its group, so every position in it stays open.
            for (std::size_t i : call.group) marked[i] = true;
            failed.insert(call.section);
            continue;
        }
        // A partial call still contributes its findings below. Only the positions it left
        // unanswered are marked, yet its section is listed as failed.
        if (status.state == CallState::Partial) {
            std::set<std::size_t> answered;
            for (const RawFinding& f : status.findings)
                if (auto i = answered_position(plan, f)) answered.insert(*i);
            for (std::size_t i : call.group)
                if (!answered.contains(i)) marked[i] = true;
            failed.insert(call.section);
        }
        for (const RawFinding& f : status.findings) {
            // This is an answer without evidence, so it is not counted as dropped.
            if (f.verdict == "not_in_section") continue;
            auto verdict = mapped_verdict(f.verdict);
            const auto index = index_of_key(plan, f.position);
            const bool in_group = names_group_position(plan, call.group, f);
            // in_group is true only when the key was found, which is what makes *index valid
            // further down.
            if (!verdict || !in_group || text::trim_space(f.quote).empty()) {
                ++out.dropped;
                continue;
            }
            // Without an acceptable text there is nothing to fall back to. This is settled before
            // the merge so that verdicts are compared in their final form.
            if (*verdict == Verdict::Fallback && plan.positions[*index].acceptable_count == 0)
                verdict = Verdict::Deviation;
            std::string norm = norm_quote(f.quote);
            auto& list = evidence[*index];
            auto same = std::find_if(list.begin(), list.end(),
                                     [&](const Evidence& e) { return e.norm == norm; });
            if (same != list.end()) {
                // The more severe verdict wins and brings its reason along: aligned followed by
                // deviation for the same quote leaves one deviation with the second reason. On a
                // tie the earlier reason stays.
                if (*verdict > same->verdict) {
                    same->verdict = *verdict;
                    same->reason = f.reason;
                }
                ++out.merged;
            } else {
                list.push_back({f.quote, std::move(norm), f.reason, *verdict});
            }
        }
    }
    Json positions = Json::array();
    for (std::size_t i = 0; i < n; ++i) {
        const playbook::types::ReviewPosition& p = plan.review.positions[i];
        const playbook::PlanPosition& pp = plan.positions[i];
        const bool has = !evidence[i].empty();
        Json ev = Json::array();
        for (const Evidence& e : evidence[i])
            ev.push_back({{"quote", e.quote},
                          {"reason", e.reason},
                          {"verdict", std::string(verdict_name(e.verdict))}});
        // The order of the tests matters. Any evidence outranks a gap, and a gap outranks absence,
        // so a required position is called missing only when no call left it open.
        std::string outcome = has           ? "evidence"
                              : marked[i]   ? "incomplete"
                              : pp.required ? "missing"
                                            : "not_present";
        positions.push_back({{"acceptable", p.acceptable},
                             {"coverage", has && marked[i] ? "partial" : "full"},
                             {"evidence", std::move(ev)},
                             {"id", pp.id},
                             {"outcome", std::move(outcome)},
                             {"preferred", p.preferred},
                             {"priority", std::string(playbook::types::priority_name(pp.priority))},
                             {"required", pp.required},
                             {"title", p.title},
                             {"unacceptable", optional_text(p.unacceptable)}});
    }
    Json header = {{"agreement_type", optional_text(plan.agreement_type)},
                   {"governing_law", optional_text(plan.governing_law)},
                   {"our_side", optional_text(plan.our_side)}};
    Json envelope = {{"complete", out.complete},
                     {"document_hash", std::string(document_hash)},
                     {"dropped", out.dropped},
                     {"playbook",
                      {{"file_name", plan.file_name},
                       {"hash", plan.hash},
                       {"header", std::move(header)},
                       {"name", plan.playbook_name},
                       {"path", plan.path}}},
                     {"positions", std::move(positions)}};
    out.content = compact_sorted(envelope);
    // The set gives ascending sections without repeats, even when several groups of one section
    // failed.
    out.failed.assign(failed.begin(), failed.end());
    return out;
}

std::vector<ChunkOutcome> section_outcomes(const PlaybookRunPlan& plan,
                                           const std::vector<Chunk>& sections,
                                           const std::vector<CallResult>& calls) {
    const auto total = static_cast<uint32_t>(sections.size());
    std::vector<ChunkOutcome> out;
    for (const Chunk& section : sections) {
        // Separates a section without calls, which becomes a failure, from one whose calls found
        // nothing, which is a success with an empty list.
        bool any = false;
        bool all_complete = true;
        Json findings = Json::array();
        uint64_t dropped = 0;
        for (const CallResult& c : calls) {
            // Matched by the section's own index, not by its place in `sections`.
            if (c.section != section.index) continue;
            any = true;
            if (c.status.state != CallState::Complete) all_complete = false;
            // Carries the count from earlier runs forward, as those findings are no longer in the
            // text.
            dropped += c.dropped;
            // A finding of a position outside its call's group was dropped by the merge; kept,
            // it would count for that position once the section is judged against them all.
            for (const RawFinding& f : c.status.findings) {
                // Findings with an unknown verdict or a blank quote are kept if they name a group
                // position. The next merge drops and counts them itself, so adding them to the
                // count here would count them twice.
                if (names_group_position(plan, c.group, f)) {
                    findings.push_back(finding_json(f));
                } else if (f.verdict != "not_in_section") {
                    ++dropped;
                }
            }
        }
        if (any && all_complete) {
            Json raw = Json::object();
            raw["findings"] = std::move(findings);
            if (dropped > 0) raw["dropped"] = dropped;
            // The replace handler substitutes invalid UTF-8 from an answer; the default handler
            // would throw.
            out.push_back(
                ChunkOutcome::success(raw.dump(-1, ' ', false, Json::error_handler_t::replace),
                                      section.heading_path, section.index, total));
        } else {
            out.push_back(ChunkOutcome::failure(
                "Section " + std::to_string(uint64_t{section.index} + 1) + " failed",
                section.heading_path, section.index, total));
        }
    }
    return out;
}

}  // namespace tavvel_lib::services::execution
