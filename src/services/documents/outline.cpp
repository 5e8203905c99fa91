/*
 * Splits a Markdown body into sections by its headings and finds a section by query or by heading
 * path. One parse yields titles, levels and byte offsets, compute_outline turns them into entries
 * with anchors and ranges, and both lookups search those entries without parsing again. Offsets
 * count from the start of the body passed in, so they fit only that same text; read_body supplies
 * one without front matter. The pointer from find_section points into the caller's vector and
 * lasts only while that vector is left unchanged.
 */
#include "services/documents/outline.hpp"

#include <utility>

#include "filesystem/file_io.hpp"
#include "filesystem/frontmatter.hpp"
#include "markdown/document.hpp"
#include "markdown/heading_anchor.hpp"
#include "text/case_fold.hpp"
#include "text/trim.hpp"
#include "util/text.hpp"

namespace tavvel_lib::services::outline {

namespace md = markdown;
namespace heading_anchor = markdown::heading_anchor;
using heading_anchor::normalize_title;
using text::lower_full;
using text::trim_space;

namespace {

struct Recorded {
    std::string title;
    std::size_t start = 0;
    uint8_t level = 0;
};

bool opens_nesting(md::NodeKind kind) {
    return kind == md::NodeKind::BlockQuote || kind == md::NodeKind::List ||
           kind == md::NodeKind::Item;
}

// Walks the parse events with at most one heading open, gathering its title between start and end.
// A body that does not parse gives an empty list, just like one without headings.
std::vector<Recorded> top_level_headings(std::string_view body) {
    std::vector<Recorded> out;
    auto doc = md::Document::parse(body);
    if (!doc) return out;
    md::Walker walker(*doc);
    md::Event e;
    std::size_t depth = 0;
    std::optional<Recorded> open;
    while (walker.next(e)) {
        const md::NodeKind kind = e.node.kind();
        // Quotes, lists and items each add a level, so a heading inside a list item sits at depth
        // 2 and is passed over below.
        if (e.type == md::EventType::Start && opens_nesting(kind)) {
            ++depth;
        } else if (e.type == md::EventType::End && opens_nesting(kind)) {
            if (depth > 0) --depth;
        } else if (kind == md::NodeKind::Heading && e.type == md::EventType::Start) {
            // Only an ATX heading starts with "#"; a setext heading starts with its text.
            const std::string_view from =
                text::trim_start_space(body.substr(std::min(e.range.begin, body.size())));
            if (depth == 0 && from.starts_with('#')) {
                open = Recorded{{}, e.range.begin, static_cast<uint8_t>(e.node.heading_level())};
            }
        } else if (kind == md::NodeKind::Heading && e.type == md::EventType::End) {
            // A heading rejected at its start left nothing open, so its end records nothing.
            if (open) {
                open->title = std::string(trim_space(open->title));
                out.push_back(std::move(*open));
                open.reset();
            }
        } else if (open && e.type == md::EventType::Leaf &&
                   (kind == md::NodeKind::Text || kind == md::NodeKind::Code)) {
            // A title may arrive in several leaves: "# Use `foo` now" is pieced together as "Use
            // foo now".
            open->title.append(e.text);
        }
    }
    return out;
}

}  // namespace

std::vector<OutlineEntry> compute_outline(std::string_view body) {
    const std::vector<Recorded> headings = top_level_headings(body);
    std::vector<OutlineEntry> entries;
    entries.reserve(headings.size());
    heading_anchor::AnchorRegister anchors;
    for (std::size_t i = 0; i < headings.size(); ++i) {
        const Recorded& h = headings[i];
        // A section includes its subsections: with levels 1, 2, 2, 1 the first ends at the fourth
        // heading and the second at the third. Without such a heading it runs to the end of the
        // body.
        std::size_t end = body.size();
        for (std::size_t j = i + 1; j < headings.size(); ++j) {
            if (headings[j].level <= h.level) {
                end = headings[j].start;
                break;
            }
        }
        OutlineEntry entry;
        // The register is shared across the loop, so slug must run once per heading in document
        // order for repeated titles to get stable anchors.
        entry.anchor = heading_anchor::slug(h.title, anchors);
        entry.doc_number = heading_anchor::parse_doc_number(h.title);
        entry.title = h.title;
        entry.start = h.start;
        entry.end = end;
        entry.level = h.level;
        entries.push_back(std::move(entry));
    }
    return entries;
}

const OutlineEntry* find_section(const std::vector<OutlineEntry>& entries, std::string_view query) {
    std::string_view q = trim_space(query);
    while (q.starts_with('#')) q.remove_prefix(1);
    q = trim_space(q);
    if (q.empty()) return nullptr;
    const std::string lowered = lower_full(q);
    // Anchors are tried over the whole list before titles, so a later anchor match beats an
    // earlier title match. Within each pass the first entry wins.
    for (const auto& entry : entries) {
        if (entry.anchor == lowered) return &entry;
    }
    const std::string wanted = lower_full(normalize_title(lowered));
    for (const auto& entry : entries) {
        if (lower_full(normalize_title(entry.title)) == wanted) return &entry;
    }
    return nullptr;
}

std::optional<std::string> anchor_for_path(const std::vector<OutlineEntry>& entries,
                                           std::string_view path) {
    const std::string_view wanted = trim_space(path);
    if (wanted.empty()) return std::nullopt;
    // Holds the chain of headings above the current entry. After levels 1 "A", 2 "B", 3 "C", a
    // level 2 "D" pops C and B, giving "A > D". The comparison is exact, so letter case counts
    // here, unlike in find_section.
    std::vector<std::pair<uint8_t, std::string_view>> stack;
    for (const auto& entry : entries) {
        while (!stack.empty() && stack.back().first >= entry.level) stack.pop_back();
        stack.emplace_back(entry.level, entry.title);
        std::string joined;
        for (const auto& [level, title] : stack) {
            if (!joined.empty()) joined += " > ";
            joined += title;
        }
        if (joined == wanted) return entry.anchor;
    }
    return std::nullopt;
}

Result<std::string> read_body(std::string_view path) {
    // These paths name no file on disk, so they are refused before any read.
    if (path.starts_with("virtual://") || path.starts_with("tavvel://")) {
        return fail(std::string(kNoFileMessage));
    }
    auto text = filesystem::read_whole_file(std::string(path), filesystem::kMaxDocumentBytes);
    if (!text || !util::valid_utf8(*text)) return fail(std::string(kUnreadableMessage));
    return std::string(filesystem::frontmatter::strip_frontmatter_matching_editor(*text).body);
}

}  // namespace tavvel_lib::services::outline
