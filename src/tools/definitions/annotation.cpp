// The annotation tools: highlights, quoted markers, the traffic-light verdict and clearing.

#include "tools/definitions.hpp"
#include "tools/definitions/schema_parts.hpp"

namespace tavvel_lib::tools::definitions {

using parts::array;
using parts::lines;
using parts::object;
using parts::sorted;
using parts::typed;

namespace {

// The values of "color" in both schemas of annotate. The tool's description explains the same
// seven, so a colour added here alone would be offered to the model without a meaning.
Json annotate_colours() {
    return Json::array({"yellow", "red", "green", "blue", "orange", "pink", "purple"});
}
// Six values, without pink, for both schemas of annotate_document. One list cannot serve both
// tools as they stand: this tool's description has no meaning for pink, and purple is a reference
// here but a question in annotate.
Json marker_colours() {
    return Json::array({"red", "yellow", "green", "blue", "purple", "orange"});
}

}  // namespace

// Fills a full and a simplified form of the tool. The simplified fields are a subset with the same
// names and colours, so arguments that fit the simplified schema also fit the full one; a renamed
// field has to change in both.
ToolSpec annotate::spec() {
    ToolSpec s;
    s.name = "annotate";
    // Each comma starts a new element, and neighbouring literals without a comma join into one. A
    // dropped comma therefore still compiles but runs two bullets together.
    s.description = lines({
        "Mark text fragments with colors and optional comments.",
        "Use for analysis, reviews, highlighting findings.",
        "",
        "Colors and their semantic meaning:",
        "- yellow: Important, attention needed",
        "- red: Issue, problem, risk",
        "- green: Positive, approved, correct",
        "- blue: Note, information, reference",
        "- orange: Deadline, time-sensitive",
        "- pink: Personal note, reminder",
        "- purple: Question, needs clarification",
        "",
        "Each annotation requires either 'pattern' (text to find) or 'range' (character offsets).",
        "Write comments and the summary in the language of the conversation.",
    });
    s.simplified_description =
        "Mark text fragments with colors and optional comments. Use for analysis and highlighting "
        "findings.";
    s.short_label = "Highlight text with colors and comments";
    s.category = ToolCategory::Annotation;
    s.in_simplified = false;
    // A half-open span: from 0 to 5 covers offsets 0 to 4, and its length is to minus from. Both
    // ends are required once a range is given.
    const Json range = object({{"from", typed("integer", "Start offset (0-indexed)")},
                               {"to", typed("integer", "End offset (exclusive)")}},
                              {"from", "to"});
    // Only the colour is required, because the text may be located by pattern or by range.
    // Requiring either one here would rule out the other way; the either-or rule is put to the
    // model in the description. An omitted match_all is declared to mean true.
    const Json item = object(
        {{"pattern", typed("string", "Text to find (case-insensitive)")},
         {"range", range},
         {"color", typed("string", "", {{"enum", annotate_colours()}})},
         {"comment",
          typed("string", "Comment attached to highlight, in the language of the conversation")},
         {"match_all", typed("boolean", "", {{"default", true}})}},
        {"color"});
    // The declared default of clear_existing is false, so replacing earlier annotations has to be
    // asked for in the call.
    s.input_schema =
        sorted(object({{"annotations", array(item, "List of annotations to apply")},
                       {"clear_existing", typed("boolean", "Clear all existing annotations first",
                                                {{"default", false}})},
                       {"summary", typed("string", "Summary for the annotation set")}},
                      {"annotations"}));
    // There is no range in this form, so the pattern becomes required: it is the one way left to
    // say which text is meant.
    const Json simple_item = object({{"pattern", typed("string", "Text to find and highlight")},
                                     {"color", typed("string", "", {{"enum", annotate_colours()}})},
                                     {"comment", typed("string", "Comment for highlight")}},
                                    {"pattern", "color"});
    s.simplified_schema = sorted(object(
        {{"annotations", array(simple_item, "List of annotations to apply")}}, {"annotations"}));
    return s;
}

// Markers here are located by quoted text alone, with no offsets. The schema has no field for
// clearing either, in line with the promise that calls accumulate; removal is offered by
// clear_markers.
ToolSpec annotate_document::spec() {
    ToolSpec s;
    s.name = "annotate_document";
    s.description = lines({
        "Mark document fragments with colors and comments. Use this to highlight important "
        "sections, flag issues, or annotate text for the user. Each marker targets text by "
        "quoting it exactly as it appears in the document.",
        "",
        "Guidelines:",
        "- Quote text exactly as it appears (a phrase or sentence, not single words)",
        "- Use red/yellow for risk assessment, blue/purple for general highlights",
        "- Don't mark every paragraph — only flag noteworthy items",
        "- Multiple calls accumulate markers; previous markers are preserved",
        "- Use the label parameter to group related markers",
        "- Set status (green/yellow/red) only for risk/quality assessments",
        "",
        "Colors: red (issue), yellow (attention), green (positive), blue (note), purple "
        "(reference), orange (deadline)",
    });
    s.simplified_description =
        "Mark document fragments with colors and comments. Quote text exactly as it appears. "
        "Multiple calls accumulate markers.";
    s.short_label = "Mark text with colors, comments, and optional traffic-light status";
    s.category = ToolCategory::Annotation;
    s.in_simplified = true;
    // Unlike in annotate, the comment is required. Status is separate from colour and optional, so
    // a blue marker for a plain highlight carries no traffic light, while a red one may add status
    // red.
    const Json item = object(
        {{"text_match", typed("string", "Exact text fragment from document to highlight")},
         {"color", typed("string", "Highlight color", {{"enum", marker_colours()}})},
         {"status", typed("string", "Traffic light status (only for risk/quality assessments)",
                          {{"enum", Json::array({"green", "yellow", "red"})}})},
         {"comment", typed("string", "Explanation shown on hover")},
         {"category", typed("string", "Grouping category (e.g. liability, ip, terminology)")}},
        {"text_match", "color", "comment"});
    // The label belongs to the whole call, the category to a single marker: one call labelled for
    // a contract check can hold markers in the categories liability and ip.
    s.input_schema = sorted(object({{"markers", array(item, "List of markers to apply")},
                                    {"label", typed("string", "Label for this annotation set")}},
                                   {"markers"}));
    // Drops status and category, and the label below, but keeps the three required fields of the
    // full item, so a marker written to this form also satisfies the full schema.
    const Json simple_item =
        object({{"text_match", typed("string", "Exact text from document to highlight")},
                {"color", typed("string", "", {{"enum", marker_colours()}})},
                {"comment", typed("string", "Explanation shown on hover")}},
               {"text_match", "color", "comment"});
    s.simplified_schema =
        sorted(object({{"markers", array(simple_item, "List of markers to apply")}}, {"markers"}));
    return s;
}

// Gives one verdict for the content as a whole, with findings as optional detail. No simplified
// description or schema is assigned, so those fields keep their initial values.
ToolSpec assess::spec() {
    ToolSpec s;
    s.name = "assess";
    s.description = lines({
        "Analyze content and provide status assessment with traffic light indicator.",
        "",
        "Use for:",
        "- Risk assessment",
        "- Compliance review",
        "- Quality checks",
        "- Document status evaluation",
        "",
        "Status meanings:",
        "- green: OK, no issues, approved",
        "- yellow: Warning, minor issues, needs attention",
        "- red: Critical, major issues, requires action",
        "",
        "Findings can reference specific text patterns for navigation.",
        "Write the reason and every finding's description/suggestion in the language of the "
        "conversation.",
    });
    s.short_label = "Traffic light assessment with findings";
    s.category = ToolCategory::Annotation;
    s.in_simplified = false;
    // Only the description is required, so a finding about something absent from the text can be
    // reported without a pattern. Severity has its own scale, info to critical, apart from the
    // green, yellow and red of the overall status.
    const Json finding =
        object({{"pattern", typed("string", "Related text pattern")},
                {"severity",
                 typed("string", "", {{"enum", Json::array({"info", "warning", "critical"})}})},
                {"description", typed("string")},
                {"suggestion", typed("string")}},
               {"description"});
    // A status of green with a one-sentence reason is a complete call; findings and category may
    // be left out.
    s.input_schema = sorted(object(
        {{"status",
          typed("string", "Overall status", {{"enum", Json::array({"green", "yellow", "red"})}})},
         {"reason",
          typed("string",
                "Brief explanation (1-2 sentences), in the language of the conversation")},
         {"findings", array(finding, "Specific findings")},
         {"category", typed("string", "Assessment category (e.g., 'risk', 'compliance')")}},
        {"status", "reason"}));
    return s;
}

ToolSpec clear_markers::spec() {
    ToolSpec s;
    s.name = "clear_markers";
    s.description = lines({
        "Clear document markers/highlights. Use when the user asks to remove annotations, clear "
        "highlights, or start fresh analysis.",
        "",
        "Scopes:",
        "- all: Remove all markers (both annotations and assessments)",
        "- assessments: Remove only traffic-light assessment markers",
        "- annotations: Remove only highlight/annotation markers",
    });
    s.short_label = "Clear document markers by scope";
    s.category = ToolCategory::Annotation;
    s.in_simplified = true;
    // Scope is required and has no default, so the model has to choose what is removed. The three
    // values repeat the list in the description and must stay in step with it.
    s.input_schema = sorted(object(
        {{"scope", typed("string",
                         "What to clear: all markers, only assessments (traffic lights), or only "
                         "annotations (highlights)",
                         {{"enum", Json::array({"all", "assessments", "annotations"})}})}},
        {"scope"}));
    return s;
}

}  // namespace tavvel_lib::tools::definitions
