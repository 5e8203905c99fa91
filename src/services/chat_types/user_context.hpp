#pragma once
// The snapshot of the editor the front end may send with a chat message: the selection, the
// cursor's line, the part in view, the active markers and the plan under way. The selection,
// cursor and viewport become the user-context section of the prompt; the markers and the
// plan feed the operational state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::chat_types {

// A selection longer than this many characters is shown by its two ends.
inline constexpr std::size_t kSelectionShownChars = 200;
inline constexpr std::size_t kSelectionHeadChars = 150;
inline constexpr std::size_t kSelectionTailChars = 50;
// Limits of the single-line values of the section.
inline constexpr std::size_t kCursorLineChars = 120;
inline constexpr std::size_t kViewportSectionChars = 200;

// The text of the section when there is nothing to show.
inline constexpr std::string_view kNoUserContext =
    "<user_context>\nNo user context available.\n</user_context>";

struct SelectionContext {
    std::string text;
    uint64_t start_offset = 0;
    uint64_t end_offset = 0;
    bool is_collapsed = false;  // a bare cursor
    static Result<SelectionContext> from_json(const Json& value);
};

struct ViewportContext {
    float scroll_percentage = 0;
    std::optional<std::string> section_display;
    static Result<ViewportContext> from_json(const Json& value);
};

struct FocusContext {
    uint64_t cursor_offset = 0;
    std::string line_preview;
    static Result<FocusContext> from_json(const Json& value);
};

struct AssessmentsDigest {
    uint64_t red = 0;
    uint64_t yellow = 0;
    uint64_t green = 0;
    std::vector<std::string> red_comments;
    static Result<AssessmentsDigest> from_json(const Json& value);
};

struct AnnotationsDigest {
    uint64_t count = 0;
    std::vector<std::string> colors;
    static Result<AnnotationsDigest> from_json(const Json& value);
};

struct MarkersDigest {
    std::optional<AssessmentsDigest> assessments;
    std::optional<AnnotationsDigest> annotations;
    static Result<MarkersDigest> from_json(const Json& value);
};

struct PendingPlanDigest {
    std::string title;
    uint64_t completed_steps = 0;
    uint64_t total_steps = 0;
    static Result<PendingPlanDigest> from_json(const Json& value);
};

struct UserContext {
    std::optional<SelectionContext> selection;
    std::optional<ViewportContext> viewport;
    std::optional<FocusContext> focus;
    std::optional<MarkersDigest> active_markers;
    std::optional<PendingPlanDigest> pending_plan;
    std::string captured_at;  // "" when not sent; null is refused

    // Keys not listed are ignored; a wrong JSON type, a negative or fractional integer, or a
    // null `captured_at` is an error.
    static Result<UserContext> from_json(const Json& value);

    // The selection, the cursor's line and the viewport between the user_context tags, with
    // a hint for pointing words; kNoUserContext when none of the three is there.
    std::string to_prompt_section() const;
};

}  // namespace tavvel_lib::services::chat_types
