// The annotation and assessment tools: highlights on patterns or character ranges, markers on
// quoted text, a traffic-light verdict with findings, and the request to clear markers. They
// change nothing; the front end draws what their payloads describe.

#include <string>
#include <vector>

#include "services/chat/text_match.hpp"
#include "services/chat/tools.hpp"
#include "services/chat/tools_frame.hpp"
#include "services/chat_types/annotation.hpp"
#include "services/chat_types/assessment.hpp"
#include "services/chat_types/markers.hpp"
#include "services/chat_types/record_reader.hpp"
#include "text/count.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace tavvel_lib::services::chat::tools {

namespace {

using chat_types::AnnotateDocumentInput;
using chat_types::AnnotateToolInput;
using chat_types::AssessToolInput;
using chat_types::ClearMarkersInput;
using chat_types::ClearMarkersResultData;
using chat_types::MarkersResultData;
using chat_types::MarkersResultMarker;
using types::AnnotateResultData;
using types::AnnotateResultItem;
using types::AnnotateResultTarget;
using types::AssessResultData;
using types::AssessResultFinding;
using types::PatternMatchResult;

// Compared byte for byte, so "Green" or an empty status is refused.
bool is_traffic_light(std::string_view status) {
    return status == "red" || status == "yellow" || status == "green";
}

std::string invalid_status(const std::string& status) {
    return "Invalid status '" + status + "'. Must be green, yellow, or red";
}

// The pattern form of a target: the document's own text at the first match, and every match.
AnnotateResultTarget pattern_target(std::string_view text, const std::string& pattern,
                                    bool match_all,
                                    const std::vector<text_match::ByteRange>& found) {
    // `found` must not be empty, as its first range supplies the quoted text; both callers test
    // that before they call.
    AnnotateResultTarget::Pattern target{
        text_match::matched_substring(text, found.front().start, found.front().end, pattern),
        match_all,
        {}};
    target.matches.reserve(found.size());
    for (const auto& r : found) target.matches.push_back(PatternMatchResult{r.start, r.end});
    return AnnotateResultTarget{std::move(target)};
}

}  // namespace

// Entries are judged one by one: a pattern that is not found or a bad range drops that entry and
// the rest go on. Only unreadable input or an empty list fails the call.
ToolExecutionResult execute_annotate(const Json& input, std::string_view text) {
    auto read = AnnotateToolInput::from_json(input);
    if (!read) return invalid_input(read.error());
    if (read->annotations.empty()) return bad_arguments("No annotations provided");
    std::optional<std::size_t> chars;  // counted once, when a range needs it
    AnnotateResultData data;
    for (const auto& a : read->annotations) {
        std::optional<AnnotateResultTarget> target;
        if (a.pattern) {
            const auto found =
                text_match::find_pattern_matches(text, *a.pattern, a.match_all, false);
            if (found.empty()) continue;  // a range beside a missing pattern is not tried
            target = pattern_target(text, *a.pattern, a.match_all, found);
        } else if (a.range) {
            // Ranges are in characters while the text is held in bytes, so the bound has to be
            // counted. A call with patterns alone never pays for it.
            if (!chars) chars = text::char_count(text);
            // The end may equal the length but not pass it. In a text of 10 characters, 0 to 10 is
            // kept, while 5 to 5 (empty) and 8 to 11 (past the end) are dropped.
            if (a.range->from >= a.range->to || a.range->to > *chars) continue;
            target = AnnotateResultTarget{AnnotateResultTarget::Range{a.range->from, a.range->to}};
        } else {
            continue;
        }
        // Reached only with a target set, since each path without one has already continued; that
        // makes the dereference valid. The fresh id tells this highlight from others.
        data.annotations.push_back(AnnotateResultItem{
            util::uuid_v4(), text_match::resolve_color(a.color), a.comment, std::move(*target)});
    }
    // Having nothing to draw is still a success, but the text goes out without the
    // ANNOTATIONS_RESULT prefix and carries no payload.
    if (data.annotations.empty()) {
        return success("No valid annotations created (patterns not found or ranges invalid)");
    }
    // The default counts the entries kept, not those asked for: three annotations with one pattern
    // missing give "Created 2 annotation(s)".
    data.summary = read->summary
                       ? *read->summary
                       : "Created " + std::to_string(data.annotations.size()) + " annotation(s)";
    data.clear_existing = read->clear_existing;
    return success("ANNOTATIONS_RESULT:" + chat_types::write_text(data));
}

// Unlike `execute_annotate`, a marker whose text is not found is kept and flagged as unmatched.
// One bad status, even on the last marker, discards those already gathered.
ToolExecutionResult execute_annotate_document(const Json& input, std::string_view text) {
    auto read = AnnotateDocumentInput::from_json(input);
    if (!read) return invalid_input(read.error());
    if (read->markers.empty()) return bad_arguments("No markers provided");
    MarkersResultData data;
    for (const auto& m : read->markers) {
        // A bad status fails the whole call, so it is checked before the costlier match.
        if (m.status && !is_traffic_light(*m.status))
            return bad_arguments(invalid_status(*m.status));
        const std::string color = text_match::resolve_color(m.color);
        // Only whether the text occurs matters here, so the first match is enough and its place is
        // not kept.
        const bool matched =
            !text_match::find_pattern_matches(text, m.text_match, false, false).empty();
        data.markers.push_back(MarkersResultMarker{
            util::uuid_v4(), m.text_match, color, m.status, m.comment, m.category,
            std::string(MarkersResultMarker::semantics_for(m.status)), matched});
        if (matched) ++data.matched_count;
    }
    data.label = read->label;
    data.total_count = data.markers.size();
    std::string summary = "Applied " + std::to_string(data.total_count) + " marker(s).";
    // `matched_count` rises at most once per marker, so the subtraction cannot wrap. Five markers
    // with three matched give "Applied 5 marker(s). 2 could not be matched to document text."
    if (data.matched_count < data.total_count) {
        summary += " " + std::to_string(data.total_count - data.matched_count) +
                   " could not be matched to document text.";
    }
    // The payload comes first, right after its prefix, and a blank line parts it from the summary.
    return success("MARKERS_RESULT:" + chat_types::write_text(data) + "\n\n" + summary);
}

// The verdict is checked before any finding is matched, so a bad status fails without searching
// the text.
ToolExecutionResult execute_assess(const Json& input, std::string_view text) {
    auto read = AssessToolInput::from_json(input);
    if (!read) return invalid_input(read.error());
    if (!is_traffic_light(read->status)) return bad_arguments(invalid_status(read->status));
    AssessResultData data{read->status, read->reason, {}, read->category};
    for (const auto& f : read->findings) {
        AssessResultFinding finding{f.description, f.severity, f.suggestion, std::nullopt};
        if (f.pattern) {
            const auto found = text_match::find_pattern_matches(text, *f.pattern, false, false);
            // A finding whose pattern is not found stays in the verdict without a target, as does
            // one that has no pattern.
            if (!found.empty()) finding.target = pattern_target(text, *f.pattern, false, found);
        }
        data.findings.push_back(std::move(finding));
    }
    return success("TRAFFIC_LIGHT_RESULT:" + chat_types::write_text(data));
}

ToolExecutionResult execute_clear_markers(const Json& input) {
    auto read = ClearMarkersInput::from_json(input);
    if (!read) return invalid_input(read.error());
    const std::string& scope = read->scope;
    // The scope must be one of these exact words, because it is written unchanged into both the
    // payload and the closing sentence.
    if (scope != "all" && scope != "assessments" && scope != "annotations") {
        return bad_arguments("Invalid scope '" + scope +
                             "'. Must be all, assessments, or annotations");
    }
    return success("CLEAR_MARKERS_RESULT:" + chat_types::write_text(ClearMarkersResultData{scope}) +
                   "\n\nCleared " + scope + " markers.");
}

}  // namespace tavvel_lib::services::chat::tools
