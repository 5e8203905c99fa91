#include "placeholders/parser.hpp"

#include <unicode/regex.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <unordered_map>

#include "markdown/document.hpp"
#include "text/trim.hpp"
#include "util/verify.hpp"

namespace tavvel_lib::placeholders::parser {

namespace {

using types::Placeholder;
using types::PlaceholderFormat;
using types::PlaceholderOccurrence;
using types::PlaceholderType;

// Compiled once; the patterns are fixed, so a failure is a fault of the program.
std::unique_ptr<icu::RegexPattern> compile(std::string_view pattern, const char* why) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), pattern.size())), 0, status));
    TAVVEL_VERIFY(U_SUCCESS(status) && compiled, why);
    return compiled;
}

const icu::RegexPattern& pattern_of(PlaceholderFormat format) {
    static const std::unique_ptr<icu::RegexPattern> handlebars =
        compile(kHandlebarsPattern, "valid handlebars regex");
    static const std::unique_ptr<icu::RegexPattern> bracket =
        compile(kBracketPattern, "valid bracket regex");
    return format == PlaceholderFormat::Bracket ? *bracket : *handlebars;
}

// One match by its byte offsets: the whole, the name and the type word (empty when none).
struct Span {
    std::size_t start = 0, end = 0;
    std::size_t name_start = 0, name_end = 0;
    std::size_t type_start = 0, type_end = 0;
    std::size_t options_start = 0, options_end = 0;
    bool typed = false;
    bool listed = false;  // options in parentheses follow the type word
};

// The matches of one form, left to right, one at a time. The matcher runs over the UTF-8
// bytes themselves, so its indexes are byte offsets.
class Matches {
  public:
    Matches(std::string_view text, PlaceholderFormat format) : text_(text), format_(format) {
        ut_ = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status_);
        if (U_FAILURE(status_)) return;
        matcher_.reset(pattern_of(format).matcher(status_));
        if (U_FAILURE(status_) || !matcher_) return;
        matcher_->reset(ut_);
        ready_ = true;
    }
    ~Matches() {
        if (ut_) utext_close(ut_);
    }
    Matches(const Matches&) = delete;
    Matches& operator=(const Matches&) = delete;

    PlaceholderFormat format() const { return format_; }

    // The next match, or false at the end.
    bool next(Span& m) {
        while (read_one(m)) {
            // Options belong to a choice alone; "[NOTE:see(below)]" stays text, as it always was.
            if (!m.listed || text_.substr(m.type_start, m.type_end - m.type_start) == "choice")
                return true;
        }
        return false;
    }

  private:
    bool read_one(Span& m) {
        if (!ready_ || !matcher_->find(status_) || U_FAILURE(status_)) return ready_ = false;
        UErrorCode s = U_ZERO_ERROR;
        m.start = static_cast<std::size_t>(matcher_->start64(s));
        m.end = static_cast<std::size_t>(matcher_->end64(s));
        m.name_start = static_cast<std::size_t>(matcher_->start64(1, s));
        m.name_end = static_cast<std::size_t>(matcher_->end64(1, s));
        const int64_t tb = matcher_->start64(2, s);
        const int64_t te = matcher_->end64(2, s);
        const int64_t ob = matcher_->start64(3, s);
        const int64_t oe = matcher_->end64(3, s);
        if (U_FAILURE(s)) return ready_ = false;
        m.listed = ob >= 0 && oe >= ob;
        m.options_start = m.listed ? static_cast<std::size_t>(ob) : 0;
        m.options_end = m.listed ? static_cast<std::size_t>(oe) : 0;
        m.typed = tb >= 0 && te >= tb;
        m.type_start = m.typed ? static_cast<std::size_t>(tb) : 0;
        m.type_end = m.typed ? static_cast<std::size_t>(te) : 0;
        return true;
    }

    std::string_view text_;
    PlaceholderFormat format_;
    UErrorCode status_ = U_ZERO_ERROR;
    UText* ut_ = nullptr;
    std::unique_ptr<icu::RegexMatcher> matcher_;
    bool ready_ = false;
};

// Both forms' matches merged by start: the same order a sort of the two lists would give
// (a handlebars match first on a tie), without holding either list.
class MergedMatches {
  public:
    explicit MergedMatches(std::string_view text)
        : handlebars_(text, PlaceholderFormat::Handlebars),
          bracket_(text, PlaceholderFormat::Bracket) {
        have_h_ = handlebars_.next(h_);
        have_b_ = bracket_.next(b_);
    }
    bool next(Span& m, PlaceholderFormat& format) {
        if (!have_h_ && !have_b_) return false;
        if (have_h_ && (!have_b_ || h_.start <= b_.start)) {
            m = h_;
            format = PlaceholderFormat::Handlebars;
            have_h_ = handlebars_.next(h_);
        } else {
            m = b_;
            format = PlaceholderFormat::Bracket;
            have_b_ = bracket_.next(b_);
        }
        return true;
    }

  private:
    Matches handlebars_;
    Matches bracket_;
    Span h_, b_;
    bool have_h_ = false, have_b_ = false;
};

RawMatch raw_of(std::string_view text, const Span& m, PlaceholderFormat format) {
    RawMatch r;
    r.start = m.start;
    r.end = m.end;
    r.name = std::string(text.substr(m.name_start, m.name_end - m.name_start));
    if (m.typed) r.type_word = std::string(text.substr(m.type_start, m.type_end - m.type_start));
    if (m.listed)
        r.options = std::string(text.substr(m.options_start, m.options_end - m.options_start));
    r.format = format;
    return r;
}

// The marks whose inline constructs (links, images, escapes, entities, emphasis) cannot make
// or end code where they are hidden, but which cmark gives a node and a record each: a text
// of nothing else costs it some two hundred bytes a character. They are replaced by a letter
// run by run (the lines between blank lines: no code span crosses a blank line), never in a
// run with '<' (an HTML block or tag there binds as tightly as code) or "]]>" (an HTML block
// ends there). Brackets and '!' go when the run has no backtick, or when none of its brackets
// can take a destination or label that holds one ("](", "][", "]:"); backslashes only
// without a backtick (an escaped one opens nothing); entities always; emphasis marks on lines
// that begin with a letter, where no list item or rule can start.
std::string mask_inline_marks(std::string_view text) {
    std::string out;
    const auto is_blank = [](std::string_view line) {
        return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
    };
    for (std::size_t at = 0; at < text.size();) {
        // The run of non-blank lines from `at`, with the blank line that ends it.
        std::size_t end = at;
        bool blank = false;
        while (end < text.size() && !blank) {
            const std::size_t nl = text.find('\n', end);
            const std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
            blank = is_blank(text.substr(end, next - end));
            end = next;
        }
        const std::string_view run = text.substr(at, end - at);
        const std::size_t first = at;
        at = end;
        if (run.find('<') != std::string_view::npos || run.find("]]>") != std::string_view::npos ||
            run.find_first_of("[]!\\&*_") == std::string_view::npos)
            continue;
        const bool backticks = run.find('`') != std::string_view::npos;
        const bool brackets = !backticks || (run.find("](") == std::string_view::npos &&
                                             run.find("][") == std::string_view::npos &&
                                             run.find("]:") == std::string_view::npos);
        if (out.empty()) out.assign(text);
        bool line_start = true, letter_line = false;
        for (std::size_t i = first; i < end; ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (line_start && c != ' ' && c != '\t') {
                letter_line = std::isalpha(c) || c >= 0x80;
                line_start = false;
            }
            if (c == '\n') line_start = true;
            const bool hidden = ((c == '[' || c == ']' || c == '!') && brackets) ||
                                (c == '\\' && !backticks) || c == '&' ||
                                ((c == '*' || c == '_') && letter_line && !line_start);
            if (hidden) out[i] = 'x';
        }
    }
    return out;
}

// Tells whether a match overlaps a code range. The ranges are disjoint and in order, and the
// matches of one pattern come in order too, so one cursor walks both once.
class CodeCursor {
  public:
    explicit CodeCursor(const std::vector<CodeRange>& ranges) : ranges_(ranges) {}
    bool overlaps(std::size_t start, std::size_t end) {
        while (next_ < ranges_.size() && ranges_[next_].end <= start) ++next_;
        return next_ < ranges_.size() && ranges_[next_].start < end;
    }

  private:
    const std::vector<CodeRange>& ranges_;
    std::size_t next_ = 0;
};

// cmark places a code span at its literal; the span reaches out to its backtick runs, past
// the one space CommonMark strips on each side.
CodeRange widen_to_backticks(std::string_view text, markdown::ByteRange literal) {
    std::size_t b = std::min(literal.begin, text.size());
    std::size_t e = std::min(std::max(literal.end, b), text.size());
    if (b > 0 && text[b - 1] != '`' && b >= 2 && text[b - 2] == '`') --b;
    while (b > 0 && text[b - 1] == '`') --b;
    if (e < text.size() && text[e] != '`' && e + 1 < text.size() && text[e + 1] == '`') ++e;
    while (e < text.size() && text[e] == '`') ++e;
    return {b, e};
}

}  // namespace

std::vector<std::string> split_options(std::string_view listing) {
    std::vector<std::string> out;
    while (true) {
        const std::size_t bar = listing.find('|');
        const std::string option(text::trim_space(listing.substr(0, bar)));
        if (!option.empty() && std::find(out.begin(), out.end(), option) == out.end())
            out.push_back(option);
        if (bar == std::string_view::npos) return out;
        listing.remove_prefix(bar + 1);
    }
}

std::optional<PlaceholderType> type_of_word(std::string_view word) {
    if (word == "date") return PlaceholderType::Date;
    if (word == "money") return PlaceholderType::Money;
    if (word == "number") return PlaceholderType::Number;
    if (word == "choice") return PlaceholderType::Choice;
    return std::nullopt;
}

std::string masked_for_code_ranges(std::string_view text) {
    std::string masked = mask_inline_marks(text);
    return masked.empty() ? std::string(text) : masked;
}

std::vector<CodeRange> code_ranges(std::string_view text) {
    std::vector<CodeRange> out;
    const std::string masked = mask_inline_marks(text);
    const std::string_view parsed = masked.empty() ? text : std::string_view(masked);
    auto doc = markdown::Document::parse(parsed, markdown::ParseOptions::plain_commonmark());
    if (!doc) return out;
    markdown::Walker walker(*doc);
    markdown::Event ev;
    while (walker.next(ev)) {
        if (ev.type != markdown::EventType::Leaf) continue;
        const markdown::NodeKind kind = ev.node.kind();
        if (kind == markdown::NodeKind::Code) {
            out.push_back(widen_to_backticks(text, ev.node.range()));
        } else if (kind == markdown::NodeKind::CodeBlock) {
            const markdown::ByteRange r = ev.node.range();
            out.push_back({r.begin, r.end});
        }
    }
    return out;
}

std::vector<RawMatch> pattern_matches(std::string_view text, PlaceholderFormat format) {
    std::vector<RawMatch> out;
    Matches matches(text, format);
    for (Span m; matches.next(m);) out.push_back(raw_of(text, m, format));
    return out;
}

std::vector<Placeholder> extract_placeholders(std::string_view text) {
    std::vector<Placeholder> out;
    {
        // Nothing to parse the Markdown for when no pattern matches at all.
        Span first;
        if (!Matches(text, PlaceholderFormat::Handlebars).next(first) &&
            !Matches(text, PlaceholderFormat::Bracket).next(first))
            return out;
    }
    const std::vector<CodeRange> code = code_ranges(text);
    CodeCursor cursor(code);
    MergedMatches matches(text);
    std::unordered_map<std::string_view, std::size_t> index;  // name -> place in `out`
    Span m;
    PlaceholderFormat format;
    while (matches.next(m, format)) {
        if (cursor.overlaps(m.start, m.end)) continue;
        const std::string_view name = text.substr(m.name_start, m.name_end - m.name_start);
        // Text also stands for "declares nothing": a type word can only ever select another.
        const PlaceholderType declared =
            m.typed ? type_of_word(text.substr(m.type_start, m.type_end - m.type_start))
                          .value_or(PlaceholderType::Text)
                    : PlaceholderType::Text;
        auto [at, fresh] = index.try_emplace(name, out.size());
        if (fresh) out.push_back({std::string(name), {}, PlaceholderType::Text, {}});
        Placeholder& p = out[at->second];
        p.occurrences.push_back({m.start, m.end, format});
        // The first type word that declares something wins; later ones are ignored. So does
        // the first listing of a choice's options.
        if (p.placeholder_type == PlaceholderType::Text) p.placeholder_type = declared;
        if (declared == PlaceholderType::Choice && p.options.empty() && m.listed)
            p.options =
                split_options(text.substr(m.options_start, m.options_end - m.options_start));
    }
    return out;
}

bool has_placeholders(std::string_view text) {
    Span m;
    {
        Span first;
        if (!Matches(text, PlaceholderFormat::Handlebars).next(first) &&
            !Matches(text, PlaceholderFormat::Bracket).next(first))
            return false;
    }
    const std::vector<CodeRange> code = code_ranges(text);
    if (code.empty()) return true;
    for (PlaceholderFormat format : {PlaceholderFormat::Handlebars, PlaceholderFormat::Bracket}) {
        CodeCursor cursor(code);
        Matches matches(text, format);
        while (matches.next(m))
            if (!cursor.overlaps(m.start, m.end)) return true;
    }
    return false;
}

}  // namespace tavvel_lib::placeholders::parser
