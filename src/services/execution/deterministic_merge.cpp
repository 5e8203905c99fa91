/*
 * Combines section answers in two ways. reduce() parses each answer leniently, pairs the parsed
 * value with its outcome and passes the pairs to the merge for the output type, which writes its
 * result through compact_sorted. stitch_sections() parses nothing and joins the plain texts under
 * numbered labels. Both collect the indices of failed sections in ascending order and return an
 * error when no section is left to work with. Sections are taken in the order given, which decides
 * the order of the output and which of two equal items survives.
 */
#include "services/execution/deterministic_merge.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "services/execution/lenient_json.hpp"
#include "text/trim.hpp"

namespace tavvel_lib::services::execution {

namespace {

using tavvels::types::OutputType;

// A parsed answer beside its outcome; the pointer refers into the vector passed to reduce(), so a
// Kept must not outlive that call.
struct Kept {
    const ChunkOutcome* outcome;
    Json value;
};

// A status read trimmed and ASCII case folded: 0 green, 1 yellow, 2 red, nothing otherwise.
std::optional<int> status_severity(const Json& status) {
    if (!status.is_string()) return std::nullopt;
    std::string s(text::trim_space(status.get_ref<const std::string&>()));
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c); });
    if (s == "green") return 0;
    if (s == "yellow") return 1;
    if (s == "red") return 2;
    return std::nullopt;
}

// A missing or unreadable status counts as 0 (green), so such an assessment can neither raise the
// overall status nor replace another one.
int assessment_severity(const Json& a) {
    return a.is_object() && a.contains("status") ? status_severity(a["status"]).value_or(0) : 0;
}

std::string string_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// Works in two passes: the first gathers summaries and assessments and tracks the worst section
// status, the second lets the surviving assessments raise it. Sections without a readable overall
// status are added to `failed`, which already holds those that did not parse.
Result<Reduced> merge_traffic_light(std::vector<Kept>& kept, std::vector<uint32_t>& failed) {
    int worst = 0;
    bool usable = false;
    std::vector<std::string> summaries;
    Json merged = Json::array();
    // Where each (target type, target text) stands in `merged`.
    std::vector<std::pair<std::pair<std::string, std::string>, std::size_t>> seen;
    for (Kept& k : kept) {
        const Json& v = k.value;
        const std::optional<int> overall = v.is_object() && v.contains("overall_status")
                                               ? status_severity(v["overall_status"])
                                               : std::nullopt;
        // Without an overall status the whole section is dropped, its summary and assessments
        // included. Past this point `v` is known to be an object, so the member lookups below need
        // no further check.
        if (!overall) {
            failed.push_back(k.outcome->index);
            continue;
        }
        usable = true;
        worst = std::max(worst, *overall);
        if (v.contains("summary") && v["summary"].is_string()) {
            const std::string_view summary =
                text::trim_space(v["summary"].get_ref<const std::string&>());
            if (!summary.empty())
                summaries.push_back("«" + section_label(*k.outcome) + "»: " + std::string(summary));
        }
        if (!v.contains("assessments") || !v["assessments"].is_array()) continue;
        for (const Json& a : v["assessments"]) {
            const Json target = a.is_object() && a.contains("target") ? a["target"] : Json();
            const std::string text = string_member(target, "text");
            // An assessment with no target text stands for itself.
            if (text.empty()) {
                merged.push_back(a);
                continue;
            }
            // The type defaults to "pattern", so an assessment that omits it shares a key with one
            // that spells it out for the same text.
            std::string type = "pattern";
            if (target.is_object() && target.contains("type") && target["type"].is_string())
                type = target["type"].get<std::string>();
            const auto key = std::make_pair(type, text);
            const auto it = std::find_if(seen.begin(), seen.end(),
                                         [&](const auto& s) { return s.first == key; });
            // The first assessment of a target fixes its place in the output, and a later one
            // takes that place only when strictly worse. Yellow, red, yellow for one target leaves
            // the red in the yellow's slot; on a tie the earlier one stays.
            if (it == seen.end()) {
                // The size is read before the push, so it is the slot the assessment is about to
                // fill. A position stays valid when the array grows, where a pointer might not.
                seen.emplace_back(key, merged.size());
                merged.push_back(a);
            } else if (assessment_severity(a) > assessment_severity(merged[it->second])) {
                merged[it->second] = a;
            }
        }
    }
    if (!usable) return fail(std::string(kNothingToMerge));
    // A section may call itself green and still hold a red assessment; the result is then red, so
    // the overall status is never milder than an assessment listed under it.
    for (const Json& a : merged) worst = std::max(worst, assessment_severity(a));
    std::string summary;
    for (const std::string& line : summaries) summary += (summary.empty() ? "" : "\n") + line;
    // Ordered by severity, since `worst` (0 to 2) is the index.
    static constexpr const char* kNames[] = {"green", "yellow", "red"};
    Json out = Json::object();
    out["assessments"] = std::move(merged);
    out["overall_status"] = kNames[worst];
    out["summary"] = summary;
    return Reduced{compact_sorted(out), {}, false};
}

// The items of an annotations value: the array itself, else its "items", else its
// "annotations".
const Json* annotation_items(const Json& v) {
    if (v.is_array()) return &v;
    for (const char* key : {"items", "annotations"}) {
        if (v.is_object() && v.contains(key) && v[key].is_array()) return &v[key];
    }
    return nullptr;
}

const Json* array_items(const Json& v) {
    if (v.is_array()) return &v;
    if (v.is_object() && v.contains("items") && v["items"].is_array()) return &v["items"];
    return nullptr;
}

// The text that identifies an annotation's target. The pattern is read only when the target has no
// "text" member at all; an empty result means the annotation has no key and is not compared with
// others.
std::string annotation_key(const Json& item) {
    if (!item.is_object() || !item.contains("target")) return {};
    const Json& target = item["target"];
    if (!target.is_object()) return {};
    if (target.contains("text")) return string_member(target, "text");
    return string_member(target, "pattern");
}

Reduced merge_annotations(const std::vector<Kept>& kept) {
    Json out = Json::array();
    std::set<std::string> taken;
    for (const Kept& k : kept) {
        const Json* items = annotation_items(k.value);
        if (!items) continue;
        for (std::size_t p = 0; p < items->size(); ++p) {
            Json item = (*items)[p];
            const std::string key = annotation_key(item);
            // The key test comes first so that items without a key are all kept; otherwise the
            // second of them would count as a duplicate of the first.
            if (!key.empty() && !taken.insert(key).second) continue;
            // Ids are rewritten because sections are answered separately and may reuse the same
            // ones. The position counts skipped duplicates too: if item 1 of section index 2 is
            // dropped, its neighbours become "a2_0" and "a2_2".
            if (item.is_object())
                item["id"] = "a" + std::to_string(k.outcome->index) + "_" + std::to_string(p);
            out.push_back(std::move(item));
        }
    }
    return {compact_sorted(out), {}, false};
}

// Keeps the first of equal items. As strings, the number 3 and the string "3" are one entry;
// otherwise items are compared by their key-sorted JSON, so {"a":1,"b":2} equals {"b":2,"a":1}
// while 3 and "3" stay apart.
Reduced merge_array(const std::vector<Kept>& kept, bool as_strings) {
    Json out = Json::array();
    std::set<std::string> taken;
    for (const Kept& k : kept) {
        const Json* items = array_items(k.value);
        if (!items) continue;
        for (const Json& item : *items) {
            if (as_strings) {
                std::string s = item.is_string() ? item.get<std::string>() : compact_sorted(item);
                if (taken.insert(s).second) out.push_back(std::move(s));
            } else if (taken.insert(compact_sorted(item)).second) {
                out.push_back(item);
            }
        }
    }
    return {compact_sorted(out), {}, false};
}

}  // namespace

std::string section_label(const ChunkOutcome& outcome) {
    if (!outcome.heading_path.empty()) return outcome.heading_path.back();
    // Widened before adding, so the largest 32-bit index does not wrap to 0.
    return "Section " + std::to_string(uint64_t{outcome.index} + 1);
}

Result<Reduced> reduce(OutputType type, const std::vector<ChunkOutcome>& outcomes) {
    std::vector<uint32_t> failed;
    std::vector<Kept> kept;
    for (const ChunkOutcome& o : outcomes) {
        std::optional<Json> value = o.failed ? std::nullopt : parse_json_lenient(o.text);
        if (!value) {
            failed.push_back(o.index);
            continue;
        }
        kept.push_back({&o, std::move(*value)});
    }
    // Tested before the type, so a text batch in which no answer parses as JSON gets this error
    // and not the one about needing a model.
    if (kept.empty()) return fail(std::string(kNothingToMerge));
    Reduced out;
    switch (type) {
        case OutputType::Text:
            return fail(std::string(kTextNeedsModel));
        case OutputType::PlaybookVerdicts:
            return fail(std::string(kVerdictsNotByType));
        case OutputType::TrafficLight: {
            auto merged = merge_traffic_light(kept, failed);
            if (!merged) return fail(merged.error());
            out = std::move(*merged);
            break;
        }
        case OutputType::Annotations:
            out = merge_annotations(kept);
            break;
        case OutputType::Json:
            out = merge_array(kept, false);
            break;
        case OutputType::List:
            out = merge_array(kept, true);
            break;
    }
    // Sorted only now because merge_traffic_light appends to the list: section 3 failing to parse
    // and section 1 lacking a status arrive as {3, 1}.
    std::sort(failed.begin(), failed.end());
    out.failed = std::move(failed);
    return out;
}

Result<Stitched> stitch_sections(const std::vector<ChunkOutcome>& outcomes) {
    Stitched out;
    bool any = false;
    for (const ChunkOutcome& o : outcomes) {
        if (o.failed) {
            out.failed.push_back(o.index);
            continue;
        }
        if (any) out.text += "\n\n";
        any = true;
        // The number comes from the section's own index, not from a running count, so gaps stay
        // visible: with the second of three sections failed, the labels read 1/3 and 3/3.
        out.text += "[Section " + std::to_string(uint64_t{o.index} + 1) + "/" +
                    std::to_string(o.total) + ": " + section_label(o) + "]\n" +
                    std::string(text::trim_space(o.text));
    }
    if (!any) return fail(std::string(kNothingToMerge));
    std::sort(out.failed.begin(), out.failed.end());
    return out;
}

}  // namespace tavvel_lib::services::execution
