// The editing tools: a batch of replace, insert and delete operations addressed by quoted
// text, and the append at the end. Both change the turn's working copy and describe each
// changed range as an edit the front end applies to the same text.

#include <string.h>

#include <string>
#include <variant>
#include <vector>

#include "services/chat/text_match.hpp"
#include "services/chat/tool_mutations.hpp"
#include "services/chat/tools.hpp"
#include "services/chat/tools_frame.hpp"
#include "services/chat_types/edit.hpp"
#include "services/chat_types/record_reader.hpp"

namespace tavvel_lib::services::chat::tools {

namespace {

using chat_types::EditDocumentInput;
using chat_types::EditOperation;
using text_match::ByteRange;
using text_match::InsertTarget;
using types::TextMutation;

// These sizes shorten only what the messages quote. The edits themselves carry the full text.
constexpr std::size_t kContentPreviewChars = 100;
constexpr std::size_t kReplacementPreviewChars = 50;
constexpr std::size_t kContextRadius = 50;
constexpr std::size_t kNearestPreviewChars = 80;

// What one operation did: a message for the summary (none when it changed nothing quietly).
struct Step {
    std::optional<std::string> message;
};

// A place found in a text that is not well-formed UTF-8 may fall inside a character: an edit
// there would cut the character in two, and the editor has no such place.
bool inside_a_character(std::string_view text, std::size_t offset) {
    // A byte of the form 10xxxxxx continues a character. In "é", stored as C3 A9, offset 1 is
    // inside while 0 and 2 are not; an offset at or past the end of the text is accepted without
    // reading a byte.
    return offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80;
}

constexpr const char* kInsideACharacter = "that place falls inside a character of the document.";

// Looks only at the ranges that will be used: just the first when match_all is off, as in
// replace_ranges. One bad boundary refuses the whole operation, so it is never half applied.
bool cuts_a_character(std::string_view text, const std::vector<ByteRange>& ranges, bool match_all) {
    const std::size_t n = match_all ? ranges.size() : std::min<std::size_t>(ranges.size(), 1);
    for (std::size_t i = 0; i < n; ++i)
        if (inside_a_character(text, ranges[i].start) || inside_a_character(text, ranges[i].end))
            return true;
    return false;
}

// Offers the closest passage when there is one, so the model can correct its quotation on the next
// try.
std::string no_match_message(std::string_view text, const std::string& find) {
    const auto nearest = text_match::find_nearest_match(text, find);
    if (!nearest) return "No matches for '" + find + "'";
    return "No matches for '" + find + "'. Nearest match (" +
           text_match::format_percent(nearest->similarity) + "% similar): '" +
           text_match::preview_text(nearest->snippet, kNearestPreviewChars) + "'";
}

// Where the anchor an after-insert names begins: its first copy that ends on the line of the
// insertion point, or on the line just before when the insertion follows that line's line
// feed (it may begin on an earlier line); else the insertion point itself.
std::size_t anchor_start_before(std::string_view text, std::size_t offset,
                                std::string_view anchor) {
    if (anchor.empty() || offset == 0) return offset;
    // When the insertion follows a line feed, the line that feed closes is the one searched, not
    // the empty start of the next.
    const std::size_t line_end = text[offset - 1] == '\n' ? offset - 1 : offset;
    // The test for 0 keeps line_end - 1 from wrapping.
    const std::size_t lf = line_end == 0 ? std::string_view::npos : text.rfind('\n', line_end - 1);
    const std::size_t line_start = lf == std::string_view::npos ? 0 : lf + 1;
    // Starts up to one anchor length before the line, to catch an anchor that begins earlier and
    // ends on it. For "ab\ncd\n", offset 6 and anchor "cd", line_end is 5, line_start is 3 and
    // from is 1; the copy is found at 3.
    const std::size_t from = line_start > anchor.size() ? line_start - anchor.size() : 0;
    // The searched bytes stop at the insertion point, so a copy of the anchor after it cannot be
    // taken. Both lengths are passed, so a zero byte in the text does not end the search.
    const void* hit = memmem(text.data() + from, offset - from, anchor.data(), anchor.size());
    if (!hit) return offset;
    return static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

// Where the anchor a before-insert names ends: its first copy from the insertion point on.
std::size_t anchor_end_after(std::string_view text, std::size_t offset, std::string_view anchor) {
    if (anchor.empty() || offset >= text.size()) return offset;
    const void* hit =
        memmem(text.data() + offset, text.size() - offset, anchor.data(), anchor.size());
    if (!hit) return offset;
    // The pointer is turned back into an offset from the start of the text, then moved past the
    // anchor: in "ab cd", offset 3 and anchor "cd" give 5.
    return static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) + anchor.size();
}

// The last two arguments give the anchor's span: from the insertion point to the anchor's end for
// a before-insert, from the anchor's start to the insertion point for an after-insert. With no
// anchor, both are the insertion point.
TextMutation insert_mutation(std::string_view text, const InsertTarget& target,
                             const std::string& content) {
    switch (target.kind) {
        case InsertTarget::Kind::AtEnd:
            return mutation_for_insert(text, target.offset, content, InsertStyle::End,
                                       target.offset, target.offset);
        case InsertTarget::Kind::BeforeAnchor:
            return mutation_for_insert(text, target.offset, content, InsertStyle::Before,
                                       target.offset,
                                       anchor_end_after(text, target.offset, target.anchor));
        case InsertTarget::Kind::AfterAnchor:
            return mutation_for_insert(text, target.offset, content, InsertStyle::After,
                                       anchor_start_before(text, target.offset, target.anchor),
                                       target.offset);
        default:
            return mutation_for_insert(text, target.offset, content, InsertStyle::After,
                                       target.offset, target.offset);
    }
}

// Resolves the position against the text as earlier operations left it. Either failure returns a
// message and changes neither the text nor the edits.
Step run_insert(const EditOperation::Insert& op, std::string& text,
                std::vector<TextMutation>& mutations) {
    const InsertTarget target = text_match::resolve_insert_position(text, op.position);
    if (target.kind == InsertTarget::Kind::Failed) return {"Insert failed: " + target.message};
    if (inside_a_character(text, target.offset))
        return {std::string("Insert failed: ") + kInsideACharacter};
    // The edit must be described before the text changes, because the offsets and the anchor
    // belong to the text without the insertion.
    mutations.push_back(insert_mutation(text, target, op.content));
    // The offset is held to the text's length, since std::string::insert throws when the position
    // lies beyond the end.
    text.insert(std::min(target.offset, text.size()), op.content);
    return {"Inserted content " + target.description + ". Preview: «" +
            text_match::preview_text(op.content, kContentPreviewChars) + "»"};
}

// The ranges a replace or delete acts on, made: how many ranges it replaced and where the
// first one began, or nothing when the text came out the same. The edits name each changed
// range on its own, not the first range's text for all of them.
struct Made {
    std::size_t count = 0;
    std::size_t first_start = 0;
};

// Needs at least one range, which both callers ensure by returning early when nothing matched; on
// an empty list, front() would be undefined.
std::optional<Made> replace_ranges(std::string& text, std::vector<ByteRange> ranges, bool match_all,
                                   const std::string& replacement,
                                   std::vector<TextMutation>& mutations) {
    if (!match_all) ranges.resize(1);
    const ByteRange first = ranges.front();
    // The new text is built to one side, because the edits below still have to be worked out from
    // the old one.
    text_match::Replacement done = text_match::replace_at_positions(text, ranges, replacement);
    // Replacing a word by itself, for example, changes nothing: no edit is recorded and the caller
    // stays silent.
    if (done.text == text) return std::nullopt;

    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    pairs.reserve(ranges.size());
    for (const ByteRange& r : ranges) pairs.emplace_back(r.start, r.end);
    std::vector<TextMutation> made =
        mutations_for_changes(text, changes_for_ranges(pairs, replacement));
    const Made out{done.count, first.start};
    for (auto& m : made) mutations.push_back(std::move(m));
    // Done last, after everything that reads the old text.
    text = std::move(done.text);
    return out;
}

Step run_replace(const EditOperation::Replace& op, std::string& text,
                 std::vector<TextMutation>& mutations) {
    auto ranges = text_match::find_pattern_matches(text, op.find, op.match_all, op.case_sensitive);
    if (ranges.empty()) return {no_match_message(text, op.find)};
    if (cuts_a_character(text, ranges, op.match_all))
        return {std::string("Replace failed: ") + kInsideACharacter};
    const auto made = replace_ranges(text, std::move(ranges), op.match_all, op.replace, mutations);
    if (!made) return {};
    // The text is already the new one here, so the context quoted shows the result and not the
    // words that were replaced.
    return {"Replaced " + std::to_string(made->count) + " occurrence(s) of '" + op.find + "' → '" +
            text_match::preview_text(op.replace, kReplacementPreviewChars) + "'. Context: " +
            text_match::extract_context_around(text, made->first_start, kContextRadius)};
}

Step run_delete(const EditOperation::Delete& op, std::string& text,
                std::vector<TextMutation>& mutations) {
    // The last argument is fixed to false, where run_replace passes on the operation's own choice
    // of case sensitivity.
    auto ranges = text_match::find_pattern_matches(text, op.find, op.match_all, false);
    if (ranges.empty()) return {no_match_message(text, op.find)};
    if (cuts_a_character(text, ranges, op.match_all))
        return {std::string("Delete failed: ") + kInsideACharacter};
    const auto made = replace_ranges(text, std::move(ranges), op.match_all, "", mutations);
    if (!made) return {};
    // The text has become shorter, so the starting offset is held to its new length before the
    // context is read.
    return {"Deleted " + std::to_string(made->count) + " occurrence(s) of '" + op.find +
            "'. Context: " +
            text_match::extract_context_around(text, std::min(made->first_start, text.size()),
                                               kContextRadius)};
}

// Counts line feeds, plus one for a last line without its own: "a\nb" and "a\nb\n" both give 2,
// and an empty text gives 0.
std::size_t line_count(std::string_view content) {
    std::size_t n = 0;
    for (char c : content) n += c == '\n';
    if (!content.empty() && content.back() != '\n') ++n;
    return n;
}

}  // namespace

// Applies the operations in order, each to the text left by the one before. One that fails adds
// its message and neither stops the rest nor undoes earlier changes. The edits are gathered in the
// same order, since the offsets of each refer to the text as it stood at that moment.
ToolExecutionResult execute_edit_document(const Json& input, std::string& text) {
    auto read = EditDocumentInput::from_json(input);
    if (!read) return invalid_input(read.error());
    if (read->operations.empty()) return bad_arguments("No operations provided");
    std::vector<std::string> messages;
    std::vector<TextMutation> mutations;
    for (const EditOperation& operation : read->operations) {
        const Step step = std::visit(
            [&](const auto& op) -> Step {
                using Op = std::decay_t<decltype(op)>;
                if constexpr (std::is_same_v<Op, EditOperation::Insert>) {
                    return run_insert(op, text, mutations);
                } else if constexpr (std::is_same_v<Op, EditOperation::Replace>) {
                    return run_replace(op, text, mutations);
                } else {
                    return run_delete(op, text, mutations);
                }
            },
            operation.op);
        // An operation that left the text the same has no message and does not appear in the
        // summary.
        if (step.message) messages.push_back(*step.message);
    }
    std::string summary;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i > 0) summary += "; ";
        summary += messages[i];
    }
    if (messages.empty()) summary = "No operations performed";
    // With no edit there is nothing to review, so the summary goes back as a plain success, even
    // when it consists of "no matches" messages.
    if (mutations.empty()) return success(std::move(summary));
    Json review = Json::object();
    // The number of recorded edits, not of operations: one replace can record several.
    review["editCount"] = mutations.size();
    review["summary"] = summary;
    ToolExecutionResult result =
        outcome(types::ToolOutcomeKind::StopForReview, chat_types::compact(review));
    result.mutations = std::move(mutations);
    return result;
}

ToolExecutionResult execute_append_content(const Json& input, std::string& text) {
    // The end iterator only gives the variable a value when the input is no object; the test below
    // rejects that case before it is used.
    const auto content_it = input.is_object() ? input.find("content") : input.end();
    if (!input.is_object() || content_it == input.end() || !content_it->is_string()) {
        return bad_arguments("Missing required parameter: content");
    }
    const std::string& content = content_it->get_ref<const std::string&>();
    std::string added;
    // A separator given as a string is used as it is, even an empty one or before an empty text.
    // Otherwise a blank line is put in between, but only when there is text to separate from.
    const auto sep = input.find("separator");
    if (sep != input.end() && sep->is_string()) {
        added = sep->get<std::string>();
    } else if (!text.empty()) {
        added = "\n\n";
    }
    added += content;
    // Measured before the text grows, and in UTF-16 units instead of bytes: "aé" takes 3 bytes but
    // ends at 2.
    const std::size_t end = utf16_units(text);
    text += added;
    // Counts the lines of the content alone; the separator is not included.
    ToolExecutionResult result =
        success("Appended " + std::to_string(line_count(content)) + " line(s)");
    // The edit carries the separator together with the content, so applying it gives the same text
    // as the working copy. Its span is empty, at the old end.
    result.mutations.push_back(
        TextMutation{TextMutation::Append{std::move(added)}, TextMutation::Span{end, end}});
    return result;
}

}  // namespace tavvel_lib::services::chat::tools
