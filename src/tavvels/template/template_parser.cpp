// The template scanner and parser: text to a program of nodes. Tags are found left to right;
// a backslash before "{{" makes the tag plain text, "{{{{name}}}}" opens a raw block whose
// body is never parsed. Nesting is bounded by kMaxNesting so that recursion stays shallow.

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tavvels/template/template_engine.hpp"
#include "tavvels/template/template_syntax.hpp"

namespace tavvel_lib::tavvels::template_engine::syntax {

namespace {

bool is_space(char c) {
    // Spelled out instead of calling std::isspace, which depends on the locale and is undefined
    // for the negative values that bytes above 127 take in a signed char.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Characters that cannot stand in a plain name.
bool is_id_char(char c) {
    // This is a list of exclusions, so whatever is not named passes: digits, '-', '$', ':' and
    // each byte of a UTF-8 sequence can stand in a plain name.
    if (is_space(c)) return false;
    static constexpr std::string_view kExcluded = "!\"#%&'()*+,./;<=>@[\\]^`{|}~";
    return kExcluded.find(c) == std::string_view::npos;
}

// What may follow a name.
bool is_id_end(char c) {
    // Narrower than "not a name character": '(' and quotes end the run of name characters but are
    // missing here, so foo(bar) is an error and is not read as two tokens.
    return is_space(c) || c == '=' || c == '~' || c == '}' || c == '/' || c == '.' || c == ')' ||
           c == '|';
}

// What may follow a literal (number, true, false, null, undefined).
bool is_literal_end(char c) { return is_space(c) || c == '~' || c == '}' || c == ')'; }

// Turns byte offsets into line and column. The constructor stores the offset just after each
// newline, so the list is sorted and a lookup is a binary search. Columns count bytes, not
// characters.
class Lines {
  public:
    explicit Lines(std::string_view text) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n') starts_.push_back(i + 1);
        }
    }
    Position at(std::size_t offset) const {
        auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
        const std::size_t line = static_cast<std::size_t>(it - starts_.begin());
        const std::size_t start = line == 0 ? 0 : starts_[line - 1];
        return Position{static_cast<uint32_t>(line + 1), static_cast<uint32_t>(offset - start + 1)};
    }

  private:
    std::vector<std::size_t> starts_;
};

enum class TagType {
    Content,
    Mustache,
    Comment,
    OpenBlock,
    OpenInverse,
    OpenPartialBlock,
    OpenInline,
    Close,
    Else,
    ElseChain,
    Partial,
    Raw,
};

// One flat record for all tag types; `type` decides which of the other fields carry meaning. The
// tree stage moves text, call and block_params out, so a tag can be turned into a node once.
struct Tag {
    TagType type = TagType::Content;
    Position pos;
    // `open` is set by a '~' right after the opening braces, `close` by one right before the
    // closing braces.
    Strip strip;
    std::string text;  // content, or the body of a raw block
    bool escaped = true;
    Call call;  // mustache, block openers, else chains, raw block
    std::vector<std::string> block_params;
    Path close_path;  // Close
};

// Works in two passes. scan() cuts the text into the flat list tags_, then program_until() and
// block() call each other to build the tree, passing one index `i` by reference as their shared
// cursor. tags_ must be complete before the second pass, because block() holds references into it
// that a growing vector would invalidate.
class Parser {
  public:
    // Keeps a view, so the text must outlive the parser. Tags copy the pieces they need into
    // strings of their own.
    explicit Parser(std::string_view text) : text_(text), lines_(text) {}

    Result<Program> run() {
        TRY(scan());
        std::size_t i = 0;
        auto program = TRY(program_until(i, 0));
        // program_until() also stops at a closing or else tag and leaves it unread. At the top
        // level nobody is waiting for one, so any tag left over is a stray: "a{{/if}}" stops at
        // index 1 of 2.
        if (i < tags_.size()) {
            const Tag& t = tags_[i];
            if (t.type == TagType::Close) {
                return fail(
                    at(t.pos, fmt::format("The closing tag {{{{/{}}}}} has no opening block",
                                          t.close_path.original)));
            }
            return fail(at(t.pos, "The else tag stands outside any block"));
        }
        return program;
    }

  private:
    // ---- messages ----
    std::string at(Position p, std::string_view what) const {
        return fmt::format("{} at line {}, column {}.", what, p.line, p.column);
    }
    tl::unexpected<Error> error_at(std::size_t offset, std::string_view what) const {
        return fail(at(lines_.at(offset), what));
    }

    // ---- scanning into tags ----
    Status scan() {
        if (text_.size() > kMaxTemplateBytes) {
            return fail(
                fmt::format("The template is longer than {} KiB.", kMaxTemplateBytes / 1024));
        }
        std::size_t pos = 0;
        const std::size_t n = text_.size();
        while (pos < n) {
            // Checked on each round so that an oversized template stops early instead of filling
            // memory first. A round adds at most two pieces, a text and a tag.
            if (tags_.size() > kMaxTemplatePieces) {
                return fail(fmt::format("The template holds more than {} tags and texts.",
                                        kMaxTemplatePieces));
            }
            const std::size_t open = text_.find("{{", pos);
            if (open == std::string_view::npos) {
                add_content(pos, n - pos);
                break;
            }
            if (open > pos && text_[open - 1] == '\\') {
                // The pair is tested before the single backslash, since the single test is true
                // for both. `open - pos` keeps the look back inside text that has not been
                // consumed yet. In "x\\{{y}}" pos is 0 and open is 3, so the content is the two
                // characters "x\" and {{y}} is scanned as a tag.
                if (open - pos >= 2 && text_[open - 2] == '\\') {
                    // "\\{{": one backslash stays, the tag is a tag.
                    add_content(pos, open - 1 - pos);
                    pos = TRY(scan_tag(open));
                    continue;
                }
                // "\{{": the tag is text, up to the next tag or escaped tag.
                add_content(pos, open - 1 - pos);
                // The search starts behind the escaped braces, otherwise it would find them again.
                // For "\{{a}} b {{c}}" open is 1 and the next tag is at 9, so the content is
                // "{{a}} b " and scanning goes on at {{c}}.
                std::size_t end = open + 2;
                while (end < n) {
                    const std::size_t next = text_.find("{{", end);
                    if (next == std::string_view::npos) {
                        end = n;
                        break;
                    }
                    end = next;
                    // Backs up over one or two backslashes in front of the next tag so that the
                    // main loop sees them and decides whether that tag is escaped. The bound open
                    // + 2 stops the step back from reaching into the braces just handled, so each
                    // round moves forward.
                    if (end > open + 2 && text_[end - 1] == '\\') {
                        --end;
                        if (end > open + 2 && text_[end - 1] == '\\') --end;
                    }
                    break;
                }
                add_content(open, end - open);
                pos = end;
                continue;
            }
            add_content(pos, open - pos);
            pos = TRY(scan_tag(open));
        }
        // The check in the loop runs before a round adds its pieces. With 32768 pieces a last
        // round may still add two, and the loop then ends without looking again.
        if (tags_.size() > kMaxTemplatePieces) {
            return fail(
                fmt::format("The template holds more than {} tags and texts.", kMaxTemplatePieces));
        }
        return ok();
    }

    void add_content(std::size_t from, std::size_t length) {
        // Empty text gives no tag, so two adjacent tags in the template are neighbours in tags_ as
        // well.
        if (length == 0) return;
        Tag t;
        t.type = TagType::Content;
        t.pos = lines_.at(from);
        t.text = std::string(text_.substr(from, length));
        tags_.push_back(std::move(t));
    }

    bool starts(std::size_t pos, std::string_view s) const {
        // compare() throws std::out_of_range when pos lies past the end, so callers must keep pos
        // at or below the size. A rest shorter than `s` simply compares unequal.
        return text_.compare(pos, s.size(), s) == 0;
    }

    // Scans the tag at `open` ("{{"); gives the offset after it.
    Result<std::size_t> scan_tag(std::size_t open) {
        // Must come before the switch, where the third brace alone would select the triple-brace
        // mustache.
        if (starts(open, "{{{{")) return scan_raw_block(open);
        Tag t;
        t.pos = lines_.at(open);
        std::size_t p = open + 2;
        if (p < text_.size() && text_[p] == '~') {
            t.strip.open = true;
            ++p;
        }
        // At the end of the text c is '\0', which takes the default case; the token scan then
        // reports the tag as not closed.
        const char c = p < text_.size() ? text_[p] : '\0';
        // Comments leave before the tokenizer, because their body is free text that would fail as
        // tokens.
        if (c == '!') return scan_comment(open, p + 1, std::move(t));
        std::string_view closer = "}}";
        switch (c) {
            case '{':
                t.type = TagType::Mustache;
                t.escaped = false;
                // The tokenizer looks for exactly this closer, so {{{a}} fails at its first '}'
                // instead of ending early.
                closer = "}}}";
                ++p;
                break;
            case '&':
                t.type = TagType::Mustache;
                t.escaped = false;
                ++p;
                break;
            case '#':
                ++p;
                if (p < text_.size() && text_[p] == '>') {
                    t.type = TagType::OpenPartialBlock;
                    ++p;
                } else if (p < text_.size() && text_[p] == '*') {
                    t.type = TagType::OpenInline;
                    ++p;
                } else {
                    t.type = TagType::OpenBlock;
                }
                break;
            case '/':
                t.type = TagType::Close;
                ++p;
                break;
            case '^': {
                ++p;
                // "^" has two meanings. With nothing but white space before the closer, as in
                // {{^}}, it is an else tag; with a name, as in {{^items}}, it opens an inverted
                // block. Moving p to q leaves the tokenizer an empty tag.
                std::size_t q = p;
                while (q < text_.size() && is_space(text_[q])) ++q;
                if (starts(q, "}}") || starts(q, "~}}")) {
                    t.type = TagType::Else;
                    p = q;
                } else {
                    t.type = TagType::OpenInverse;
                }
                break;
            }
            case '>':
                t.type = TagType::Partial;
                ++p;
                break;
            case '*':
                return error_at(open, "Decorators other than the inline block are not supported");
            default: {
                t.type = TagType::Mustache;
                std::size_t q = p;
                while (q < text_.size() && is_space(text_[q])) ++q;
                // The character after the word is checked so that names such as elsewhere stay
                // mustaches. {{else}} and {{ else ~}} become Else; {{else if x}} becomes ElseChain
                // with p just past the word, so that the tokens start at "if" and build a normal
                // call.
                if (starts(q, "else") && (q + 4 >= text_.size() || is_space(text_[q + 4]) ||
                                          text_[q + 4] == '~' || text_[q + 4] == '}')) {
                    std::size_t r = q + 4;
                    while (r < text_.size() && is_space(text_[r])) ++r;
                    if (starts(r, "}}") || starts(r, "~}}")) {
                        t.type = TagType::Else;
                        p = r;
                    } else {
                        t.type = TagType::ElseChain;
                        p = q + 4;
                    }
                }
            }
        }
        Tokens tokens(text_, p, closer);
        // The order matters: scan() fills strip_close and end, which the next lines read, and
        // build_tag() needs the finished items. The tag is pushed last, so one that fails does not
        // enter tags_.
        TRY(tokens.scan(*this));
        t.strip.close = tokens.strip_close;
        const std::size_t after = tokens.end;
        TRY(build_tag(t, tokens, open));
        tags_.push_back(std::move(t));
        return after;
    }

    Result<std::size_t> scan_comment(std::size_t open, std::size_t p, Tag t) {
        t.type = TagType::Comment;
        std::size_t end;
        std::size_t body_end;
        if (starts(p, "--")) {
            // Long comments may hold "}}" and end at "--}}".
            std::size_t q = p + 2;
            while (true) {
                const std::size_t dash = text_.find("--", q);
                if (dash == std::string_view::npos)
                    return error_at(open, "The comment is not closed");
                if (starts(dash + 2, "}}")) {
                    body_end = dash;
                    end = dash + 4;
                    break;
                }
                if (starts(dash + 2, "~}}")) {
                    body_end = dash;
                    end = dash + 5;
                    t.strip.close = true;
                    break;
                }
                // Advances by one, not two, so that an odd run of dashes can still close the
                // comment. In "a ---}}" the first pair is followed by '-', and the pair starting
                // one character later is followed by "}}". The first dash then belongs to the
                // body.
                q = dash + 1;
            }
        } else {
            // A short comment ends at the first "}}", wherever it stands; a comment that has to
            // contain braces needs the dashed form.
            const std::size_t close = text_.find("}}", p);
            if (close == std::string_view::npos) return error_at(open, "The comment is not closed");
            end = close + 2;
            body_end = close;
            if (close > p && text_[close - 1] == '~') t.strip.close = true;
        }
        t.text = std::string(text_.substr(p, body_end - p));
        tags_.push_back(std::move(t));
        return end;
    }

    Result<std::size_t> scan_raw_block(std::size_t open) {
        Tag t;
        t.type = TagType::Raw;
        t.pos = lines_.at(open);
        Tokens tokens(text_, open + 4, "}}}}");
        TRY(tokens.scan(*this));
        if (tokens.strip_close) return error_at(open, "A raw block cannot trim white space");
        TRY(build_call(t.call, tokens, 0, tokens.items.size(), open, /*allow_hash=*/true));
        // The name has to be a simple path because the closing tag is matched against it as one
        // run of name characters.
        if (t.call.head.kind != Expr::Kind::Path || !t.call.head.path.simple()) {
            return error_at(open, "A raw block needs a helper name");
        }
        // A reference into `t`, so it may be used only until `t` is moved into tags_.
        const std::string& name = t.call.head.path.original;
        // The body runs to the matching "{{{{/name}}}}"; inner raw openers nest.
        std::size_t p = tokens.end;
        const std::size_t body = p;
        // Counts open raw blocks. For {{{{raw}}}}a{{{{b}}}}c{{{{/b}}}}d{{{{/raw}}}} the depth goes
        // 1, 2, 1, 0, and the body is a{{{{b}}}}c{{{{/b}}}}d, inner tags included.
        int depth = 1;
        while (true) {
            const std::size_t next = text_.find("{{{{", p);
            if (next == std::string_view::npos) {
                return error_at(open, fmt::format("The raw block {} is not closed", name));
            }
            if (starts(next + 4, "/")) {
                // Something that starts like a closer but is not a name followed by four braces
                // counts neither as closer nor as opener; it stays in the body. Names are compared
                // only when the depth reaches 0, so inner pairs are matched by number alone.
                std::size_t q = next + 5;
                while (q < text_.size() && is_id_char(text_[q])) ++q;
                if (starts(q, "}}}}")) {
                    if (--depth == 0) {
                        const std::string_view closing = text_.substr(next + 5, q - next - 5);
                        if (closing != name) {
                            return error_at(next, fmt::format("The raw block {} is closed as {}",
                                                              name, closing));
                        }
                        t.text = std::string(text_.substr(body, next - body));
                        tags_.push_back(std::move(t));
                        return q + 4;
                    }
                }
            } else {
                // Any "{{{{" without a slash counts as an opener, whether or not a valid tag
                // follows, so each one in the body needs a closer of its own.
                ++depth;
            }
            p = next + 4;
        }
    }

    // ---- tokens inside a tag ----
    struct Token {
        enum class Kind {
            Id,
            Sep,
            String,
            Number,
            Boolean,
            Null,
            Undefined,
            Data,
            OpenSexpr,
            CloseSexpr,
            Equals,
            OpenParams,
            Pipe
        };
        Kind kind;
        std::string text;
        // Tells [this] from this: read_path() treats a bracketed word as a plain key even when it
        // spells "this", "." or "..".
        bool literal_segment = false;  // [name]
        std::size_t offset;
    };

    // The tokens of one tag, for a single scan(): it starts at `start` behind the tag's sigil and
    // fills items, strip_close and end. `end` is the offset after the closer and means nothing
    // until scan() succeeds.
    struct Tokens {
        Tokens(std::string_view text, std::size_t start, std::string_view closer)
            : text(text), start(start), closer(closer) {}
        std::string_view text;
        std::size_t start;
        std::string_view closer;
        std::vector<Token> items;
        bool strip_close = false;
        std::size_t end = 0;

        bool at(std::size_t p, std::string_view s) const {
            return text.compare(p, s.size(), s) == 0;
        }

        Status scan(const Parser& parser) {
            std::size_t p = start;
            const std::size_t n = text.size();
            while (true) {
                while (p < n && is_space(text[p])) ++p;
                if (p >= n) return parser.error_at(start, "The tag is not closed");
                // A '~' is accepted only directly before the closer. Anywhere else it falls
                // through the branches below, matches none and is reported as unexpected.
                if (text[p] == '~' && at(p + 1, closer)) {
                    strip_close = true;
                    end = p + 1 + closer.size();
                    return ok();
                }
                if (at(p, closer)) {
                    end = p + closer.size();
                    return ok();
                }
                const char c = text[p];
                // Stores p as the token's offset before moving it on. Strings and bracketed names
                // bypass this helper because their value can be shorter than their source text.
                auto push = [&](Token::Kind k, std::string t, std::size_t length) {
                    items.push_back(Token{k, std::move(t), false, p});
                    p += length;
                };
                if (c == '(') {
                    push(Token::Kind::OpenSexpr, "(", 1);
                } else if (c == ')') {
                    push(Token::Kind::CloseSexpr, ")", 1);
                } else if (c == '=') {
                    push(Token::Kind::Equals, "=", 1);
                } else if (c == '|') {
                    push(Token::Kind::Pipe, "|", 1);
                } else if (c == '@') {
                    push(Token::Kind::Data, "@", 1);
                } else if (c == '"' || c == '\'') {
                    std::string value;
                    std::size_t q = p + 1;
                    while (q < n && text[q] != c) {
                        // A backslash escapes only the quote that opened the string: 'it\'s' gives
                        // it's. Any other backslash is kept, so "a\n" holds a backslash and an n,
                        // not a newline.
                        if (text[q] == '\\' && q + 1 < n && text[q + 1] == c) ++q;
                        value += text[q];
                        ++q;
                    }
                    if (q >= n) return parser.error_at(p, "The string is not closed");
                    items.push_back(Token{Token::Kind::String, std::move(value), false, p});
                    p = q + 1;
                } else if (c == '[') {
                    std::string value;
                    std::size_t q = p + 1;
                    while (q < n && text[q] != ']') {
                        // Inside brackets the escapes are \] and \\, so [a\]b] gives the name a]b.
                        // Everything else up to the bracket is taken as it is, white space and
                        // dots included.
                        if (text[q] == '\\' && q + 1 < n &&
                            (text[q + 1] == ']' || text[q + 1] == '\\')) {
                            ++q;
                        }
                        value += text[q];
                        ++q;
                    }
                    if (q >= n) return parser.error_at(p, "The bracketed name is not closed");
                    items.push_back(Token{Token::Kind::Id, std::move(value), true, p});
                    p = q + 1;
                } else if (at(p, "..")) {
                    // Tested before the single dot, otherwise ".." would come out as two tokens.
                    push(Token::Kind::Id, "..", 2);
                } else if (c == '.' && (p + 1 >= n || is_id_end(text[p + 1]))) {
                    // A dot is a name of its own when nothing that could be a name follows it
                    // directly: in ./a the dot is an Id and the slash a separator, while in a.b
                    // the dot is the separator.
                    push(Token::Kind::Id, ".", 1);
                } else if (c == '.' || c == '/') {
                    push(Token::Kind::Sep, std::string(1, c), 1);
                } else if (auto lit = literal_at(p)) {
                    // Literals are tried before names, and only count when a literal may end
                    // there. So true.x and true=1 still use true as a name. In a.0.b the 0 is a
                    // name, but in a.0 it is a Number, which read_path() does not accept; that
                    // index is written a.[0].
                    push(lit->first, lit->second, lit->second.size());
                } else if (at(p, "as") && p + 2 < n && is_space(text[p + 2]) &&
                           pipe_follows(p + 2)) {
                    // "as" is a keyword only with white space and a pipe behind it; otherwise the
                    // next branch reads it as a name. The loop below needs no bound, since
                    // pipe_follows() has already seen the '|' ahead.
                    std::size_t q = p + 2;
                    while (is_space(text[q])) ++q;
                    items.push_back(Token{Token::Kind::OpenParams, "as |", false, p});
                    p = q + 1;
                } else if (is_id_char(c)) {
                    std::size_t q = p;
                    while (q < n && is_id_char(text[q])) ++q;
                    // Stopping at a character that is not allowed after a name is an error here,
                    // at that character. Running into the end of the text is left to the top of
                    // the loop, which reports the open tag.
                    if (q < n && !is_id_end(text[q])) {
                        return parser.error_at(q,
                                               fmt::format("Unexpected character '{}'", text[q]));
                    }
                    push(Token::Kind::Id, std::string(text.substr(p, q - p)), q - p);
                } else {
                    return parser.error_at(p, fmt::format("Unexpected character '{}'", c));
                }
            }
        }

        bool pipe_follows(std::size_t p) const {
            while (p < text.size() && is_space(text[p])) ++p;
            return p < text.size() && text[p] == '|';
        }

        std::optional<std::pair<Token::Kind, std::string>> literal_at(std::size_t p) const {
            auto ends = [&](std::size_t q) { return q >= text.size() || is_literal_end(text[q]); };
            for (auto [word, kind] :
                 {std::pair{"true", Token::Kind::Boolean}, std::pair{"false", Token::Kind::Boolean},
                  std::pair{"null", Token::Kind::Null},
                  std::pair{"undefined", Token::Kind::Undefined}}) {
                const std::size_t len = std::strlen(word);
                if (at(p, word) && ends(p + len)) return std::pair{kind, std::string(word)};
            }
            std::size_t q = p;
            if (q < text.size() && text[q] == '-') ++q;
            const std::size_t digits = q;
            while (q < text.size() && text[q] >= '0' && text[q] <= '9') ++q;
            // Without a digit it is no number, so a name such as -x is left to the name branch.
            if (q == digits) return std::nullopt;
            // The dot belongs to the number only when a digit follows: 1.5 is one token, whereas
            // in 1.a the number stops at 1, fails the end test and is read as a path.
            if (q + 1 < text.size() && text[q] == '.' && text[q + 1] >= '0' && text[q + 1] <= '9') {
                ++q;
                while (q < text.size() && text[q] >= '0' && text[q] <= '9') ++q;
            }
            if (!ends(q)) return std::nullopt;
            return std::pair{Token::Kind::Number, std::string(text.substr(p, q - p))};
        }
    };

    // ---- expressions ----
    Result<Path> read_path(const Tokens& tokens, std::size_t& i, std::size_t end) const {
        // Reads one path from items[i] and leaves `i` at the first token that is not part of it.
        // `end` is exclusive, so inside a subexpression the path cannot run over the closing
        // parenthesis.
        Path path;
        if (i < end && tokens.items[i].kind == Token::Kind::Data) {
            path.data = true;
            path.original = "@";
            ++i;
        }
        bool first = true;
        std::vector<std::string> dig;
        while (true) {
            if (i >= end || tokens.items[i].kind != Token::Kind::Id) {
                return error_at(i < end ? tokens.items[i].offset : tokens.end,
                                "A name is expected");
            }
            const Token& part = tokens.items[i++];
            // `original` rebuilds the path as written, with its own separators and brackets,
            // because block() compares opener and closer by this text. `i` is already past the
            // name, so the separator is at i - 2.
            if (!first) path.original += tokens.items[i - 2].text;
            path.original += part.literal_segment ? "[" + part.text + "]" : part.text;
            // These words are steps, not keys, and may stand only before the first key: ../../a
            // gives depth 2 and parts {a}, this.a gives parts {a}, and a/../b is an error.
            if (!part.literal_segment &&
                (part.text == ".." || part.text == "." || part.text == "this")) {
                if (!dig.empty()) {
                    return error_at(part.offset, fmt::format("Invalid path: {}", path.original));
                }
                if (part.text == "..") ++path.depth;
            } else {
                dig.push_back(part.text);
            }
            first = false;
            // A separator is consumed only together with a name behind it. A trailing one stays in
            // place, and the caller then rejects it as an unexpected token.
            if (i + 1 < end && tokens.items[i].kind == Token::Kind::Sep &&
                tokens.items[i + 1].kind == Token::Kind::Id) {
                ++i;
                continue;
            }
            break;
        }
        path.parts = std::move(dig);
        // Decided on the written form, so ./a, ../a and this.a are scoped, while [this] is not
        // because its text starts with a bracket.
        path.scoped = !path.data &&
                      (path.original.starts_with(".") || path.original == "this" ||
                       path.original.starts_with("this.") || path.original.starts_with("this/"));
        return path;
    }

    Result<Expr> read_expr(const Tokens& tokens, std::size_t& i, std::size_t end,
                           int nesting) const {
        if (i >= end) return error_at(tokens.end, "An expression is expected");
        const Token& t = tokens.items[i];
        Expr e;
        e.pos = lines_.at(t.offset);
        switch (t.kind) {
            case Token::Kind::String:
                e.literal = t.text;
                ++i;
                return e;
            case Token::Kind::Number: {
                ++i;
                if (t.text.find('.') == std::string::npos) {
                    // strtoll() sets errno only on failure, so an old value has to be cleared
                    // first. An integer that does not fit in 64 bits, such as 9223372036854775808,
                    // sets ERANGE and is read as a double below.
                    errno = 0;
                    char* stop = nullptr;
                    const long long v = std::strtoll(t.text.c_str(), &stop, 10);
                    if (errno == 0) {
                        e.literal = static_cast<int64_t>(v);
                        return e;
                    }
                }
                e.literal = std::strtod(t.text.c_str(), nullptr);
                return e;
            }
            case Token::Kind::Boolean:
                e.literal = t.text == "true";
                ++i;
                return e;
            case Token::Kind::Null:
            case Token::Kind::Undefined:
                // undefined has no value of its own; both words become JSON null.
                e.literal = nullptr;
                ++i;
                return e;
            case Token::Kind::OpenSexpr: {
                // The outermost subexpression is read at nesting 0 and its content at 1, so 100
                // levels are accepted and the 101st is refused before the recursion goes deeper.
                if (nesting >= kMaxNesting) {
                    return error_at(t.offset, "Subexpressions nest too deeply");
                }
                // Finds the matching parenthesis first, so that the inner call gets a closed range
                // of tokens. For (a (b) c) the level goes 1, 2, 1, 0 and `close` is the last
                // token; the call is built from what lies between, and `i` moves past it.
                std::size_t close = i + 1;
                int level = 1;
                while (close < end) {
                    if (tokens.items[close].kind == Token::Kind::OpenSexpr) ++level;
                    if (tokens.items[close].kind == Token::Kind::CloseSexpr && --level == 0) break;
                    ++close;
                }
                if (close >= end) return error_at(t.offset, "The subexpression is not closed");
                auto call = std::make_shared<Call>();
                TRY(build_call(*call, tokens, i + 1, close, t.offset, true, nesting + 1));
                e.kind = Expr::Kind::Sub;
                e.sub = std::move(call);
                i = close + 1;
                return e;
            }
            case Token::Kind::Id:
            case Token::Kind::Data:
                e.kind = Expr::Kind::Path;
                e.path = TRY(read_path(tokens, i, end));
                return e;
            default:
                return error_at(t.offset, fmt::format("Unexpected '{}'", t.text));
        }
    }

    // Reads items [i, end) as a head, then positional arguments, then named ones. The head may be
    // any expression, not just a name; callers that need a name check it themselves. An empty
    // range, as in {{}} or (), is an error at `where`.
    Status build_call(Call& call, const Tokens& tokens, std::size_t i, std::size_t end,
                      std::size_t where, bool allow_hash, int nesting = 0) const {
        call.pos = lines_.at(where);
        if (i >= end) return error_at(where, "A name is expected");
        call.head = TRY(read_expr(tokens, i, end, nesting));
        while (i < end) {
            // One token of lookahead tells a named argument from a path. In "f x k=1" the x is
            // followed by k and becomes a parameter; k is followed by '=' and becomes a key whose
            // value starts two tokens on. Repeated keys are all kept, in order.
            const bool is_hash = i + 1 < end && tokens.items[i].kind == Token::Kind::Id &&
                                 tokens.items[i + 1].kind == Token::Kind::Equals;
            if (is_hash) {
                if (!allow_hash)
                    return error_at(tokens.items[i].offset, "Unexpected named argument");
                std::string key = tokens.items[i].text;
                i += 2;
                call.hash.emplace_back(std::move(key), TRY(read_expr(tokens, i, end, nesting)));
                continue;
            }
            if (!call.hash.empty()) {
                return error_at(tokens.items[i].offset,
                                "Positional arguments must come before named ones");
            }
            call.params.push_back(TRY(read_expr(tokens, i, end, nesting)));
        }
        return ok();
    }

    // Splits off `as |a b|` at the end of a block opener.
    Result<std::size_t> block_params(const Tokens& tokens, Tag& t) const {
        // Gives the number of items before "as", so that build_call() does not see the parameter
        // list. "each xs as |x i|" is six tokens with "as" at index 2: x and i are stored and 2 is
        // returned.
        const auto& items = tokens.items;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].kind != Token::Kind::OpenParams) continue;
            std::size_t j = i + 1;
            while (j < items.size() && items[j].kind == Token::Kind::Id &&
                   !items[j].literal_segment) {
                t.block_params.push_back(items[j].text);
                ++j;
            }
            // The pipe must be the last token. The size test comes first, so items[j] is not read
            // when j has run to the end.
            if (j + 1 != items.size() || items[j].kind != Token::Kind::Pipe ||
                t.block_params.empty()) {
                return error_at(items[i].offset, "Block parameters are written as |name|");
            }
            return i;
        }
        return items.size();
    }

    Status build_tag(Tag& t, const Tokens& tokens, std::size_t open) const {
        const std::size_t n = tokens.items.size();
        switch (t.type) {
            case TagType::Close: {
                std::size_t i = 0;
                t.close_path = TRY(read_path(tokens, i, n));
                // read_path() stops at the first token it cannot use, so anything left over means
                // more than one name, as in {{/if x}}.
                if (i != n) return error_at(tokens.items[i].offset, "A closing tag holds one name");
                return ok();
            }
            case TagType::Else:
                if (n != 0) return error_at(open, "The else tag takes no arguments");
                return ok();
            case TagType::Partial:
            case TagType::OpenPartialBlock:
                // The name is the head; the one parameter, when given, is the context.
                TRY(build_call(t.call, tokens, 0, n, open, true));
                if (t.call.params.size() > 1) {
                    return error_at(open, "A partial takes at most one context argument");
                }
                return ok();
            case TagType::OpenBlock:
            case TagType::OpenInverse:
            case TagType::ElseChain: {
                const std::size_t end = TRY(block_params(tokens, t));
                return build_call(t.call, tokens, 0, end, open, true);
            }
            case TagType::OpenInline:
            case TagType::Mustache:
                // For an inline block only the call is built here; block() checks that it is named
                // inline and has its string argument.
                return build_call(t.call, tokens, 0, n, open, true);
            default:
                return ok();
        }
    }

    // ---- tree ----
    Result<Program> program_until(std::size_t& i, int depth) {
        // Collects sibling nodes until a closing or else tag, or the end of tags_. It does not
        // consume that tag and does not treat the end as an error: callers must compare `i` with
        // tags_.size() before they look at tags_[i].
        Program program;
        while (i < tags_.size()) {
            Tag& t = tags_[i];
            switch (t.type) {
                case TagType::Close:
                case TagType::Else:
                case TagType::ElseChain:
                    return program;
                case TagType::Content: {
                    Node node;
                    node.kind = Node::Kind::Content;
                    node.pos = t.pos;
                    // Copied before the next line moves the text away.
                    node.original = t.text;
                    node.value = std::move(t.text);
                    program.push_back(std::move(node));
                    ++i;
                    break;
                }
                case TagType::Comment: {
                    Node node;
                    node.kind = Node::Kind::Comment;
                    node.pos = t.pos;
                    node.open_strip = t.strip;
                    program.push_back(std::move(node));
                    ++i;
                    break;
                }
                case TagType::Mustache: {
                    Node node;
                    node.kind = Node::Kind::Mustache;
                    node.pos = t.pos;
                    node.open_strip = t.strip;
                    node.escaped = t.escaped;
                    node.call = std::move(t.call);
                    program.push_back(std::move(node));
                    ++i;
                    break;
                }
                case TagType::Partial: {
                    Node node;
                    node.kind = Node::Kind::Partial;
                    node.pos = t.pos;
                    node.open_strip = t.strip;
                    node.call = std::move(t.call);
                    program.push_back(std::move(node));
                    ++i;
                    break;
                }
                case TagType::Raw: {
                    Node node;
                    node.kind = Node::Kind::Block;
                    node.raw = true;
                    node.pos = t.pos;
                    node.call = std::move(t.call);
                    node.program = std::make_unique<Program>();
                    // The raw body becomes a single content node and is not scanned for tags. An
                    // empty body leaves the program empty, but the pointer is set in both cases.
                    if (!t.text.empty()) {
                        Node body;
                        body.kind = Node::Kind::Content;
                        body.pos = t.pos;
                        body.original = t.text;
                        body.value = std::move(t.text);
                        node.program->push_back(std::move(body));
                    }
                    program.push_back(std::move(node));
                    ++i;
                    break;
                }
                case TagType::OpenBlock:
                case TagType::OpenInverse:
                case TagType::OpenPartialBlock:
                case TagType::OpenInline:
                    // Each block adds one to the depth, and run() starts at 0, so the outermost
                    // block has depth 1 and the 101st nested one is refused.
                    program.push_back(TRY(block(i, depth + 1)));
                    break;
            }
        }
        return program;
    }

    static std::string opener_name(const Tag& t) {
        // The text a closing tag must repeat. A string head gives its content without quotes, so
        // {{#> "card"}} is closed by {{/card}}.
        const Expr& e = t.call.head;
        if (e.kind == Expr::Kind::Path) return e.path.original;
        if (e.literal.is_string()) return e.literal.get<std::string>();
        return e.literal.dump();
    }

    // The block opened by tags_[i]; leaves `i` after its closing tag.
    Result<Node> block(std::size_t& i, int depth) {
        Tag& open = tags_[i];
        if (depth > kMaxNesting) return fail(at(open.pos, "Blocks nest too deeply"));
        Node node;
        node.pos = open.pos;
        node.open_strip = open.strip;
        node.inverted = open.type == TagType::OpenInverse;
        node.block_params = std::move(open.block_params);
        // Must be taken before open.call is moved into the node below.
        const std::string name = opener_name(open);
        if (open.type == TagType::OpenPartialBlock) {
            node.kind = Node::Kind::PartialBlock;
            node.call = std::move(open.call);
        } else {
            node.kind = open.type == TagType::OpenInline ? Node::Kind::Inline : Node::Kind::Block;
            node.call = std::move(open.call);
        }
        if (node.kind == Node::Kind::Inline) {
            const Expr& head = node.call.head;
            // The argument has to be a string literal, as in {{#*inline "row"}}; a path would
            // leave the name unknown until rendering. The block is closed by its head,
            // {{/inline}}, not by "row".
            if (head.kind != Expr::Kind::Path || head.path.original != "inline" ||
                node.call.params.size() != 1 || !node.call.params[0].literal.is_string()) {
                return fail(
                    at(open.pos, "Only {{#*inline \"name\"}} decorator blocks are supported"));
            }
        }
        const Position open_pos = open.pos;
        ++i;
        // The children get the same depth; program_until() adds the one for blocks inside them.
        node.program = std::make_unique<Program>(TRY(program_until(i, depth)));
        if (i >= tags_.size()) {
            return fail(at(open_pos, fmt::format("The block {} is not closed", name)));
        }
        Tag& next = tags_[i];
        if (next.type == TagType::Else || next.type == TagType::ElseChain) {
            if (node.kind != Node::Kind::Block) {
                return fail(at(next.pos, "The else tag stands in a block that has no else part"));
            }
            node.inverse_strip = next.strip;
            if (next.type == TagType::Else) {
                ++i;
                node.inverse = std::make_unique<Program>(TRY(program_until(i, depth)));
                if (i >= tags_.size()) {
                    return fail(at(open_pos, fmt::format("The block {} is not closed", name)));
                }
                // program_until() stops at any else tag too, so a second {{else}} or an {{else
                // if}} after the final else ends up here.
                if (tags_[i].type != TagType::Close) {
                    return fail(at(tags_[i].pos, "A block has at most one final else part"));
                }
            } else {
                // {{else name args}}: a block of its own in the inverse, closed by our closer.
                Node chained = TRY(chained_block(i, depth + 1));
                // {{#if a}}1{{else if b}}2{{else}}3{{/if}} becomes an if a with program 1, whose
                // inverse holds one chained if b with program 2 and inverse 3. The single closer
                // is left for this block to read.
                node.inverse = std::make_unique<Program>();
                node.inverse->push_back(std::move(chained));
            }
        }
        // tags_[i] is the closing tag.
        Tag& close = tags_[i];
        // Every path to this point has established that a closing tag is next, chained_block()
        // included. Only the outer opener's name counts: {{#if a}}...{{else with b}}...{{/if}} is
        // right. The match is textual, so a.b is not closed by a/b.
        if (close.close_path.original != name) {
            return fail(at(close.pos, fmt::format("The block {} is closed by {{{{/{}}}}}", name,
                                                  close.close_path.original)));
        }
        node.close_strip = close.strip;
        // A chained block has no closing tag of its own, so it takes over the strip flags of the
        // shared one.
        if (node.inverse && !node.inverse->empty() && node.inverse->back().chained) {
            set_chain_close(node.inverse->back(), close.strip);
        }
        ++i;
        // Has to stay after the chain step above, which expects the chain in `inverse`. For
        // {{^a}}x{{else}}y{{/a}} the program becomes y and the inverse x. Without an else part
        // there is nothing to swap in, so `program` is null and code that walks the tree must
        // allow for that.
        if (node.inverted) std::swap(node.program, node.inverse);
        return node;
    }

    static void set_chain_close(Node& chained, Strip strip) {
        chained.close_strip = strip;
        // Follows the chain link by link, since each further {{else name}} sits last in the
        // inverse of the one before. The depth limit in chained_block() bounds this recursion as
        // well.
        if (chained.inverse && !chained.inverse->empty() && chained.inverse->back().chained) {
            set_chain_close(chained.inverse->back(), strip);
        }
    }

    // From an {{else name}} tag up to (not past) the closing tag of the outer block.
    Result<Node> chained_block(std::size_t& i, int depth) {
        Tag& open = tags_[i];
        // Each link of an else chain counts as one more level although it looks flat in the
        // template. Below an outermost block at depth 1 the first link has depth 2, so 99 links
        // fit.
        if (depth > kMaxNesting) return fail(at(open.pos, "Blocks nest too deeply"));
        Node node;
        node.kind = Node::Kind::Block;
        node.chained = true;
        node.pos = open.pos;
        node.open_strip = open.strip;
        node.block_params = std::move(open.block_params);
        node.call = std::move(open.call);
        const Position open_pos = open.pos;
        ++i;
        node.program = std::make_unique<Program>(TRY(program_until(i, depth)));
        if (i >= tags_.size()) return fail(at(open_pos, "The else block is not closed"));
        Tag& next = tags_[i];
        // If `next` is a closing tag, neither branch runs: the inverse stays null and the tag is
        // left for block(), which checks its name.
        if (next.type == TagType::Else) {
            node.inverse_strip = next.strip;
            ++i;
            node.inverse = std::make_unique<Program>(TRY(program_until(i, depth)));
            if (i >= tags_.size()) return fail(at(open_pos, "The else block is not closed"));
            if (tags_[i].type != TagType::Close) {
                return fail(at(tags_[i].pos, "A block has at most one final else part"));
            }
        } else if (next.type == TagType::ElseChain) {
            node.inverse_strip = next.strip;
            // The recursion also returns with `i` on the closing tag, so the condition holds for
            // the whole chain.
            Node inner = TRY(chained_block(i, depth + 1));
            node.inverse = std::make_unique<Program>();
            node.inverse->push_back(std::move(inner));
        }
        return node;
    }

    std::string_view text_;
    Lines lines_;
    std::vector<Tag> tags_;
};

}  // namespace

Result<Program> parse(std::string_view text) {
    Parser parser(text);
    auto program = TRY(parser.run());
    // Needs the finished tree, as it works on the nodes in place. A parse error returns before
    // this line, so it does not run on a partial program.
    apply_whitespace_control(program);
    return program;
}

}  // namespace tavvel_lib::tavvels::template_engine::syntax
