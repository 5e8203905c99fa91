#include "placeholders/parser.hpp"

#include <unicode/regex.h>
#include <unicode/utext.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <unordered_map>

#include "markdown/document.hpp"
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

// Calls `visit` for each match, left to right, until it answers false. The matcher runs over
// the UTF-8 bytes themselves, so its indexes are byte offsets.
void for_each_match(std::string_view text, PlaceholderFormat format,
                    const std::function<bool(RawMatch&&)>& visit) {
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) return;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern_of(format).matcher(status));
    if (U_FAILURE(status) || !matcher) {
        utext_close(ut);
        return;
    }
    matcher->reset(ut);
    const auto slice = [&](int group) -> std::optional<std::string> {
        UErrorCode s = U_ZERO_ERROR;
        const int64_t b = matcher->start64(group, s);
        const int64_t e = matcher->end64(group, s);
        if (U_FAILURE(s) || b < 0 || e < b) return std::nullopt;
        return std::string(
            text.substr(static_cast<std::size_t>(b), static_cast<std::size_t>(e - b)));
    };
    while (matcher->find(status) && U_SUCCESS(status)) {
        RawMatch m;
        m.start = static_cast<std::size_t>(matcher->start64(status));
        m.end = static_cast<std::size_t>(matcher->end64(status));
        if (U_FAILURE(status)) break;
        m.name = slice(1).value_or("");
        m.type_word = slice(2);
        m.format = format;
        if (!visit(std::move(m))) break;
    }
    utext_close(ut);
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

std::optional<PlaceholderType> type_of_word(std::string_view word) {
    if (word == "date") return PlaceholderType::Date;
    if (word == "money") return PlaceholderType::Money;
    if (word == "number") return PlaceholderType::Number;
    if (word == "choice") return PlaceholderType::Choice;
    return std::nullopt;
}

std::vector<CodeRange> code_ranges(std::string_view text) {
    std::vector<CodeRange> out;
    auto doc = markdown::Document::parse(text, markdown::ParseOptions::plain_commonmark());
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
    for_each_match(text, format, [&](RawMatch&& m) {
        out.push_back(std::move(m));
        return true;
    });
    return out;
}

std::vector<Placeholder> extract_placeholders(std::string_view text) {
    const std::vector<CodeRange> code = code_ranges(text);
    std::vector<RawMatch> raw;
    for (PlaceholderFormat format : {PlaceholderFormat::Handlebars, PlaceholderFormat::Bracket}) {
        CodeCursor cursor(code);
        for_each_match(text, format, [&](RawMatch&& m) {
            if (!cursor.overlaps(m.start, m.end)) raw.push_back(std::move(m));
            return true;
        });
    }
    std::stable_sort(raw.begin(), raw.end(),
                     [](const RawMatch& a, const RawMatch& b) { return a.start < b.start; });
    std::vector<Placeholder> out;
    std::unordered_map<std::string, std::size_t> index;  // name -> place in `out`
    for (RawMatch& m : raw) {
        // Text also stands for "declares nothing": a type word can only ever select another.
        const PlaceholderType declared =
            m.type_word ? type_of_word(*m.type_word).value_or(PlaceholderType::Text)
                        : PlaceholderType::Text;
        auto [at, fresh] = index.try_emplace(m.name, out.size());
        if (fresh) {
            out.push_back({std::move(m.name), {{m.start, m.end, m.format}}, declared});
            continue;
        }
        Placeholder& p = out[at->second];
        p.occurrences.push_back({m.start, m.end, m.format});
        // The first type word that declares something wins; later ones are ignored.
        if (p.placeholder_type == PlaceholderType::Text) p.placeholder_type = declared;
    }
    return out;
}

bool has_placeholders(std::string_view text) {
    bool any = false;
    for (PlaceholderFormat format : {PlaceholderFormat::Handlebars, PlaceholderFormat::Bracket}) {
        for_each_match(text, format, [&](RawMatch&&) {
            any = true;
            return false;
        });
        if (any) break;
    }
    if (!any) return false;
    const std::vector<CodeRange> code = code_ranges(text);
    if (code.empty()) return true;
    bool found = false;
    for (PlaceholderFormat format : {PlaceholderFormat::Handlebars, PlaceholderFormat::Bracket}) {
        CodeCursor cursor(code);
        for_each_match(text, format, [&](RawMatch&& m) {
            found = !cursor.overlaps(m.start, m.end);
            return !found;
        });
        if (found) return true;
    }
    return false;
}

}  // namespace tavvel_lib::placeholders::parser
