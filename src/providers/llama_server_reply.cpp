/*
 * Turns the JSON of one reply into a ChatResponse or a CompletionResponse. Both assemble functions
 * go through parse_openai_message, which takes the message of the first choice, splits reasoning
 * from visible text and turns tool-call arguments into JSON, repairing them when strict parsing
 * fails. The chat path then searches the visible text for a call if the message held none in
 * structured form, while the completion path keeps the text alone. Members that are missing or of
 * the wrong type are skipped or replaced by empty values rather than reported. The only state kept
 * between calls is the per-thread generator behind the tool call ids.
 */
#include "providers/llama_server_reply.hpp"

#include <algorithm>
#include <cstdint>
#include <random>

#include "text/trim.hpp"
#include "util/hash.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::providers::llama_server_engine {

namespace json = util::json;

namespace {

constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";

bool blank(std::string_view text) { return text::trim_space(text).empty(); }

// A fixed list instead of std::isspace, so the locale has no say and the negative char values of
// UTF-8 bytes are harmless.
bool is_pattern_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// `error` is written only on failure, so a caller may pass a string it has already set.
std::optional<Json> parse(std::string_view text, std::string* error = nullptr) {
    auto value = json::parse_strict(text);
    if (!value) {
        if (error) *error = value.error().message();
        return std::nullopt;
    }
    return std::move(*value);
}

// The object of `open` \s* {…} \s* `close`, as a greedy pattern finds it: from the first
// opening tag that has one, up to the last closing tag preceded by "}".
std::optional<std::string_view> tagged_object(std::string_view text, std::string_view open,
                                              std::string_view close,
                                              std::string_view optional_word = {}) {
    // An opening tag with no usable object after it is passed over and the next one tried, so a
    // tag merely mentioned in prose does not hide a later call.
    for (std::size_t p = text.find(open); p != std::string_view::npos; p = text.find(open, p + 1)) {
        std::vector<std::size_t> starts;
        const std::size_t after = p + open.size();
        // The position after the word is tried first, then the one right after the tag. With
        // "```json {…}```" only the first reaches a "{", with "```{…}```" only the second is
        // tried.
        if (!optional_word.empty() && text.substr(after, optional_word.size()) == optional_word) {
            starts.push_back(after + optional_word.size());
        }
        starts.push_back(after);
        for (std::size_t q : starts) {
            while (q < text.size() && is_pattern_space(text[q])) ++q;
            if (q >= text.size() || text[q] != '{') continue;
            // Searches backwards from the last closing tag, so a closing tag inside a string of
            // the object does not cut it short. Requiring r > q also keeps the opening fence from
            // serving as its own closing one, since both are "```". The step to r - 1 is guarded
            // at zero to avoid wrapping round.
            for (std::size_t r = text.rfind(close); r != std::string_view::npos && r > q;
                 r = r == 0 ? std::string_view::npos : text.rfind(close, r - 1)) {
                std::size_t k = r;
                while (k > q && is_pattern_space(text[k - 1])) --k;
                // k is one past the last character that is not a space, so k - 1 must hold the
                // brace. The shortest object accepted is "{}", where k - 1 is q + 1.
                if (k - 1 > q && text[k - 1] == '}') return text.substr(q, k - q);
            }
        }
    }
    return std::nullopt;
}

// "arguments" wins when both members are present, and a call with neither gets {}. The value is
// passed on whatever its type, so arguments written as a JSON string stay a string here. Callers
// check first that `value` is an object.
Json input_of(const Json& value) {
    if (const auto a = value.find("arguments"); a != value.end()) return *a;
    if (const auto p = value.find("parameters"); p != value.end()) return *p;
    return Json::object();
}

// A comma before a closing brace or bracket, outside strings only.
std::string drop_trailing_commas(std::string_view text) {
    std::string out;
    util::json::StringTracker strings;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The tracker has to be given every character to know where strings begin and end, so its
        // call must stay on the left of the &&.
        if (strings.outside(c) && c == ',') {
            std::size_t j = i + 1;
            while (j < text.size() && is_pattern_space(text[j])) ++j;
            // Only the comma goes; the spaces after it are copied by the following rounds. "[1, 2,
            // ]" becomes "[1, 2 ]".
            if (j < text.size() && (text[j] == '}' || text[j] == ']')) continue;
        }
        out += c;
    }
    return out;
}

// A backslash before a character JSON cannot escape is dropped; valid escapes are kept
// whole, so an escaped backslash is never taken apart.
std::string drop_invalid_escapes(std::string_view text) {
    static constexpr std::string_view kEscapable = "\"\\/bfnrtu";
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the very end has nothing after it to judge, so it is kept.
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        if (kEscapable.find(text[i + 1]) != std::string_view::npos) {
            out += text[i];
            out += text[++i];
        }
    }
    return out;
}

// Keeps a stack of the closers still owed and appends them innermost first: {"a":[1 leaves "}]" on
// the stack, which is added in reverse to give {"a":[1]}. A closing bracket pops the top without
// comparing kinds, and a string left open stays open; the caller's parse decides whether the
// result is JSON.
std::string close_open_brackets(std::string_view text) {
    std::string closers;
    util::json::StringTracker strings;
    for (const char c : text) {
        if (!strings.outside(c)) continue;
        if (c == '{') {
            closers += '}';
        } else if (c == '[') {
            closers += ']';
        } else if ((c == '}' || c == ']') && !closers.empty()) {
            closers.pop_back();
        }
    }
    std::string out(text);
    out.append(closers.rbegin(), closers.rend());
    return out;
}

}  // namespace

// Reasoning may come from three places, joined in order: text before a closing tag that has no
// opening one, complete blocks, and a last block that was cut off. For example
// "<think>a</think>b<think>c</think>d" gives the visible text "bd" and the reasoning "ac".
std::pair<std::string, std::optional<std::string>> split_think(std::string_view content) {
    if (content.empty()) return {"", std::nullopt};
    if (content.find(kThinkOpen) == std::string_view::npos &&
        content.find(kThinkClose) == std::string_view::npos) {
        // Without any tag the text is returned exactly as it came, outer spaces included; only the
        // path below trims.
        return {std::string(content), std::nullopt};
    }
    std::string reasoning;
    std::string visible;
    std::string_view rest = content;
    if (const auto close = content.find(kThinkClose); close != std::string_view::npos) {
        const std::string_view head = content.substr(0, close);
        if (head.find(kThinkOpen) == std::string_view::npos) {
            // The chat template wrote the opening tag.
            reasoning += head;
            // Continues behind the stray closing tag, so "plan</think>answer" leaves "answer" to
            // the loop and "plan" as reasoning.
            rest = content.substr(close + kThinkClose.size());
        }
    }
    std::size_t pos = 0;
    for (;;) {
        const auto open = rest.find(kThinkOpen, pos);
        if (open == std::string_view::npos) break;
        const auto close = rest.find(kThinkClose, open + kThinkOpen.size());
        // An opening tag without a closing one ends the loop with pos unmoved, so everything from
        // pos on, tag included, becomes the tail judged below.
        if (close == std::string_view::npos) break;
        visible += rest.substr(pos, open - pos);
        reasoning += rest.substr(open + kThinkOpen.size(), close - open - kThinkOpen.size());
        pos = close + kThinkClose.size();
    }
    const std::string_view tail = rest.substr(pos);
    const std::string_view trimmed = text::trim_start_space(tail);
    // Counts as cut-off reasoning only when nothing visible came before it. Once the answer has
    // begun, an unclosed tag is taken as part of the text and stays in it: "Hi <think>x" is
    // returned whole.
    if (blank(visible) && trimmed.substr(0, kThinkOpen.size()) == kThinkOpen) {
        // A block cut off before its closing tag.
        reasoning += trimmed.substr(kThinkOpen.size());
    } else {
        visible += tail;
    }
    std::optional<std::string> inline_reasoning;
    // Blocks holding only spaces, such as an empty "<think></think>", count as no reasoning at
    // all.
    if (!blank(reasoning)) inline_reasoning = std::move(reasoning);
    return {std::string(text::trim_space(visible)), std::move(inline_reasoning)};
}

std::string local_tool_call_id() {
    // The id only tells the calls of one conversation apart: a generator seeded once per thread
    // from the system's random bytes spares every call a trip through the crypto library.
    thread_local std::mt19937_64 generator = [] {
        uint64_t seed = 0;
        util::random_bytes(&seed, sizeof seed);
        return std::mt19937_64(seed);
    }();
    const uint64_t value = generator();
    uint8_t bytes[5];
    // Takes the low five bytes of the value, which make ten hexadecimal digits; the last is cut
    // off to leave nine, or 36 random bits.
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = uint8_t(value >> (8 * i));
    return util::to_hex(bytes, sizeof bytes).substr(0, 9);
}

// The repairs build on one another and run from the mildest to the boldest, with a parse between
// them, so a text is altered no further than it needs. Returns nullopt when there is no "{" or
// when the last attempt still does not parse.
std::optional<Json> try_repair_json(std::string_view text) {
    std::string_view t = text::trim_space(text);
    const auto brace = t.find('{');
    if (brace == std::string_view::npos) return std::nullopt;
    std::string work(t.substr(brace));
    // Single quotes are swapped only when the text has no double quote at all. Otherwise an
    // apostrophe inside a value, as in {"a": "it's"}, would end its string early.
    if (work.find('"') == std::string::npos) std::replace(work.begin(), work.end(), '\'', '"');
    work = drop_trailing_commas(work);
    if (auto v = parse(work)) return v;
    work = drop_invalid_escapes(work);
    if (auto v = parse(work)) return v;
    return parse(close_open_brackets(work));
}

// Strict parsing comes first, so JSON that is already valid never meets the repairs. A string
// "name" is required, while missing arguments are accepted and become {}.
std::optional<std::pair<std::string, Json>> parse_tool_call_json(std::string_view text) {
    auto value = parse(text);
    if (!value) value = try_repair_json(text);
    if (!value || !value->is_object()) return std::nullopt;
    const auto name = value->find("name");
    if (name == value->end() || !name->is_string()) return std::nullopt;
    return std::pair{name->get<std::string>(), input_of(*value)};
}

namespace {

// choices[0].finish_reason, or "" when the reply has none.
std::string finish_reason(const Json& reply) {
    if (!reply.is_object()) return "";
    const auto choices = reply.find("choices");
    if (choices == reply.end() || !choices->is_array() || choices->empty() ||
        !(*choices)[0].is_object())
        return "";
    const auto reason = (*choices)[0].find("finish_reason");
    if (reason == (*choices)[0].end() || !reason->is_string()) return "";
    return reason->get<std::string>();
}

}  // namespace

ParsedOpenAiMessage parse_openai_message(const Json& reply) {
    ParsedOpenAiMessage out;
    // Points into `reply` instead of copying the message, so it is valid only as long as the
    // caller's reply.
    const Json* message = nullptr;
    if (reply.is_object()) {
        const auto choices = reply.find("choices");
        if (choices != reply.end() && choices->is_array() && !choices->empty() &&
            (*choices)[0].is_object()) {
            const auto m = (*choices)[0].find("message");
            if (m != (*choices)[0].end() && m->is_object()) message = &*m;
        }
    }
    if (!message) return out;

    std::optional<std::string> server_reasoning;
    if (const auto r = message->find("reasoning_content");
        r != message->end() && r->is_string() && !blank(r->get_ref<const std::string&>())) {
        server_reasoning = r->get<std::string>();
    }
    std::string visible;
    std::optional<std::string> inline_reasoning;
    if (const auto c = message->find("content"); c != message->end() && c->is_string()) {
        std::tie(visible, inline_reasoning) = split_think(c->get_ref<const std::string&>());
    }
    // The server's own field wins over inline reasoning, which is then discarded. Its tags have
    // been taken out of the visible text either way.
    out.reasoning = server_reasoning ? server_reasoning : inline_reasoning;
    if (!blank(visible)) out.texts.push_back(std::move(visible));

    const auto calls = message->find("tool_calls");
    if (calls == message->end() || !calls->is_array()) return out;
    // An entry without a function object or a string name is skipped without a log line; the other
    // calls are still read.
    for (const auto& entry : *calls) {
        if (!entry.is_object()) continue;
        const auto function = entry.find("function");
        if (function == entry.end() || !function->is_object()) continue;
        const auto name_it = function->find("name");
        if (name_it == function->end() || !name_it->is_string()) continue;
        ParsedToolCall call;
        // Any id the server sent is ignored in favour of a local one.
        call.id = local_tool_call_id();
        call.name = name_it->get<std::string>();
        const auto args = function->find("arguments");
        // Arguments may be a string holding JSON, the usual OpenAI form, or an object given
        // directly. Only the string form needs parsing and repair.
        if (args != function->end() && args->is_string()) {
            const std::string& raw = args->get_ref<const std::string&>();
            std::string error;
            if (auto v = parse(raw, &error)) {
                call.input = std::move(*v);
            } else {
                log::warn("[llama] malformed JSON in tool call {}: {}. Repairing.",
                          util::debug_quoted(call.name), error);
                if (auto repaired = try_repair_json(raw)) {
                    call.input = std::move(*repaired);
                } else {
                    log::error("[llama] JSON repair failed for tool {}: {}",
                               util::debug_quoted(call.name), util::debug_quoted(raw));
                    // The call is kept with an empty input and input_error set, rather than
                    // dropped, so that the failure travels with it into the ToolUse block.
                    call.input = Json::object();
                    call.input_error = "The model's arguments for the tool '" + call.name +
                                       "' could not be read, so the tool was not run.";
                }
            }
        } else if (args != function->end() && args->is_object()) {
            call.input = *args;
        } else {
            log::warn("[llama] no arguments for tool call {}", util::debug_quoted(call.name));
            // Arguments that are absent, or neither a string nor an object, give {} with no
            // input_error, unlike the unreadable ones above.
            call.input = Json::object();
        }
        out.tool_calls.push_back(std::move(call));
    }
    return out;
}

// Returns nullopt only when there is no "usage" member. If it is there, a count that is missing,
// negative or not an integer reads as 0, and so do both counts when the member is not an object.
std::optional<Usage> read_usage(const Json& reply) {
    if (!reply.is_object()) return std::nullopt;
    const auto usage = reply.find("usage");
    if (usage == reply.end()) return std::nullopt;
    const auto count = [&](const char* key) -> uint32_t {
        if (!usage->is_object()) return 0;
        const auto v = usage->find(key);
        if (v == usage->end()) return 0;
        if (v->is_number_unsigned()) return static_cast<uint32_t>(v->get<uint64_t>());
        if (v->is_number_integer() && v->get<int64_t>() >= 0) {
            return static_cast<uint32_t>(v->get<int64_t>());
        }
        return 0;
    };
    Usage u;
    u.input_tokens = count("prompt_tokens");
    u.output_tokens = count("completion_tokens");
    return u;
}

ChatResponse assemble_chat_response(const Json& reply, const std::string& model_id) {
    ParsedOpenAiMessage parsed = parse_openai_message(reply);
    ChatResponse out;
    if (parsed.reasoning && !blank(*parsed.reasoning)) {
        out.content.push_back(content::Thinking{*parsed.reasoning, std::nullopt});
    }
    for (auto& t : parsed.texts) {
        if (!blank(t)) out.content.push_back(content::Text{std::move(t)});
    }
    for (auto& c : parsed.tool_calls) {
        out.content.push_back(content::ToolUse{std::move(c.id), std::move(c.name),
                                               std::move(c.input), std::move(c.input_error)});
    }
    // A function rather than a stored flag, because the search in the text below may add a call
    // between its two uses.
    const auto has_tool_use = [&] {
        return std::any_of(out.content.begin(), out.content.end(), [](const MessageContent& b) {
            return std::holds_alternative<content::ToolUse>(b);
        });
    };
    if (!has_tool_use()) {
        const content::Text* first = nullptr;
        for (const auto& b : out.content) {
            if ((first = std::get_if<content::Text>(&b))) break;
        }
        if (first) {
            const std::string_view text = first->text;
            std::optional<std::pair<std::string, Json>> found;
            // The forms are tried from the most explicit to the least: tagged, fenced, then a bare
            // object. Each later one runs only if those before it found nothing.
            if (const auto tagged = tagged_object(text, "<tool_call>", "</tool_call>")) {
                found = parse_tool_call_json(*tagged);
            }
            if (!found) {
                if (const auto fenced = tagged_object(text, "```", "```", "json")) {
                    found = parse_tool_call_json(*fenced);
                }
            }
            // A bare object must show both a name and an arguments or parameters key before it is
            // parsed, so an answer that merely contains JSON is less likely to become a call. The
            // tagged and fenced forms accept a name alone.
            if (!found && text.find("\"name\"") != std::string_view::npos &&
                (text.find("\"arguments\"") != std::string_view::npos ||
                 text.find("\"parameters\"") != std::string_view::npos)) {
                const std::string_view from_brace =
                    text.substr(std::min(text.find('{'), text.size()));
                auto value = parse(from_brace);
                if (!value) value = try_repair_json(from_brace);
                if (value && value->is_object()) {
                    const auto name = value->find("name");
                    if (name != value->end() && name->is_string()) {
                        found = std::pair{name->get<std::string>(), input_of(*value)};
                    }
                }
            }
            if (found) {
                log::info("[llama] extracted tool call {} from text content",
                          util::debug_quoted(found->first));
                // `first` and `text` point into out.content, and this push_back may move its
                // elements, so neither may be used afterwards; `found` owns its strings. The text
                // block the call was read from stays in the reply.
                out.content.push_back(content::ToolUse{local_tool_call_id(),
                                                       std::move(found->first),
                                                       std::move(found->second), std::nullopt});
            }
        }
    }
    // A reply cut at the token limit says so whatever it holds, as the cloud's does: a cut
    // tool call is no call to run, and a cut answer is retried or marked as cut.
    if (finish_reason(reply) == "length") {
        out.stop_reason = "max_tokens";
    } else {
        out.stop_reason = has_tool_use() ? "tool_use" : "end_turn";
    }
    out.usage = read_usage(reply);
    out.model = model_id;
    return out;
}

// Keeps only the visible text: reasoning is dropped silently and tool calls with a debug line, so
// a reply of nothing else yields empty content. stop_reason is left unset unless the reply was
// cut.
CompletionResponse assemble_completion_response(const Json& reply, const std::string& model_id) {
    const ParsedOpenAiMessage parsed = parse_openai_message(reply);
    if (!parsed.tool_calls.empty()) {
        log::debug("[llama] complete() dropped {} tool call(s) from '{}'", parsed.tool_calls.size(),
                   model_id);
    }
    CompletionResponse out;
    for (std::size_t i = 0; i < parsed.texts.size(); ++i) {
        if (i) out.content += '\n';
        out.content += parsed.texts[i];
    }
    out.usage = read_usage(reply);
    out.model = model_id;
    // A reply cut at the token limit says so, in the words the cloud uses, so that no caller
    // takes a cut text for a whole one.
    if (finish_reason(reply) == "length") out.stop_reason = "max_tokens";
    return out;
}

}  // namespace tavvel_lib::providers::llama_server_engine
