/*
 * Turns the Markdown text of a playbook into a Playbook value, reporting format problems inside
 * the result instead of failing. parse strips the byte order mark and front matter, then walks the
 * CommonMark events of the body once and hands each top-level block to Builder. Builder's state
 * decides whether a block belongs to the title, the header or the latest position. The walk has a
 * single cursor shared through Events, so a handler must consume exactly its own block before
 * returning. Unplaced content becomes warnings and bad fields become errors during the walk;
 * finish then adds the checks that need the whole document.
 */
#include "playbook/parser.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <vector>

#include "filesystem/frontmatter.hpp"
#include "markdown/document.hpp"
#include "markdown/heading_anchor.hpp"
#include "playbook/parser_text.hpp"
#include "text/case_fold.hpp"
#include "text/count.hpp"
#include "text/trim.hpp"
#include "util/text.hpp"

namespace tavvel_lib::playbook::parser {

namespace md = markdown;
using types::IssueKind;
using types::ParseIssue;
using types::Playbook;
using types::Position;
using types::Priority;

namespace {

// The UTF-8 byte order mark. It holds no line feed, so removing it leaves line numbers unchanged.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// One field's label in two languages and the key both lead to. The key is what duplicate checks,
// reported issues and the assignment branches use, so it must match the strings compared in
// Builder.
struct Label {
    std::string_view english;
    std::string_view polish;
    std::string_view key;
};

constexpr Label kHeaderLabels[] = {
    {"agreement type", "typ umowy", "agreement_type"},
    {"our side", "nasza strona", "our_side"},
    {"governing law", "prawo", "governing_law"},
};

// A key added here also needs a branch in position_item; without one the label would be accepted
// and its line recorded, but its value dropped.
constexpr Label kFieldLabels[] = {
    {"note", "notatka", "note"},
    {"source", "\u017ar\u00f3d\u0142o", "source"},
    {"required", "wymagana", "required"},
    {"priority", "priorytet", "priority"},
    {"preferred", "preferowane", "preferred"},
    {"acceptable", "dopuszczalne", "acceptable"},
    {"unacceptable", "nieakceptowalne", "unacceptable"},
    {"model wording", "wzorcowe brzmienie", "model_wording"},
};

// Comparison is exact, byte for byte, and the tables are lower case, so a capitalised label
// matches only if split_label has already lowered it. The view returned points into a string
// literal and stays valid. For example, "notatka" gives "note".
template <std::size_t N>
std::optional<std::string_view> key_of(const Label (&table)[N], std::string_view label) {
    for (const Label& l : table)
        if (label == l.english || label == l.polish) return l.key;
    return std::nullopt;
}

// Expects text already lowered, and the whole value must match: "yes" with a sub-item "always"
// arrives as "yes; always" and is no value.
std::optional<bool> required_value(std::string_view lowered) {
    if (lowered == "yes" || lowered == "tak" || lowered == "true") return true;
    if (lowered == "no" || lowered == "nie" || lowered == "false") return false;
    return std::nullopt;
}

// The medium level also accepts its Polish word typed without the accent.
std::optional<Priority> priority_value(std::string_view lowered) {
    if (lowered == "high" || lowered == "wysoki") return Priority::High;
    if (lowered == "medium" || lowered == "sredni" || lowered == "\u015bredni")
        return Priority::Medium;
    if (lowered == "low" || lowered == "niski") return Priority::Low;
    return std::nullopt;
}

// Lines of the text: one more than the line feeds before an offset, saturating.
class Lines {
  public:
    // Collects the line feeds of the whole text, front matter included, so reported lines match
    // what an editor shows. The offsets are gathered in ascending order, which the binary search
    // in of_body relies on.
    Lines(std::string_view text, std::size_t body_offset) : body_offset_(body_offset) {
        for (std::size_t i = text.find('\n'); i != std::string_view::npos;
             i = text.find('\n', i + 1))
            feeds_.push_back(i);
    }
    uint32_t of_body(std::size_t body_position) const {
        const std::size_t at = body_offset_ + body_position;
        const auto before = static_cast<uint64_t>(
            std::lower_bound(feeds_.begin(), feeds_.end(), at) - feeds_.begin());
        // The addition is done in 64 bits and clamped before the cast, so a huge count cannot wrap
        // to a small line number.
        return static_cast<uint32_t>(
            std::min<uint64_t>(before + 1, std::numeric_limits<uint32_t>::max()));
    }

  private:
    std::size_t body_offset_;
    std::vector<std::size_t> feeds_;
};

// The walk of the body, consumed one event at a time.
class Events {
  public:
    explicit Events(const md::Document& doc) : walker_(doc) {}
    bool next(md::Event& e) { return walker_.next(e); }
    // Consumes everything up to the End that matches `start` (a Start event).
    void skip(const md::Event& start) {
        // A leaf has no End of its own; counting from depth 1 here would swallow the siblings that
        // follow it.
        if (start.type != md::EventType::Start) return;
        int depth = 1;
        md::Event e;
        while (depth > 0 && next(e)) {
            if (e.type == md::EventType::Start) ++depth;
            if (e.type == md::EventType::End) --depth;
        }
    }
    // The plain text of inline content up to the End of `start`: literals in order, a break
    // as one space; emphasis, links and images give only their inner text.
    std::string inline_text(const md::Event& start) {
        std::string out;
        if (start.type != md::EventType::Start) return out;
        int depth = 1;
        md::Event e;
        // Inner Start and End events only move the depth, so "a **b** c" gives "a b c". The loop
        // also stops if the walk runs out of events.
        while (depth > 0 && next(e)) {
            if (e.type == md::EventType::Start) {
                ++depth;
            } else if (e.type == md::EventType::End) {
                --depth;
            } else {
                append_leaf(out, e);
            }
        }
        return out;
    }
    // Inline HTML is kept as written rather than dropped, so it becomes part of the value. Other
    // kinds of leaf add nothing.
    static void append_leaf(std::string& out, const md::Event& e) {
        switch (e.node.kind()) {
            case md::NodeKind::Text:
            case md::NodeKind::Code:
            case md::NodeKind::HtmlInline:
                out.append(e.text);
                break;
            case md::NodeKind::SoftBreak:
            case md::NodeKind::LineBreak:
                out.push_back(' ');
                break;
            default:
                break;
        }
    }

  private:
    md::Walker walker_;
};

// One list item gathered in full before it is interpreted, because its meaning depends on the
// builder's state and its label. Ignored lines wait here until interpret reports them.
struct Item {
    std::string text;
    std::vector<std::pair<std::string, uint32_t>> sub_items;
    std::vector<uint32_t> ignored_lines;
    uint32_t line = 0;
};

// A position being built, with the line of each field seen. The lines serve both to detect a
// repeated field and to place the errors that finish raises; heading_line stands in for a field
// that has none.
struct Draft {
    Position position;
    std::map<std::string, uint32_t, std::less<>> field_lines;
    uint32_t heading_line = 0;
};

// Moves only forward. A level-2 heading before the title goes straight to InPosition, and a later
// title then sets the name without reopening the header.
enum class State { BeforeTitle, Header, InPosition };

class Builder {
  public:
    // Both arguments are kept as references, so they must outlive the builder. Events must be the
    // same object parse loops over, since the handlers advance its cursor.
    Builder(Events& events, const Lines& lines) : events_(events), lines_(lines) {}

    // Takes the first event of a top-level block. Each case must use up the block's whole subtree,
    // or parse would hand its inner nodes back here as blocks of their own.
    void block(const md::Event& e) {
        const uint32_t line = lines_.of_body(e.range.begin);
        switch (e.node.kind()) {
            case md::NodeKind::Paragraph:
                paragraph(events_.inline_text(e), line);
                break;
            case md::NodeKind::Heading:
                heading(e.node.heading_level(), events_.inline_text(e), line);
                break;
            case md::NodeKind::List:
                list(e);
                break;
            // A rule between sections is accepted as decoration and gives no warning, unlike the
            // other unsupported blocks below.
            case md::NodeKind::ThematicBreak:
                events_.skip(e);
                break;
            default:
                events_.skip(e);
                ignored(line);
                break;
        }
    }

    // Callable only on an rvalue because it moves the collected parts out, leaving the builder
    // spent.
    Playbook finish() &&;

  private:
    std::optional<std::string> current_id() const {
        if (state_ != State::InPosition) return std::nullopt;
        // The index is valid here because InPosition is entered only after a draft has been
        // pushed.
        return pending_[current_].position.id;
    }
    void ignored(uint32_t line) {
        warnings_.push_back({current_id(), IssueKind::IgnoredLine, std::nullopt, line});
    }
    void issue(std::optional<std::string> position_id, IssueKind kind,
               std::optional<std::string> field, std::optional<uint32_t> line) {
        errors_.push_back({std::move(position_id), kind, std::move(field), line});
    }
    // The two checks are independent, so one text can give two errors. A text of exactly the limit
    // is accepted.
    void check_limit(const std::optional<std::string>& id, std::string_view field,
                     std::string_view text, std::optional<uint32_t> line, std::size_t limit) {
        if (text::char_count(text) > limit)
            issue(id, IssueKind::LimitExceeded, std::string(field), line);
        if (has_markup(text)) issue(id, IssueKind::MarkupNotAllowed, std::string(field), line);
    }
    void check_short(const std::optional<std::string>& id, std::string_view field,
                     std::string_view text, std::optional<uint32_t> line) {
        check_limit(id, field, text, line, kShortLimit);
    }
    void check_field(const std::optional<std::string>& id, std::string_view field,
                     std::string_view text, std::optional<uint32_t> line) {
        check_limit(id, field, text, line, kFieldLimit);
    }
    // Expects sub-items that are not empty. "A" with "b" and "c" gives "A; b; c"; an empty value
    // gives "b; c" with no leading separator.
    static std::string field_item(const std::string& value, const std::vector<std::string>& subs) {
        std::string out = value;
        for (const std::string& s : subs) {
            if (!out.empty()) out += "; ";
            out += s;
        }
        return out;
    }

    // Free paragraphs count only between the title and the first position, where they form the
    // description. Blank ones are dropped so that finish does not join empty parts.
    void paragraph(const std::string& text, uint32_t line) {
        if (state_ != State::Header) {
            ignored(line);
            return;
        }
        std::string normalized = normalize(text);
        if (!normalized.empty()) description_parts_.push_back(std::move(normalized));
    }

    void heading(int level, const std::string& text, uint32_t line) {
        // Every heading takes part in making the level-2 ids unique.
        std::string slug = markdown::heading_anchor::slug(text, slug_counters_);
        if (level == 1) {
            // Tests whether a title was seen, not whether it has text: an empty first title still
            // counts, and later level-1 headings are ignored.
            if (name_) {
                ignored(line);
                return;
            }
            std::string_view t = text::trim_space(text);
            // 9 is the length of "playbook:". "Playbook: NDA" leaves " NDA" for normalize, in
            // whatever case the prefix was typed.
            if (t.size() >= 9 && util::ascii_lower(t.substr(0, 9)) == "playbook:")
                t.remove_prefix(9);
            name_ = normalize(t);
            title_line_ = line;
            if (pending_.empty()) state_ = State::Header;
            return;
        }
        if (level == 2) {
            Draft d;
            d.position.id = std::move(slug);
            d.position.title = normalize(text);
            d.heading_line = line;
            pending_.push_back(std::move(d));
            state_ = State::InPosition;
            // An index rather than a pointer, since growing the vector may move the drafts.
            current_ = pending_.size() - 1;
            return;
        }
        // Deeper headings open nothing, so the items after them still go to the current header or
        // position.
        ignored(line);
    }

    // The text of one list item's content up to its End: paragraphs joined, a nested list a
    // sub-item per item, any other block an ignored line.
    void collect_item(Item& item, bool nested) {
        md::Event e;
        while (events_.next(e)) {
            // This End can only be the item's own, because the other branches consume the End of
            // whatever they start.
            if (e.type == md::EventType::End) return;  // the item's own End
            const uint32_t line = lines_.of_body(e.range.begin);
            const md::NodeKind kind = e.node.kind();
            if (kind == md::NodeKind::Paragraph) {
                push_joined(item.text, events_.inline_text(e));
            } else if (kind == md::NodeKind::List && !nested) {
                // Only one level of nesting is read. With nested set, a further list falls through
                // to the last branch and is skipped as one ignored line.
                nested_list(item, e);
            } else if (e.type == md::EventType::Leaf && kind != md::NodeKind::CodeBlock &&
                       kind != md::NodeKind::HtmlBlock && kind != md::NodeKind::ThematicBreak) {
                Events::append_leaf(item.text, e);  // inline content outside a paragraph
            } else {
                // Clears the subtree of a container; for a leaf it consumes nothing.
                events_.skip(e);
                item.ignored_lines.push_back(line);
            }
        }
    }

    void nested_list(Item& item, const md::Event&) {
        md::Event e;
        while (events_.next(e)) {
            if (e.type == md::EventType::End) return;  // the nested list's End
            if (e.node.kind() != md::NodeKind::Item) {
                events_.skip(e);
                continue;
            }
            Item sub;
            sub.line = lines_.of_body(e.range.begin);
            collect_item(sub, true);
            item.sub_items.emplace_back(std::move(sub.text), sub.line);
            // Passed up to the outer item because the sub-item itself is discarded after its text
            // and line are taken.
            for (uint32_t l : sub.ignored_lines) item.ignored_lines.push_back(l);
        }
    }

    void list(const md::Event&) {
        md::Event e;
        while (events_.next(e)) {
            if (e.type == md::EventType::End) return;  // the list's End
            if (e.node.kind() != md::NodeKind::Item) {
                events_.skip(e);
                continue;
            }
            Item item;
            item.line = lines_.of_body(e.range.begin);
            collect_item(item, false);
            // Items are interpreted as soon as they are read. A heading inside an item is skipped
            // by collect_item, so the state stays the same throughout a list.
            interpret(item);
        }
    }

    void interpret(const Item& item) {
        for (uint32_t l : item.ignored_lines) ignored(l);
        switch (state_) {
            case State::BeforeTitle:
                ignored(item.line);
                for (const auto& s : item.sub_items) ignored(s.second);
                return;
            case State::Header:
                header_item(item);
                return;
            case State::InPosition:
                position_item(item);
                return;
        }
    }

    // Header values come from the item's own text alone; sub-items are reported as ignored
    // whatever the label is.
    void header_item(const Item& item) {
        for (const auto& s : item.sub_items) ignored(s.second);
        const auto split = split_label(item.text);
        const auto key = split ? key_of(kHeaderLabels, split->first) : std::nullopt;
        if (!key) {
            ignored(item.line);
            return;
        }
        // The first occurrence wins and a repeat is an error. The line is recorded before the
        // value is looked at, so a label left empty still makes a second one a duplicate.
        if (header_lines_.contains(*key)) {
            issue(std::nullopt, IssueKind::DuplicateField, std::string(*key), item.line);
            return;
        }
        header_lines_.emplace(std::string(*key), item.line);
        std::string value = normalize(split->second);
        if (value.empty()) return;
        if (*key == "agreement_type") header_.agreement_type = std::move(value);
        if (*key == "our_side") header_.our_side = std::move(value);
        if (*key == "governing_law") header_.governing_law = std::move(value);
    }

    // Unlike in the header, sub-items here are part of the value. The key is looked up before
    // anything is stored, so an unknown label leaves the draft untouched.
    void position_item(const Item& item) {
        const auto split = split_label(item.text);
        const auto key = split ? key_of(kFieldLabels, split->first) : std::nullopt;
        if (!key) {
            ignored(item.line);
            for (const auto& s : item.sub_items) ignored(s.second);
            return;
        }
        Draft& draft = pending_[current_];
        Position& p = draft.position;
        if (draft.field_lines.contains(*key)) {
            issue(p.id, IssueKind::DuplicateField, std::string(*key), item.line);
            return;
        }
        draft.field_lines.emplace(std::string(*key), item.line);
        const std::string value = normalize(split->second);
        std::vector<std::string> subs;
        for (const auto& s : item.sub_items) {
            std::string n = normalize(s.first);
            if (!n.empty()) subs.push_back(std::move(n));
        }
        std::string joined = field_item(value, subs);
        // A label with nothing after it leaves the field absent instead of holding an empty
        // string, and finish then has nothing to check.
        auto optional_text = [&]() -> std::optional<std::string> {
            if (joined.empty()) return std::nullopt;
            return joined;
        };
        if (*key == "preferred") {
            p.preferred = joined;
        } else if (*key == "note") {
            p.note = optional_text();
        } else if (*key == "source") {
            p.source = optional_text();
        } else if (*key == "unacceptable") {
            p.unacceptable = optional_text();
        } else if (*key == "model_wording") {
            p.model_wording = optional_text();
        } else if (*key == "acceptable") {
            // Kept as separate alternatives: "30 days" with a sub-item "45 days" gives two
            // entries, where preferred would hold "30 days; 45 days". Moving from subs is fine
            // because joined has already been built.
            p.acceptable.clear();
            if (!value.empty()) p.acceptable.push_back(value);
            for (auto& s : subs) p.acceptable.push_back(std::move(s));
        } else if (*key == "required") {
            // An unknown or empty value is reported and leaves the position's existing setting in
            // place.
            if (auto v = required_value(text::lower_full(joined)))
                p.required = *v;
            else
                issue(p.id, IssueKind::InvalidValue, "required", item.line);
        } else if (*key == "priority") {
            if (auto v = priority_value(text::lower_full(joined)))
                p.priority = *v;
            else
                issue(p.id, IssueKind::InvalidValue, "priority", item.line);
        }
    }

    Events& events_;
    const Lines& lines_;
    State state_ = State::BeforeTitle;
    std::size_t current_ = 0;
    // Unset means no title heading was met; set but empty means one was met without usable text.
    // finish reports both as a missing title, but only the second has a line.
    std::optional<std::string> name_;
    std::optional<uint32_t> title_line_;
    std::vector<std::string> description_parts_;
    types::PlaybookHeader header_;
    std::map<std::string, uint32_t, std::less<>> header_lines_;
    std::vector<Draft> pending_;
    std::vector<ParseIssue> warnings_;
    std::vector<ParseIssue> errors_;
    // Shared by the headings of the whole walk, so that a repeated title can get a different id
    // from the first.
    markdown::heading_anchor::AnchorRegister slug_counters_;
};

// Runs after the walk because a missing title, position or preferred text is known only then. Its
// errors follow those already raised during the walk, and the checks come before the moves that
// empty the members.
Playbook Builder::finish() && {
    const std::optional<std::string> none;
    if (name_ && !name_->empty())
        check_short(none, "name", *name_, title_line_);
    else
        issue(none, IssueKind::MissingTitle, "name", title_line_);

    // Holds pointers to avoid copying the values, hence the double dereference below.
    const std::pair<std::string_view, const std::optional<std::string>*> header_values[] = {
        {"agreement_type", &header_.agreement_type},
        {"our_side", &header_.our_side},
        {"governing_law", &header_.governing_law},
    };
    for (const auto& [key, value] : header_values) {
        if (!*value) continue;
        const auto at = header_lines_.find(key);
        check_short(none, key, **value,
                    at == header_lines_.end() ? std::nullopt : std::optional(at->second));
    }

    if (pending_.empty()) issue(none, IssueKind::NoPositions, "positions", std::nullopt);
    // The index counts from zero, so this is the first position beyond the limit, and the size
    // test guarantees it exists. The surplus positions stay in the result.
    if (pending_.size() > kMaxPositions)
        issue(none, IssueKind::LimitExceeded, "positions", pending_[kMaxPositions].heading_line);

    for (const Draft& d : pending_) {
        const Position& p = d.position;
        const std::optional<std::string> id = p.id;
        // Gives the field's own line, or the heading's when the field was not recorded.
        auto line_of = [&](std::string_view key) {
            const auto at = d.field_lines.find(key);
            return at == d.field_lines.end() ? d.heading_line : at->second;
        };
        check_short(id, "title", p.title, d.heading_line);
        if (p.preferred.empty())
            issue(id, IssueKind::MissingPreferred, "preferred", d.heading_line);
        else
            check_field(id, "preferred", p.preferred, line_of("preferred"));
        // Each alternative is measured on its own, but the errors share the line of the label
        // because the lines of sub-items are not kept.
        for (const std::string& a : p.acceptable)
            check_field(id, "acceptable", a, line_of("acceptable"));
        if (p.unacceptable)
            check_field(id, "unacceptable", *p.unacceptable, line_of("unacceptable"));
        if (p.model_wording && has_markup(*p.model_wording))
            issue(id, IssueKind::MarkupNotAllowed, "model_wording", line_of("model_wording"));
    }

    Playbook out;
    out.name = name_.value_or("");
    // Paragraphs are separated by a blank line: "a" and "b" become "a\n\nb".
    for (std::size_t i = 0; i < description_parts_.size(); ++i) {
        if (i) out.description += "\n\n";
        out.description += description_parts_[i];
    }
    out.header = std::move(header_);
    for (Draft& d : pending_) out.positions.push_back(std::move(d.position));
    out.warnings = std::move(warnings_);
    out.errors = std::move(errors_);
    return out;
}

}  // namespace

Playbook parse(std::string_view input) {
    // Ill-formed bytes become U+FFFD; no line feed moves, so lines stay where they were.
    const std::string owned = util::valid_utf8(input) ? std::string() : util::lossy_utf8(input);
    // An empty owned string means the input was already well formed: converting ill-formed input
    // leaves at least one replacement character.
    std::string_view text = owned.empty() ? input : std::string_view(owned);
    if (text.size() >= 3 && text.starts_with(kBom)) text.remove_prefix(3);

    const std::optional<std::string> stripped =
        filesystem::frontmatter::body_without_frontmatter(text);
    // A view into stripped or text, so both must stay alive while the body is in use.
    const std::string_view body = stripped ? std::string_view(*stripped) : text;
    // The difference in length is the body's offset only because the body is a suffix of the text:
    // 100 bytes with a body of 80 start it at 20. Without front matter it is 0.
    const Lines lines(text, text.size() - body.size());

    auto doc = md::Document::parse(body, md::ParseOptions::plain_commonmark());
    if (!doc) {
        // Only a text beyond the layer's size limit is refused; it has nothing to read.
        auto empty = md::Document::parse("", md::ParseOptions::plain_commonmark());
        if (!empty) return {};
        // Going on with an empty document lets finish report the missing title and positions as
        // usual.
        doc = std::move(empty);
    }
    Events events(*doc);
    Builder builder(events, lines);
    md::Event e;
    while (events.next(e)) {
        // Passing over the document node itself brings its children to the builder one by one.
        if (e.node.kind() == md::NodeKind::Document) continue;
        if (e.type == md::EventType::End) continue;
        builder.block(e);
    }
    return std::move(builder).finish();
}

}  // namespace tavvel_lib::playbook::parser
