/*
 * Keeps a small record of one document (its type, language, tone, focus and a bounded list of
 * rules) and moves it between YAML, text answers, JSON and chat messages. from_yaml and to_yaml
 * are the two ends of storage, and keys they don't know travel through `extra` unchanged. Values
 * from a tag or from JSON pass through label_value and language_code before they reach the block,
 * while the chat and file heuristics set fixed codes of their own. No state is shared between
 * calls: a block is passed in or built, and then returned or changed in place. Reading YAML does
 * not shorten the rule list; enforce_limits does that as a separate step.
 */
#include "services/documents/memory_block.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "services/prompt_text/prompt_text.hpp"
#include "text/case_fold.hpp"
#include "text/count.hpp"
#include "text/trim.hpp"
#include "util/text.hpp"

namespace tavvel_lib::services::memory_block {

namespace yaml = util::yaml;
using yaml::Node;

namespace {

Error wrong_kind(const Node& node, std::string_view key, std::string_view expected) {
    std::string text =
        fmt::format("tavvel.{}: invalid type: {}, expected {}", key, node.kind_name(), expected);
    // The position is added only when the node's line is above 0, so a node without one gives a
    // message that ends after the expected kind.
    if (node.mark().line > 0) {
        text += fmt::format(" at line {} column {}", node.mark().line, node.mark().column);
    }
    return Error(std::move(text));
}

// Null means the field is absent, not an error. A scalar that is not a string is taken by its
// text, so a number or a boolean in the front matter still reads; a sequence or mapping fails.
Result<std::optional<std::string>> optional_text(const Node& node, std::string_view key) {
    if (node.is_null()) return std::optional<std::string>{};
    if (!node.is_scalar()) return fail(wrong_kind(node, key, "a string"));
    return std::optional<std::string>{node.is_string() ? node.as_string() : node.scalar_text()};
}

Result<std::vector<std::string>> text_list(const Node& node, std::string_view key) {
    std::vector<std::string> out;
    if (node.is_null()) return out;
    if (!node.is_sequence()) return fail(wrong_kind(node, key, "a sequence"));
    for (const Node& item : node.items()) {
        if (!item.is_scalar()) return fail(wrong_kind(item, key, "a string"));
        // A null item becomes an empty string instead of being dropped, so the list keeps its
        // length and order.
        out.push_back(item.is_null()     ? std::string()
                      : item.is_string() ? item.as_string()
                                         : item.scalar_text());
    }
    return out;
}

// An absent value writes no key at all, while a present but empty string is written. The entry
// goes straight to the end of the map, so the order of calls is the order of keys.
void put_text(Node& map, std::string_view key, const std::optional<std::string>& value) {
    if (value) map.entries().emplace_back(std::string(key), Node::string(*value));
}

}  // namespace

// The list runs from oldest to newest. A rule already in it is ignored and keeps its old place; a
// new one goes last and pushes out the oldest when the limit is passed. One rule at most is
// removed per call, so a list that was already too long stays too long until enforce_limits runs.
void DocumentMemoryBlock::add_constraint(std::string rule) {
    if (std::find(constraints.begin(), constraints.end(), rule) != constraints.end()) return;
    constraints.push_back(std::move(rule));
    if (constraints.size() > kMaxConstraints) constraints.erase(constraints.begin());
}

void DocumentMemoryBlock::enforce_limits() {
    // Cuts from the front, so the newest rules survive: a list three over the limit loses its
    // first three. The check keeps the iterator arithmetic below from reaching before begin().
    if (constraints.size() > kMaxConstraints) {
        constraints.erase(constraints.begin(),
                          constraints.end() - static_cast<std::ptrdiff_t>(kMaxConstraints));
    }
}

// Absent, null and an empty sequence all count as no exceptions. Any other value, even an empty
// mapping, counts as content, so nothing_to_store is false for it and to_yaml writes it back.
bool exceptions_empty(const std::optional<Node>& value) {
    if (!value || value->is_null()) return true;
    return value->is_sequence() && value->items().empty();
}

bool DocumentMemoryBlock::nothing_to_store() const {
    // A field that holds an empty string still counts as stored, because the test is whether the
    // optional is set. Unknown keys in `extra` also keep the block alive, so they are not lost
    // when the known fields are cleared.
    return !document_type && !language && !tone && !focus && constraints.empty() &&
           exceptions_empty(playbook_exceptions) && extra.empty();
}

// A null node gives an empty block, and any other node that is not a mapping fails. One field of
// the wrong kind fails the whole read, so a caller never gets a partly read block.
Result<DocumentMemoryBlock> from_yaml(const Node& node) {
    DocumentMemoryBlock block;
    if (node.is_null()) return block;
    if (!node.is_mapping()) {
        return fail(Error(fmt::format(
            "tavvel: invalid type: {}, expected struct DocumentMemoryBlock", node.kind_name())));
    }
    for (const auto& [key, value] : node.entries()) {
        if (key == "document_type") {
            block.document_type = TRY(optional_text(value, key));
        } else if (key == "language") {
            block.language = TRY(optional_text(value, key));
        } else if (key == "tone") {
            block.tone = TRY(optional_text(value, key));
        } else if (key == "constraints") {
            block.constraints = TRY(text_list(value, key));
        } else if (key == "focus") {
            block.focus = TRY(optional_text(value, key));
        } else if (key == "playbook_exceptions") {
            if (value.is_null()) {
                block.playbook_exceptions.reset();
            } else {
                // The node is kept as it is, without a check of its shape, so to_yaml can write
                // the same value back.
                block.playbook_exceptions = value;
            }
        } else {
            // Keys not known here are carried along so that a read followed by a write does not
            // drop them.
            block.extra.emplace(key, value);
        }
    }
    return block;
}

// Fields come out in a fixed order with the unknown keys last. Entries are appended without a
// check for duplicates; this relies on `extra` holding none of the names above, which from_yaml
// ensures.
Node to_yaml(const DocumentMemoryBlock& block) {
    Node map = Node::mapping();
    put_text(map, "document_type", block.document_type);
    put_text(map, "language", block.language);
    put_text(map, "tone", block.tone);
    if (!block.constraints.empty()) {
        Node rules = Node::sequence();
        for (const auto& rule : block.constraints) rules.push_back(Node::string(rule));
        map.entries().emplace_back("constraints", std::move(rules));
    }
    put_text(map, "focus", block.focus);
    if (!exceptions_empty(block.playbook_exceptions)) {
        map.entries().emplace_back("playbook_exceptions", *block.playbook_exceptions);
    }
    for (const auto& [key, value] : block.extra) map.entries().emplace_back(key, value);
    return map;
}

namespace {

using text::lower_full;
using text::trim_end_space;
using text::trim_space;

// Calls `f` with each code point; an ill-formed byte is U+FFFD.
template <class F>
void each_cp(std::string_view text, F f) {
    // The step is the byte length the decoder reports, and `f` also gets those original bytes, so
    // a caller can compare the character itself as well as its code point.
    for (std::size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const std::size_t len = util::decode_utf8_lossy_at(text, i, cp);
        f(cp, text.substr(i, len));
        i += len;
    }
}

// The first `n` characters of `text`.
bool ascii_letters(std::string_view s) {
    // True for an empty string too, so language_code checks the length first. ascii_alnum behaves
    // the same way.
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

bool ascii_alnum(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

template <class Phrases>
bool contains_any(std::string_view text, const Phrases& phrases) {
    // Matches substrings, not whole words, and compares bytes, so the text must be lowercased
    // before the call, as the phrases are.
    return std::any_of(std::begin(phrases), std::end(phrases), [text](std::string_view p) {
        return text.find(p) != std::string_view::npos;
    });
}

// The largest prefix of at most `max` bytes that ends on a character boundary.
std::string_view cut_bytes(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

// Gives the stored form of a type or tone: " Meeting Notes " becomes "meeting_notes". Only
// alphanumeric characters, "-" and "_" pass, in any script, and anything else refuses the whole
// label instead of being removed.
std::optional<std::string> label_value(std::string_view text) {
    std::string label = lower_full(trim_space(text));
    std::replace(label.begin(), label.end(), ' ', '_');
    if (label.empty()) return std::nullopt;
    std::size_t chars = 0;
    bool valid = true;
    each_cp(label, [&](uint32_t cp, std::string_view) {
        ++chars;
        if (cp != '-' && cp != '_' && !text::is_unicode_alphanumeric(cp)) valid = false;
    });
    // The limit counts code points, not bytes, and is applied after lowercasing, since that can
    // change the length.
    if (!valid || chars > 32) return std::nullopt;
    return label;
}

// Accepts two or three letters, optionally followed by one "-" or "_" and two to four letters or
// digits. "EN" gives "en" and "en_US" gives "en-US": the separator becomes "-" and the second part
// keeps its case. "English" is refused for its length, and "zh-Hant-TW" because its tail "Hant-TW"
// is too long.
std::optional<std::string> language_code(std::string_view text) {
    const std::string_view t = trim_space(text);
    const std::size_t sep = t.find_first_of("-_");
    const std::string_view head = t.substr(0, sep);
    if (head.size() < 2 || head.size() > 3 || !ascii_letters(head)) return std::nullopt;
    if (sep == std::string_view::npos) return ascii_lower(head);
    const std::string_view tail = t.substr(sep + 1);
    if (tail.size() < 2 || tail.size() > 4 || !ascii_alnum(tail)) return std::nullopt;
    return ascii_lower(head) + "-" + std::string(tail);
}

// Returns the block together with the text before the tag, so the caller gets an answer without
// it. The short text that may follow the tag is dropped as well.
std::optional<std::pair<DocumentMemoryBlock, std::string>> parse_memory_bootstrap_tag(
    std::string_view answer) {
    static constexpr std::string_view kOpen = "[MEMORY:";
    const std::string_view text = trim_end_space(answer);
    // The last tag in the text is the one read, and at most 100 bytes may follow its closing
    // bracket. A tag in the middle of a longer answer is therefore left alone as ordinary text.
    const std::size_t open = text.rfind(kOpen);
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t close = text.find(']', open + kOpen.size());
    if (close == std::string_view::npos || text.size() - close - 1 > 100) return std::nullopt;

    DocumentMemoryBlock block;
    std::string_view inner =
        trim_space(text.substr(open + kOpen.size(), close - open - kOpen.size()));
    // Reads comma-separated key=value pieces, so "type=Meeting Notes, lang=PL" gives
    // "meeting_notes" and "pl". Pieces without "=" and unknown keys are skipped. A repeated key
    // takes its last value, even when that one is refused and leaves the field unset.
    while (true) {
        const std::size_t comma = inner.find(',');
        const std::string_view piece = trim_space(inner.substr(0, comma));
        if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
            const std::string_view key = trim_space(piece.substr(0, eq));
            const std::string_view value = trim_space(piece.substr(eq + 1));
            if (key == "type") block.document_type = label_value(value);
            if (key == "lang") block.language = language_code(value);
            if (key == "tone") block.tone = label_value(value);
        }
        if (comma == std::string_view::npos) break;
        inner.remove_prefix(comma + 1);
    }
    // A tag with no usable value counts as no tag, and the caller gets no shortened text either.
    if (!block.document_type && !block.language && !block.tone) return std::nullopt;
    return std::pair{std::move(block), std::string(trim_end_space(text.substr(0, open)))};
}

namespace {

// Runs of three or more line breaks become two.
std::string shorten_blank_runs(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t run = 0;
    for (const char c : text) {
        // Any character other than a newline restarts the count, including a space or a carriage
        // return, so only newlines directly next to each other are shortened.
        run = c == '\n' ? run + 1 : 0;
        if (run <= 2) out.push_back(c);
    }
    return out;
}

}  // namespace

// Collects the rules in the order of their tags and returns the text without them. A tag whose
// rule is empty is still taken out of the text but adds no rule.
ConstraintTags parse_constraint_tags(std::string_view answer) {
    static constexpr std::string_view kOpen = "[CONSTRAINT:";
    ConstraintTags out;
    // One pass in place: buf[0, kept) is the text kept so far, buf[next, end) the text still
    // to read; the tags taken out lay between them.
    std::string buf(answer);
    std::size_t kept = 0;
    std::size_t next = 0;
    while (true) {
        const std::string_view rest = std::string_view(buf).substr(next);
        const std::size_t open = rest.find(kOpen);
        if (open == std::string_view::npos) break;
        const std::size_t close = rest.find(']', open + kOpen.size());
        // An opening without a closing bracket ends the scan, and that text stays in the result.
        if (close == std::string_view::npos) break;
        std::string rule = prompt_text::one_line(
            rest.substr(open + kOpen.size(), close - open - kOpen.size()), 200);
        if (!rule.empty()) out.rules.push_back(std::move(rule));
        // The text before the tag moves down over the gap left by earlier tags. The rule was
        // copied out first, because `rest` is a view of this same buffer.
        std::memmove(buf.data() + kept, buf.data() + next, open);
        kept += open;
        next += close + 1;
        // One newline after the tag goes with it, so a tag on its own line does not leave an empty
        // line behind.
        if (next < buf.size() && buf[next] == '\n') ++next;
        // Nothing kept holds a tag, but its last bytes may begin one with the text after the
        // tag taken out: they go back to be read again. The gap is longer than they are.
        const std::size_t back = std::min(kept, kOpen.size() - 1);
        // At most 11 bytes go back, one fewer than the opening has. In
        // "[CONS[CONSTRAINT:a]TRAINT:b]" removing the inner tag leaves kept = 5 and next = 19; the
        // five bytes move to 14, and the next round reads "[CONSTRAINT:b]". Both indices drop by
        // the same amount, so the gap keeps its size.
        kept -= back;
        next -= back;
        std::memmove(buf.data() + next, buf.data() + kept, back);
    }
    // Closes the last gap. What follows `next` holds no complete tag and stays as the end of the
    // text.
    buf.erase(kept, next - kept);
    out.text = std::string(trim_end_space(shorten_blank_runs(buf)));
    return out;
}

Result<Json> parse_classification_json(std::string_view answer) {
    static constexpr std::string_view kFence = "```";
    std::string_view t = trim_space(answer);
    // Fences are removed only when the answer starts with one. The form with "json" goes first,
    // since removing the bare backticks would leave that word in front of the value and make the
    // parse fail.
    if (t.starts_with(kFence)) {
        while (t.starts_with("```json")) t.remove_prefix(7);
        while (t.starts_with(kFence)) t.remove_prefix(kFence.size());
        while (t.ends_with(kFence)) t.remove_suffix(kFence.size());
        t = trim_space(t);
    }
    auto value = util::json::parse_strict(t);
    if (!value) {
        // The message quotes the answer as it was given, before trimming and fence removal, cut to
        // 200 bytes on a character boundary so that it stays readable.
        return fail("Invalid JSON: " + value.error().message() +
                        " \u2014 raw: " + std::string(cut_bytes(answer, 200)),
                    value.error());
    }
    return std::move(*value);
}

// Merges a parsed answer into the block. With `fill_only`, fields already set and the whole rule
// list stay as they were, but the summary is still returned. A value that is not an object gives
// the block back unchanged.
Classification apply_classification_json(const Json& value, DocumentMemoryBlock block,
                                         bool fill_only) {
    Classification out;
    if (!value.is_object()) {
        out.block = std::move(block);
        return out;
    }
    auto take = [&](const char* key, std::optional<std::string>& field, auto normalise) {
        const auto it = value.find(key);
        if (it == value.end() || !it->is_string()) return;
        if (fill_only && field) return;
        // A value the normaliser refuses leaves the field alone, so a bad answer cannot erase a
        // good one.
        if (auto normalised = normalise(it->template get_ref<const std::string&>())) {
            field = std::move(normalised);
        }
    };
    take("type", block.document_type, label_value);
    take("language", block.language, language_code);
    take("tone", block.tone, label_value);
    if (const auto it = value.find("constraints");
        !fill_only && it != value.end() && it->is_array()) {
        std::vector<std::string> rules;
        for (const Json& item : *it) {
            // Here the first rules are kept when there are too many, unlike enforce_limits, which
            // keeps the last. Skipped items don't count towards the limit.
            if (rules.size() == kMaxConstraints) break;
            if (!item.is_string()) continue;
            std::string rule = prompt_text::one_line(item.get_ref<const std::string&>(), 200);
            if (!rule.empty()) rules.push_back(std::move(rule));
        }
        // The list is replaced, not extended, so an empty array clears the rules. A missing key or
        // a value that is not an array leaves them in place.
        block.constraints = std::move(rules);
    }
    if (const auto it = value.find("summary"); it != value.end() && it->is_string()) {
        std::string summary = prompt_text::one_line(it->get_ref<const std::string&>(), 600);
        if (!summary.empty()) out.summary = std::move(summary);
    }
    out.block = std::move(block);
    return out;
}

// Goes through the messages in order, so a later request overrides an earlier one. Messages whose
// role is not "user" are ignored, and a message without a known phrase changes nothing.
void extract_updates(const std::vector<RoleText>& messages, DocumentMemoryBlock& block) {
    for (const auto& message : messages) {
        if (message.role != "user") continue;
        const std::string text = lower_full(message.content);

        std::optional<std::string> tone;
        // Casual must be tested before formal: "nieformalny" and "mniej formalny" both contain
        // "formalny" and would otherwise match the opposite tone.
        if (contains_any(text, std::initializer_list<std::string_view>{
                                   "casual tone", "more casual", "make it casual", "nieformalny",
                                   "bardziej nieformalnie", "ton nieformalny", "less formal",
                                   "mniej formalny"})) {
            tone = "casual";
        } else if (contains_any(text, std::initializer_list<std::string_view>{
                                          "formal tone", "more formal", "make it formal",
                                          "formalny", "bardziej formalnie", "ton formalny"})) {
            tone = "formal";
        } else if (contains_any(text, std::initializer_list<std::string_view>{
                                          "technical tone", "more technical", "make it technical",
                                          "techniczny", "bardziej technicznie"})) {
            tone = "technical";
        }
        if (tone) {
            if (!block.tone) {
                block.add_constraint("tone set to " + *tone);
            } else if (*block.tone != *tone) {
                block.add_constraint("tone " + *block.tone + "\u2192" + *tone);
            }
            block.tone = tone;
        }

        static constexpr std::pair<std::string_view, std::string_view> kLanguages[] = {
            {"write in english", "en"}, {"pisz po angielsku", "en"}, {"in english", "en"},
            {"po angielsku", "en"},     {"write in polish", "pl"},   {"pisz po polsku", "pl"},
            {"in polish", "pl"},        {"po polsku", "pl"},         {"write in german", "de"},
            {"auf deutsch", "de"},      {"write in french", "fr"},   {"en fran\u00e7ais", "fr"},
        };
        // The first table entry found wins, wherever its phrase stands in the message. The
        // language is replaced without adding a rule.
        for (const auto& [phrase, code] : kLanguages) {
            if (text.find(phrase) != std::string::npos) {
                block.language = std::string(code);
                break;
            }
        }
    }
}

// Guesses the language from the characters and the type from keywords. Tone, focus and rules stay
// empty, and a guess with too little evidence leaves its field unset.
DocumentMemoryBlock bootstrap_memory_heuristic(std::string_view content,
                                               std::string_view file_name) {
    DocumentMemoryBlock block;

    if (!trim_space(content).empty()) {
        static constexpr std::string_view kPolish =
            "\u0105\u0107\u0119\u0142\u0144\u00f3\u015b\u017a\u017c\u0104\u0106\u0118\u0141\u0143"
            "\u00d3\u015a\u0179\u017b";
        static constexpr std::string_view kGerman = "\u00e4\u00f6\u00fc\u00df\u00c4\u00d6\u00dc";
        static constexpr std::string_view kFrench =
            "\u00e9\u00e8\u00ea\u00eb\u00e7\u00e0\u00f9\u00e2\u00ee\u00f4\u00fb\u0153\u00e6\u00c9"
            "\u00c8\u00ca\u00cb\u00c7\u00c0\u00d9\u00c2\u00ce\u00d4\u00db\u0152\u00c6";
        std::size_t letters = 0, polish = 0, german = 0, french = 0;
        std::size_t kana = 0, hangul = 0, han = 0;
        bool ascii_letter = false;
        each_cp(text::first_chars(content, 2000), [&](uint32_t cp, std::string_view ch) {
            if (u_isUAlphabetic(static_cast<UChar32>(cp))) ++letters;
            if (cp >= 0x3040 && cp <= 0x30FF) ++kana;
            if ((cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0x1100 && cp <= 0x11FF)) ++hangul;
            if ((cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF)) ++han;
            if (cp < 0x80 && std::isalpha(static_cast<unsigned char>(cp))) ascii_letter = true;
            // The accent tables hold no ASCII characters, so the searches below can be skipped for
            // them.
            if (cp < 0x80) return;
            if (kPolish.find(ch) != std::string_view::npos) ++polish;
            if (kGerman.find(ch) != std::string_view::npos) ++german;
            if (kFrench.find(ch) != std::string_view::npos) ++french;
        });
        // Fewer than 50 letters give no language, as a single accent would weigh too much. The
        // shares are of letters, not of all characters: with 200 letters, 3 Polish ones make 0.015
        // and pass the 0.01 threshold, while 2 make exactly 0.01 and do not.
        if (letters >= 50) {
            const double n = static_cast<double>(letters);
            // Mostly East Asian letters: kana only Japanese has, hangul only Korean.
            if (static_cast<double>(kana + hangul + han) / n > 0.5) {
                // Kana is tested first because Japanese text also contains han characters, which
                // alone are read as Chinese.
                block.language = kana > 0 ? "ja" : hangul > 0 ? "ko" : "zh";
            } else if (static_cast<double>(polish) / n > 0.01) {
                block.language = "pl";
            } else if (static_cast<double>(german) / n > 0.01) {
                block.language = "de";
            } else if (static_cast<double>(french) / n > 0.01) {
                block.language = "fr";
            } else if (ascii_letter) {
                block.language = "en";
            }
        }
    }

    const std::string lowered = lower_full(content);
    std::string heading;
    // Looks for the first level-one heading in the whole content, so a title below a long preamble
    // still counts. `rest` is a view of `lowered`, and the heading is copied out of it.
    for (std::string_view rest = lowered; !rest.empty();) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("# ")) {
            heading = std::string(line);
            break;
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    // The spaces keep the end of one part from running into the start of the next and forming a
    // keyword there.
    const std::string haystack =
        heading + " " + std::string(text::first_chars(lowered, 500)) + " " + lower_full(file_name);
    struct TypeKeywords {
        std::string_view type;
        std::vector<std::string_view> keywords;
    };
    static const TypeKeywords kTypes[] = {
        {"contract", {"umowa", "agreement", "contract", "kontrakt"}},
        {"invoice", {"faktura", "invoice", "rechnung"}},
        {"report", {"raport", "report", "bericht", "sprawozdanie"}},
        // Before the meeting notes, whose "protokół" a Polish acceptance protocol also holds.
        {"acceptance_protocol", {"protok\u00f3\u0142 odbioru", "acceptance protocol"}},
        {"meeting_notes",
         {"notatka ze spotkania", "minutes", "protok\u00f3\u0142", "meeting notes"}},
        {"policy", {"regulamin", "terms", "policy", "polityka", "zasady"}},
        {"proposal", {"oferta", "proposal", "quote", "kosztorys"}},
        {"resume", {"cv", "resume", "curriculum vitae", "\u017cyciorys"}},
        {"letter", {"letter", "pismo", "korespondencja"}},
        {"specification", {"specyfikacja", "specification", "spec", "opis techniczny"}},
        {"manual", {"instrukcja", "manual", "guide", "poradnik", "tutorial"}},
        {"article", {"artyku\u0142", "article", "esej", "essay"}},
        {"presentation", {"prezentacja", "presentation", "slides"}},
        {"application", {"wniosek", "application", "podanie"}},
        {"acceptance_protocol", {"odbi\u00f3r"}},
    };
    for (const auto& entry : kTypes) {
        if (contains_any(haystack, entry.keywords)) {
            block.document_type = std::string(entry.type);
            break;
        }
    }
    return block;
}

}  // namespace tavvel_lib::services::memory_block
