/*
 * Scans raw template text for tags and takes from them the quoted step ids of chain calls and the
 * names read from the variables object. Both scans draw their tags from the same iterator, trim
 * each one and skip the kinds that do not concern them; then one splits the tag into tokens and
 * the other searches it for a prefix. Tags, tokens and names are views into the caller's text
 * until they are copied into the result, so that text must stay alive during a scan.
 */
#include "tavvels/tag_scanner.hpp"

#include <cstdint>
#include <unordered_set>

#include "text/trim.hpp"
#include "util/text.hpp"

namespace tavvel_lib::tavvels::chain {

namespace {

using text::trim_space;
using text::trim_start_space;

constexpr std::string_view kVariablesPrefix = "variables.";

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
// A dot is not a name byte, so `variables.user.name` gives the name "user".
bool is_name_byte(char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }
// A "variables." right after one of these is part of a longer path (`my_variables.x`,
// `a.variables.x`), not the variables object itself.
bool continues_a_path(char c) { return is_ascii_alnum(c) || c == '_' || c == '.'; }

// Blanks separate tokens outside quotes; a double quote opens a token that runs to the next
// one and keeps both. An invalid UTF-8 byte is an ordinary character.
std::vector<std::string_view> split_tokens(std::string_view text) {
    std::vector<std::string_view> tokens;
    constexpr std::size_t kNone = std::string_view::npos;
    // The first byte of the token being read, or kNone between tokens.
    std::size_t start = kNone;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const std::size_t n = util::decode_utf8_lossy_at(text, i, cp);
        if (quoted) {
            if (text[i] == '"') {
                tokens.push_back(text.substr(start, i + 1 - start));
                start = kNone;
                quoted = false;
            }
        } else if (text[i] == '"') {
            // A quote ends a bare token even with no blank before it: `chain"a"` splits into
            // `chain` and `"a"`.
            if (start != kNone) tokens.push_back(text.substr(start, i - start));
            start = i;
            quoted = true;
        } else if (util::is_unicode_space(cp)) {
            if (start != kNone) tokens.push_back(text.substr(start, i - start));
            start = kNone;
        } else if (start == kNone) {
            start = i;
        }
        i += n;
    }
    // A quote that is never closed makes the rest of the text one token, blanks included.
    // parse_chain_calls then passes over it, as it has no closing quote.
    if (start != kNone) tokens.push_back(text.substr(start));
    return tokens;
}

}  // namespace

std::optional<std::string_view> MustacheIter::next() {
    const std::size_t open = rest_.find("{{");
    if (open == std::string_view::npos) {
        rest_ = {};
        return std::nullopt;
    }
    // The brace count fixes both the start of the inner text and the closer to look for. In
    // "{{{x}}} y" begin is 3 and close is 4, which gives "x" and leaves " y" for the next call.
    const bool triple = open + 2 < rest_.size() && rest_[open + 2] == '{';
    const std::string_view closer = triple ? "}}}" : "}}";
    const std::size_t begin = open + (triple ? 3 : 2);
    const std::size_t close = rest_.find(closer, begin);
    if (close == std::string_view::npos) {
        // Emptying the rest makes every later call return nullopt as well.
        rest_ = {};
        return std::nullopt;
    }
    const std::string_view inner = rest_.substr(begin, close - begin);
    rest_.remove_prefix(close + closer.size());
    return inner;
}

std::vector<ChainSpec> parse_chain_calls(std::string_view template_text) {
    std::vector<ChainSpec> specs;
    MustacheIter tags(template_text);
    while (auto tag = tags.next()) {
        const std::string_view text = trim_space(*tag);
        // Comments, block openers and closers, and partials cannot be chain calls.
        if (text.empty() || text[0] == '!' || text[0] == '#' || text[0] == '/' || text[0] == '>')
            continue;
        const auto tokens = split_tokens(text);
        if (tokens.empty() || tokens[0] != "chain") continue;
        ChainSpec spec;
        for (std::size_t i = 1; i < tokens.size(); ++i) {
            const std::string_view t = tokens[i];
            // Bare tokens are passed over, so `chain "a" x "b c"` gives the ids "a" and "b c". The
            // size check keeps a lone quote from counting as both the opening and the closing one.
            if (t.size() >= 2 && t.front() == '"' && t.back() == '"')
                spec.ids.emplace_back(t.substr(1, t.size() - 2));
        }
        if (!spec.ids.empty()) specs.push_back(std::move(spec));
    }
    return specs;
}

std::vector<std::string> extract_referenced_variables(std::string_view template_text) {
    std::vector<std::string> names;
    std::unordered_set<std::string_view> seen;
    MustacheIter tags(template_text);
    while (auto tag = tags.next()) {
        std::string_view text = trim_space(*tag);
        if (!text.empty() && (text[0] == '!' || text[0] == '>')) continue;
        while (!text.empty() && text[0] == '#') text.remove_prefix(1);
        while (!text.empty() && text[0] == '/') text.remove_prefix(1);
        text = trim_start_space(text);

        // Once no "]" follows one bracketed name, none follows any later one either; keeping
        // that in mind keeps a tag full of unclosed brackets linear.
        bool no_closing_bracket = false;
        // The search goes on after each hit, so one tag can give several names: `eq variables.a
        // variables.b` gives "a" and "b".
        for (std::size_t at = text.find(kVariablesPrefix); at != std::string_view::npos;
             at = text.find(kVariablesPrefix, at + kVariablesPrefix.size())) {
            // Position 0 has no byte before it, so the test on `at` must come first.
            if (at > 0 && continues_a_path(text[at - 1])) continue;
            const std::size_t after = at + kVariablesPrefix.size();
            std::string_view name;
            if (after < text.size() && text[after] == '[') {
                if (no_closing_bracket) continue;
                const std::size_t close = text.find(']', after + 1);
                if (close == std::string_view::npos) {
                    no_closing_bracket = true;
                    continue;
                }
                // Everything between the brackets is the name, blanks included: in
                // `variables.[first name]` after is 10 and close is 21, which gives the ten bytes
                // "first name".
                name = text.substr(after + 1, close - after - 1);
            } else {
                // If no name byte follows the prefix, the name stays empty and is not recorded.
                std::size_t end = after;
                while (end < text.size() && is_name_byte(text[end])) ++end;
                name = text.substr(after, end - after);
            }
            // The views point into the caller's text, which outlives this call.
            if (!name.empty() && seen.insert(name).second) names.emplace_back(name);
        }
    }
    return names;
}

}  // namespace tavvel_lib::tavvels::chain
