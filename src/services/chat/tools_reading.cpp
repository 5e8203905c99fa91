// The reading tools: line search, the outline with section sizes, and the document read by
// page or by section, each within the call's result budget.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "services/chat/text_match.hpp"
#include "services/chat/tools.hpp"
#include "services/chat/tools_frame.hpp"
#include "services/documents/outline.hpp"
#include "services/token_budget/sentence_boundary.hpp"
#include "services/workspace/fold_finder.hpp"
#include "text/case_fold.hpp"
#include "text/count.hpp"
#include "text/trim.hpp"
#include "util/text.hpp"

namespace tavvel_lib::services::chat::tools {

namespace {

using outline::OutlineEntry;

// Limits the matches listed, not those counted: a search still reports the full total.
constexpr std::size_t kShownMatches = 30;
// Serves both as the depth used when the input gives none and as the upper limit on a requested
// depth.
constexpr int64_t kMaxDepth = 6;

// ceil(bytes / 4), the chat's token estimate, as a 32-bit count.
uint64_t token_estimate(std::size_t bytes) {
    // Adding 3 before the division rounds up: 5 bytes give 8 / 4 = 2 tokens, and 0 bytes give 0.
    // The sum is made in 64 bits and capped afterwards.
    const uint64_t t = (static_cast<uint64_t>(bytes) + 3) / 4;
    return std::min<uint64_t>(t, std::numeric_limits<uint32_t>::max());
}

bool is_blank(std::string_view text) { return text::trim_space(text).empty(); }

// A UTF-8 continuation byte has the form 10xxxxxx, so an index on one lies inside a character. The
// end of the text counts as a boundary; an index beyond it does not, and the size test keeps
// text[i] from being read there.
bool on_boundary(std::string_view text, std::size_t i) {
    return i == text.size() ||
           (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80);
}

// A non-negative integer input, or nothing.
std::optional<uint64_t> whole_number(const Json& input, const char* key) {
    if (!input.is_object()) return std::nullopt;
    const auto it = input.find(key);
    if (it == input.end()) return std::nullopt;
    // The unsigned case comes first so that values above the signed 64-bit maximum are read whole.
    // A negative number, a fraction, or a number written as a string gives nothing, and the
    // callers then keep their defaults.
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer() && it->get<int64_t>() >= 0) {
        return static_cast<uint64_t>(it->get<int64_t>());
    }
    return std::nullopt;
}

// The pointer leads into the input itself, so it is good only while that JSON lives unchanged. A
// value of another type is treated like a missing key.
const std::string* string_input(const Json& input, const char* key) {
    if (!input.is_object()) return nullptr;
    const auto it = input.find(key);
    if (it == input.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

// The lines of a text, without their line feeds and a carriage return before one; a final
// line feed ends the last line rather than starting an empty one.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The lines are views into the text and must not outlive it.
    std::vector<std::string_view> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t lf = text.find('\n', from);
        const bool last = lf == std::string_view::npos;
        if (last) lf = text.size();
        std::string_view line = text.substr(from, lf - from);
        // Only a carriage return that stood before a line feed is dropped: "a\r\nb\r" gives "a"
        // and "b\r".
        if (!last && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // After a last line without a line feed this is one past the size, which ends the loop.
        // For "a\n" it equals the size, so no empty second line is added.
        from = lf + 1;
    }
    return lines;
}

std::string outline_line(std::string_view text, const OutlineEntry& e) {
    std::size_t chars = 0;
    uint64_t tokens = 0;
    // The offsets are checked before the text is cut. An entry whose range does not fit this text
    // still gets its line, with zero characters and tokens.
    if (e.start <= e.end && e.end <= text.size() && on_boundary(text, e.start) &&
        on_boundary(text, e.end)) {
        // Characters are counted from the text and tokens from its byte length, so the two grow
        // apart in text that is not ASCII.
        chars = text::char_count(text.substr(e.start, e.end - e.start));
        tokens = token_estimate(e.end - e.start);
    }
    std::string line = "#" + e.anchor + " [h" + std::to_string(e.level) + "] \"" + e.title + "\"";
    if (e.doc_number) line += " (doc no. " + *e.doc_number + ")";
    line += " (~" + std::to_string(chars) + " zn / ~" + std::to_string(tokens) + " tok)";
    return line;
}

// Pages count from 1, and the caller must not pass 0, since the page is looked up at page - 1. A
// page past the end gives a message instead of text.
std::string whole_document_page(std::string_view text, uint64_t page, std::size_t result_limit) {
    const std::vector<TextPage> pages = paginate(text, result_limit);
    const uint64_t n = pages.size();
    if (page > n) {
        return "Page " + std::to_string(page) + " is out of range — the document has " +
               std::to_string(n) + " page(s).";
    }
    const TextPage& p = pages[page - 1];
    std::string out(text.substr(p.start, p.end - p.start));
    // A document that fits on one page is returned bare, without the note on paging that follows
    // below.
    if (n == 1) return out;
    // The estimate covers the whole document, not the page being returned.
    const std::string tokens = std::to_string(token_estimate(text.size()));
    const std::size_t sections = outline::compute_outline(text).size();
    out += "\n\n[Page " + std::to_string(page) + "/" + std::to_string(n) + ". ";
    if (sections > 0) {
        out += "Document has " + std::to_string(sections) + " sections (~" + tokens +
               " tokens total). Use get_outline, then get_document_content(section=\"#anchor\"), "
               "or semantic_search for targeted queries.";
    } else {
        out += "~" + tokens +
               " tokens total. Use semantic_search for targeted queries instead of paging "
               "sequentially.";
    }
    if (page < n) {
        out +=
            " Call get_document_content(page=" + std::to_string(page + 1) + ") for the next page.]";
    } else {
        out += "]";
    }
    return out;
}

// Reads one section and splits it by itself, so the page here counts parts of the section, not
// pages of the document. Unlike a whole-document read, a page past the end gives the last part
// with a note.
std::string section_part(std::string_view text, const std::string& section, uint64_t page,
                         std::size_t result_limit) {
    const std::vector<OutlineEntry> entries = outline::compute_outline(text);
    const OutlineEntry* entry = outline::find_section(entries, section);
    if (!entry) {
        return "Section \"" + section +
               "\" not found. Call get_outline to list the document's section anchors (e.g. "
               "#termination).";
    }
    // Both offsets are forced into the text, and the end is never before the start, so the cut
    // cannot throw. Limiting the start first also gives the clamp below a valid range. With a size
    // of 100, a start of 90 and an end of 80, the body is empty.
    const std::size_t start = std::min(entry->start, text.size());
    const std::size_t end = std::clamp(entry->end, start, text.size());
    const std::string_view body = text.substr(start, end - start);
    const std::vector<TextPage> parts = paginate(body, result_limit);
    const uint64_t n = parts.size();
    // An empty body still has one part, so with a page of at least 1 the index k - 1 is valid.
    // Page 9 of a section with 3 parts gives k = 3.
    const uint64_t k = std::min(page, n);
    const TextPage& part = parts[k - 1];
    const std::string_view part_text = body.substr(part.start, part.end - part.start);
    const std::string header = "#" + entry->anchor + " \"" + entry->title + "\"";
    if (n == 1) return header + ":\n\n" + std::string(part_text);
    const std::string of = std::to_string(k) + "/" + std::to_string(n);
    std::string out = header + " — part " + of + ":\n\n" + std::string(part_text);
    // Three endings: more parts follow, the requested page was past the end, or the last part was
    // asked for and given.
    if (k < n) {
        out += "\n\n[Section part " + of + ". Call get_document_content(section=\"#" +
               entry->anchor + "\", page=" + std::to_string(k + 1) + ") for the next part.]";
    } else if (page > n) {
        out += "\n\n[Section #" + entry->anchor + " has only " + std::to_string(n) +
               " part(s); requested page " + std::to_string(page) +
               " does not exist — this is the last part.]";
    } else {
        out += "\n\n[End of section #" + entry->anchor + " (part " + of + ").]";
    }
    return out;
}

}  // namespace

std::vector<TextPage> paginate(std::string_view text, std::size_t budget) {
    // Empty text still gives one empty page, so callers may index the result without testing for
    // an empty list.
    if (text.empty()) return {TextPage{0, 0}};
    // The budget is in bytes and is turned into tokens at four bytes each: 4000 gives pages of
    // 1000 tokens. A budget below 4 would come to 0 and is raised to 1.
    const uint64_t tokens = std::max<uint64_t>(1, budget / 4);
    std::vector<TextPage> pages;
    std::size_t from = 0;
    // Each page starts where the one before it ended, so the pages in order make up the whole text
    // with no gap or overlap.
    while (from < text.size()) {
        std::size_t cut = token_budget::sentence_boundary(text.substr(from), tokens);
        if (cut == 0) cut = 1;  // never for a budget of at least one token; kept so pages advance
        pages.push_back({from, from + cut});
        from += cut;
    }
    return pages;
}

ToolExecutionResult execute_search_document(const Json& input, std::string_view text,
                                            std::size_t result_limit) {
    const std::string* query = string_input(input, "query");
    if (!query) return bad_arguments("Missing required parameter: query");
    // Finds what lower_full(line) would hold, ASCII lines searched as they stand.
    const workspace_search::FoldFinder finder(text::lower_full(*query));
    const std::vector<std::string_view> lines = split_lines(text);
    std::vector<std::size_t> found;
    std::string scratch;
    // Each line is searched on its own, so a phrase that runs over a line break is not found.
    // Indices are kept rather than text, as the line numbers are needed below.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (finder.find(lines[i], scratch)) found.push_back(i);
    }
    const std::size_t count = found.size();
    std::string shown;
    for (std::size_t k = 0; k < count && k < kShownMatches; ++k) {
        if (k > 0) shown += "\n";
        // Stored indices start at 0 and shown line numbers at 1, so index 0 is printed as L1.
        shown += "  L" + std::to_string(found[k] + 1) + ": ";
        // Trimming is for display only; the match was made on the untrimmed line.
        shown += text::trim_space(lines[found[k]]);
    }
    if (count == 0) return success("No matches found for '" + *query + "'");
    std::string out =
        "Found " + std::to_string(count) + " matches for '" + *query + "':\n\n" + shown;
    // With 42 matches the heading says 42, 30 are listed and this note reports the other 12.
    if (count > kShownMatches) {
        out += "\n\n[" + std::to_string(count - kShownMatches) + " more matches not shown]";
    }
    return success(text_match::truncate_tool_result(out, result_limit));
}

ToolExecutionResult execute_get_outline(const Json& input, std::string_view text,
                                        std::size_t result_limit) {
    int64_t depth = kMaxDepth;
    if (const auto d = whole_number(input, "depth")) {
        // The value is cut to 6 while still unsigned, since a huge one could turn negative in the
        // cast. The clamp then raises 0 to 1, so 0 gives depth 1 and 99 gives depth 6.
        depth = std::clamp<int64_t>(static_cast<int64_t>(std::min<uint64_t>(*d, kMaxDepth)), 1,
                                    kMaxDepth);
    }
    if (is_blank(text)) return success("Document is empty.");
    const std::vector<OutlineEntry> entries = outline::compute_outline(text);
    const std::string chars = std::to_string(text::char_count(text));
    const std::string tokens = std::to_string(token_estimate(text.size()));
    if (entries.empty()) {
        return success("Document has no headings (~" + chars + " characters / ~" + tokens +
                       " tokens). Read it with get_document_content (use page=1, 2, … to "
                       "paginate a large document).");
    }
    const std::string footer =
        "\n\n" + std::to_string(entries.size()) + " sections, ~" + chars + " characters / ~" +
        tokens +
        " tokens total. Read one with get_document_content(section=\"#anchor\"); locate content "
        "with semantic_search. Cite sections to the user by their document number when the "
        "heading has one (doc no.), otherwise by heading text.";
    // The lines are made once because the loop below may put the outline together several times at
    // different depths.
    std::vector<std::string> lines;
    lines.reserve(entries.size());
    for (const OutlineEntry& e : entries) lines.push_back(outline_line(text, e));

    std::string out;
    // Tries the requested depth first and then one level less each time until the result fits:
    // depth 3 may be tried as 3, 2 and 1. At depth 1 the loop ends whether it fits or not, and the
    // truncation after it deals with what is still too long.
    for (int64_t d = depth;; --d) {
        out.clear();
        bool first = true;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].level > d) continue;
            if (!first) out += "\n";
            out += lines[i];
            first = false;
        }
        // The note appears only when levels were left out to save space. It and the footer are
        // added before the size is tested, so both count against the limit.
        if (d < depth) {
            out += "\n\n[Outline shown to depth " + std::to_string(d) +
                   " to fit; call get_outline with depth=" + std::to_string(d + 1) +
                   " for deeper headings, or read a section directly.]";
        }
        out += footer;
        if (out.size() <= result_limit || d == 1) break;
    }
    return success(text_match::truncate_tool_result(out, result_limit));
}

ToolExecutionResult execute_get_document_content(const Json& input, std::string_view text,
                                                 std::size_t result_limit) {
    if (is_blank(text)) return success("Document is empty. Use append_content to add content.");
    uint64_t page = 1;
    // A missing, unusable, 0 or 1 page all mean the first page, which keeps the page at 1 or more,
    // as both readers below need.
    if (const auto p = whole_number(input, "page"); p && *p >= 2) page = *p;
    // A section takes precedence over the whole document, and the page then chooses a part of it.
    if (const std::string* section = string_input(input, "section")) {
        return success(section_part(text, *section, page, result_limit));
    }
    return success(whole_document_page(text, page, result_limit));
}

}  // namespace tavvel_lib::services::chat::tools
