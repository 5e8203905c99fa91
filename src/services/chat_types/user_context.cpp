/*
 * Reads the editor snapshot sent with a chat message from JSON and turns part of it into prompt
 * text. Reading goes top down: UserContext::from_json opens the outer object and hands the nested
 * ones to the from_json of their own types, and the first error ends the whole read. Writing is a
 * separate step, where to_prompt_section gathers lines from the selection, focus and viewport and
 * then joins them between the tags. Text that came from the document or the editor passes through
 * prompt_text before it enters a line.
 */
#include "services/chat_types/user_context.hpp"

#include <cmath>
#include <limits>

#include "services/prompt_text/prompt_text.hpp"
#include "util/text.hpp"

namespace tavvel_lib::services::chat_types {
namespace {

using util::json::ObjectReader;

// The first `head` and the last `tail` characters, "..." between, when the text is longer
// than `whole` characters; the text itself otherwise.
std::string ends_of(std::string_view text, std::size_t whole, std::size_t head, std::size_t tail) {
    // Holds the byte offset at which each character starts, so the limits count characters while
    // the cuts stay on character borders. Cutting at plain byte positions could split a multi-byte
    // UTF-8 character.
    std::vector<std::size_t> starts;
    util::for_each_scalar(
        text, [&](uint32_t, std::size_t offset, std::size_t) { starts.push_back(offset); });
    if (starts.size() <= whole) return std::string(text);
    // Both lookups need head below the character count and tail between 1 and that count. The
    // caller's 200, 150 and 50 satisfy this, since the count is above 200 here. With 300
    // characters the text keeps 0 to 149 and 250 to 299, and the 100 between them become "...".
    const std::size_t head_end = starts[head];
    const std::size_t tail_start = starts[starts.size() - tail];
    return std::string(text.substr(0, head_end)) + "..." + std::string(text.substr(tail_start));
}

// Truncated toward zero; values past the 64-bit range stop at its ends.
std::string truncated(float value) {
    const double t = std::trunc(static_cast<double>(value));
    // Converting a double outside the int64_t range is undefined in C++, so the ends are handled
    // before the cast. The bound 9.2e18 lies a little under 2^63, about 9.223e18. An ordinary
    // value such as 47.9 goes on to the cast and gives "47".
    if (t >= 9.2e18) return std::to_string(std::numeric_limits<int64_t>::max());
    if (t <= -9.2e18) return std::to_string(std::numeric_limits<int64_t>::min());
    return std::to_string(static_cast<int64_t>(t));
}

}  // namespace

Result<SelectionContext> SelectionContext::from_json(const Json& value) {
    auto r = TRY(ObjectReader::open(value));
    SelectionContext out;
    out.text = TRY(r.required<std::string>("text"));
    out.start_offset = TRY(r.required<uint64_t>("start_offset"));
    out.end_offset = TRY(r.required<uint64_t>("end_offset"));
    out.is_collapsed = TRY(r.required<bool>("is_collapsed"));
    return out;
}

Result<ViewportContext> ViewportContext::from_json(const Json& value) {
    auto r = TRY(ObjectReader::open(value));
    ViewportContext out;
    out.scroll_percentage = TRY(r.required<float>("scroll_percentage"));
    out.section_display = TRY(r.optional<std::string>("section_display"));
    return out;
}

Result<FocusContext> FocusContext::from_json(const Json& value) {
    auto r = TRY(ObjectReader::open(value));
    FocusContext out;
    out.cursor_offset = TRY(r.required<uint64_t>("cursor_offset"));
    out.line_preview = TRY(r.required<std::string>("line_preview"));
    return out;
}

Result<AssessmentsDigest> AssessmentsDigest::from_json(const Json& value) {
    auto r = TRY(ObjectReader::open(value));
    AssessmentsDigest out;
    out.red = TRY(r.required<uint64_t>("red"));
    out.yellow = TRY(r.required<uint64_t>("yellow"));
    out.green = TRY(r.required<uint64_t>("green"));
    out.red_comments = TRY(r.or_default<std::vector<std::string>>("red_comments", {}));
    return out;
}

Result<AnnotationsDigest> AnnotationsDigest::from_json(const Json& value) {
    auto r = TRY(ObjectReader::open(value));
    AnnotationsDigest out;
    out.count = TRY(r.required<uint64_t>("count"));
    out.colors = TRY(r.or_default<std::vector<std::string>>("colors", {}));
    return out;
}

Result<MarkersDigest> MarkersDigest::from_json(const Json& value) {
    auto r = TRY(ObjectReader::open(value));
    MarkersDigest out;
    out.assessments = TRY(r.optional<AssessmentsDigest>("assessments"));
    out.annotations = TRY(r.optional<AnnotationsDigest>("annotations"));
    return out;
}

Result<PendingPlanDigest> PendingPlanDigest::from_json(const Json& value) {
    auto r = TRY(ObjectReader::open(value));
    PendingPlanDigest out;
    out.title = TRY(r.required<std::string>("title"));
    out.completed_steps = TRY(r.required<uint64_t>("completed_steps"));
    out.total_steps = TRY(r.required<uint64_t>("total_steps"));
    return out;
}

Result<UserContext> UserContext::from_json(const Json& value) {
    auto r = TRY(ObjectReader::open(value));
    UserContext out;
    out.selection = TRY(r.optional<SelectionContext>("selection"));
    out.viewport = TRY(r.optional<ViewportContext>("viewport"));
    out.focus = TRY(r.optional<FocusContext>("focus"));
    out.active_markers = TRY(r.optional<MarkersDigest>("active_markers"));
    out.pending_plan = TRY(r.optional<PendingPlanDigest>("pending_plan"));
    // Looked up with find instead of optional so that a missing key and a null differ: the missing
    // key leaves "", while a null reaches the string read and is refused there.
    if (const Json* captured = r.find("captured_at")) {
        out.captured_at = TRY(util::json::read<std::string>(*captured));
    }
    return out;
}

std::string UserContext::to_prompt_section() const {
    std::vector<std::string> lines;
    if (selection) {
        if (selection->is_collapsed) {
            // A collapsed selection shows its start offset alone; its text and end offset are not
            // used.
            lines.push_back("Cursor at: char " + std::to_string(selection->start_offset));
        } else {
            // The cut comes before neutralize, so the limits count characters of the selection as
            // it was sent and not of the rewritten text.
            const std::string shown = ends_of(selection->text, kSelectionShownChars,
                                              kSelectionHeadChars, kSelectionTailChars);
            lines.push_back("Selection: \"" + prompt_text::neutralize(shown) + "\"");
            lines.push_back("           (chars " + std::to_string(selection->start_offset) + "-" +
                            std::to_string(selection->end_offset) + ")");
        }
    }
    if (focus) {
        lines.push_back("Cursor context: offset " + std::to_string(focus->cursor_offset) +
                        ", line: \"" +
                        prompt_text::one_line(focus->line_preview, kCursorLineChars) + "\"");
    }
    if (viewport) {
        if (viewport->section_display) {
            lines.push_back("Viewport: " + prompt_text::one_line(*viewport->section_display,
                                                                 kViewportSectionChars));
        } else {
            lines.push_back("Viewport: " + truncated(viewport->scroll_percentage) + "% scrolled");
        }
    }
    // A snapshot holding just markers, a plan or a capture time also ends here, because none of
    // these adds a line.
    if (lines.empty()) return std::string(kNoUserContext);
    // A real selection wins over the cursor for the hint. A collapsed selection falls through to
    // the focus branch, and with no focus either, as with a viewport alone, no hint is written.
    if (selection && !selection->is_collapsed) {
        lines.emplace_back();
        lines.emplace_back(
            "Interpretation: \"to/this/ten\" \xE2\x86\x92 selection, \"tutaj/here\" \xE2\x86\x92 "
            "cursor position");
    } else if (focus) {
        lines.emplace_back();
        lines.emplace_back("Interpretation: \"to/this/tutaj\" \xE2\x86\x92 cursor position");
    }
    std::string out = "<user_context>\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out + "\n</user_context>";
}

}  // namespace tavvel_lib::services::chat_types
