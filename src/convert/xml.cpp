/*
 * Turns the text of an XML part into a stream of events and resolves the references such text
 * holds. The text is first scanned and cut at the nesting and node bounds, then pugixml parses
 * what is kept in place, and the finished tree is walked with a loop that calls the receiver.
 * Character data is split into runs and references on the way, sharing the walk's event count and
 * cancel state. Resolving references is a separate step over their names or over a raw attribute
 * value.
 */
#include "convert/xml.hpp"

#include <vector>

#include "convert/limits.hpp"
#include "text/trim.hpp"
#include "text/utf8_encode.hpp"
#include "util/text.hpp"

namespace tavvel_lib::convert::xml {

// The last colon decides: "w:val" gives "val", and a name without a colon comes back whole.
std::string local_name(std::string_view raw) {
    if (!util::valid_utf8(raw)) return {};
    const std::size_t colon = raw.rfind(':');
    return std::string(colon == std::string_view::npos ? raw : raw.substr(colon + 1));
}

std::optional<std::string> attr(const Element& element, std::string_view local) {
    std::optional<std::string> found;
    element.for_each_attribute([&](std::string_view name, std::string_view value) {
        // True means go on to the next attribute; the false below ends the search at the first
        // match.
        if (local_name(name) != local) return true;
        found = util::lossy_utf8(value);
        return false;
    });
    return found;
}

bool toggle_on(const Element& element) {
    const std::optional<std::string> val = attr(element, "val");
    if (!val) return true;
    const std::string_view v = text::trim_space(*val);
    // The comparison is case-sensitive, and an empty value counts as on.
    return !(v == "0" || v == "off" || v == "false");
}

namespace {

// Near the end substr gives a shorter piece, which then compares unequal. `i` must not lie past
// the end of the text, or substr throws.
bool starts_at(std::string_view text, std::size_t i, std::string_view what) {
    return text.substr(i, what.size()) == what;
}

// The length of the text that stays within the bounds, measured the way the parser will
// see it: comments, processing instructions, CDATA and the DOCTYPE hold no nodes; every
// element, attribute and run of text is one. `cut` tells whether a bound was reached.
std::size_t bounded_prefix(std::string_view s, bool& cut) {
    cut = false;
    std::size_t depth = 0;
    std::size_t nodes = 0;
    std::size_t i = 0;
    const std::size_t n = s.size();
    // A construct that is never closed takes up the rest of the text, so the scan still ends.
    auto skip_past = [&](std::size_t from, std::string_view close) {
        const std::size_t at = s.find(close, from);
        return at == std::string_view::npos ? n : at + close.size();
    };
    while (i < n) {
        if (s[i] != '<') {
            const std::size_t next = s.find('<', i);
            ++nodes;
            // The run that goes over the bound is left out whole: the kept text ends where it
            // starts.
            if (nodes > limits::kMaxXmlNodes) {
                cut = true;
                return i;
            }
            i = next == std::string_view::npos ? n : next;
            continue;
        }
        // Comments and CDATA have to be tested before the plain "<!" below, which would match them
        // too and look for the wrong end.
        if (starts_at(s, i, "<!--")) {
            i = skip_past(i + 4, "-->");
        } else if (starts_at(s, i, "<![CDATA[")) {
            i = skip_past(i + 9, "]]>");
        } else if (starts_at(s, i, "<?")) {
            i = skip_past(i + 2, "?>");
        } else if (starts_at(s, i, "<!")) {
            // A declaration: to its ">" outside quotes and brackets.
            std::size_t brackets = 0;
            // Brackets keep a ">" of the internal subset from ending the declaration: in <!DOCTYPE
            // a [<!ENTITY b "c">]> the first ">" is met with one bracket open, the last with none.
            std::size_t j = i + 2;
            char quote = 0;
            for (; j < n; ++j) {
                const char c = s[j];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '[') {
                    ++brackets;
                } else if (c == ']') {
                    if (brackets) --brackets;
                } else if (c == '>' && brackets == 0) {
                    break;
                }
            }
            i = j < n ? j + 1 : n;
        } else if (starts_at(s, i, "</")) {
            // A stray end tag at depth 0 must not wrap the unsigned counter.
            if (depth) --depth;
            i = skip_past(i + 2, ">");
        } else {
            // The start of the tag is kept so that a cut drops the whole tag and never leaves half
            // of one.
            const std::size_t tag = i;
            ++depth;
            ++nodes;
            std::size_t j = i + 1;
            char quote = 0;
            bool closed_empty = false;
            for (; j < n; ++j) {
                const char c = s[j];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '=') {
                    // Each "=" outside quotes stands for one attribute: <a b="1" c="x=y"> counts
                    // three nodes, the element and two attributes.
                    ++nodes;
                } else if (c == '>') {
                    closed_empty = s[j - 1] == '/';
                    break;
                }
            }
            // Tested once the tag has been scanned, so that its attributes count as well.
            if (depth > limits::kMaxXmlDepth || nodes > limits::kMaxXmlNodes) {
                cut = true;
                return tag;
            }
            // An empty element has no end tag to lower the depth, so it is lowered here.
            if (closed_empty) --depth;
            i = j < n ? j + 1 : n;
        }
    }
    return n;
}

// Tells which bytes may stand between "&" and ";" when looking for a reference. It is no check of
// XML names: "#", digits and bytes above 0x7F pass.
bool is_name_char(char c) {
    return c != '&' && c != ';' && c != '<' && c != ' ' && c != '\t' && c != '\n' && c != '\r';
}

// Splits character data into text runs and references.
bool emit_pcdata(std::string_view data, Events& events, uint64_t& count, const CancelFlag* cancel,
                 bool& cancelled) {
    // `run` is the start of the text not yet sent, `i` the scan position; they part while plain
    // text is passed over.
    std::size_t run = 0;
    std::size_t i = 0;
    auto tick = [&] {
        // Without a cancel flag nothing is counted. A false result stops the split just as a
        // refusal by the receiver does; `cancelled` tells the two apart.
        if (cancel && ++count % limits::kCancelCheckEvents == 0 &&
            cancel->load(std::memory_order_relaxed)) {
            cancelled = true;
            return false;
        }
        return true;
    };
    while (i < data.size()) {
        if (data[i] != '&') {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < data.size() && is_name_char(data[j])) ++j;
        // An "&" that begins no reference stays in the current run, and the scan resumes at the
        // byte that ended the name. So "&&lt;" gives the text "&" and then the reference "lt".
        if (j >= data.size() || data[j] != ';') {
            i = j;
            continue;
        }
        if (i > run) {
            if (!tick() || !events.text(data.substr(run, i - run))) return false;
        }
        if (!tick() || !events.reference(data.substr(i + 1, j - i - 1))) return false;
        i = j + 1;
        run = i;
    }
    if (data.size() > run) {
        if (!tick() || !events.text(data.substr(run))) return false;
    }
    return true;
}

}  // namespace

WalkEnd walk(std::string text, Events& events, const CancelFlag* cancel) {
    bool cut = false;
    const std::size_t keep = bounded_prefix(text, cut);
    text.resize(keep);
    // The parser ends its buffer with a terminator of its own in place of the last byte;
    // that byte is the terminator here, so no text is lost at a cut-off end.
    text.push_back('\0');

    pugi::xml_document doc;
    // These options replace pugixml's defaults: references are not expanded and CDATA sections are
    // not added to the tree. Runs of white space alone are kept, and line ends become "\n".
    const unsigned options = pugi::parse_ws_pcdata | pugi::parse_eol;
    pugi::xml_parse_result parsed;
    // With nothing to parse the status is set by hand, so an empty part ends as Malformed.
    if (keep == 0) {
        parsed.status = pugi::status_no_document_element;
    } else {
        // The tree's names and values point into `text`, so the buffer must stay unchanged until
        // the walk is over. After a parse error the document still holds the nodes read before it,
        // which is why the status is looked at only after the walk.
        parsed = doc.load_buffer_inplace(text.data(), text.size(), options, pugi::encoding_utf8);
    }

    WalkEnd end;
    uint64_t count = 0;
    bool cancelled = false;
    bool stopped = false;
    auto tick = [&] {
        if (cancel && ++count % limits::kCancelCheckEvents == 0 &&
            cancel->load(std::memory_order_relaxed)) {
            cancelled = true;
            return false;
        }
        return true;
    };

    // Depth-first over the tree, without recursion; an element's end follows its children.
    std::size_t depth = 0;
    pugi::xml_node node = doc.first_child();
    while (node && !stopped && !cancelled) {
        bool descend = false;
        if (node.type() == pugi::node_element) {
            // `depth` counts the open ancestors, so this element would be one level past the
            // bound, the same limit the scan applies.
            if (depth >= limits::kMaxXmlDepth) {
                // Close what is open, as at a parse error.
                cut = true;
                // This element was never started, so the closing begins at its parent and goes
                // outward.
                for (pugi::xml_node up = node.parent(); up && up.type() == pugi::node_element;
                     up = up.parent()) {
                    if (!events.end(Element(up))) break;
                }
                break;
            }
            if (!tick() || !events.start(Element(node))) {
                stopped = true;
                break;
            }
            // An element with children gets its end event later, on the climb; one without gets it
            // at once.
            if (node.first_child()) {
                descend = true;
            } else if (!tick() || !events.end(Element(node))) {
                stopped = true;
                break;
            }
        } else if (node.type() == pugi::node_pcdata) {
            if (!emit_pcdata(node.value(), events, count, cancel, cancelled)) {
                stopped = true;
                break;
            }
        }
        if (descend) {
            ++depth;
            node = node.first_child();
            continue;
        }
        // Climbs to the nearest node with a next sibling, ending each element left behind. For
        // <a><b/></a>, b has no sibling, so a is ended; a has none either, and reaching the
        // document clears `node` and ends the walk.
        while (node && !node.next_sibling()) {
            node = node.parent();
            if (!node || node.type() == pugi::node_document) {
                node = pugi::xml_node();
                break;
            }
            --depth;
            if (!tick() || !events.end(Element(node))) {
                stopped = true;
                break;
            }
        }
        if (stopped || cancelled) break;
        if (node) node = node.next_sibling();
    }

    // The order matters: a cancel also sets `stopped`, and a text that was cut often fails to
    // parse because its end tags are gone, so the bound is reported before the parse error.
    if (cancelled) {
        end.ending = Ending::Cancelled;
    } else if (stopped) {
        end.ending = Ending::Stopped;
    } else if (cut) {
        end.ending = Ending::TooLarge;
        end.error = "nesting or size past the bound";
    } else if (parsed.status != pugi::status_ok) {
        end.ending = Ending::Malformed;
        end.error =
            std::string(parsed.description()) + " at offset " + std::to_string(parsed.offset);
    }
    return end;
}

}  // namespace tavvel_lib::convert::xml

namespace tavvel_lib::convert {

namespace {

// The Char range of XML 1.0, which leaves out surrogates, 0xFFFE, 0xFFFF and most control
// characters.
bool is_xml_char(uint32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// The character of "#123" or "#x7B", when it is one XML allows.
std::optional<uint32_t> char_ref(std::string_view name) {
    if (name.size() < 2 || name[0] != '#') return std::nullopt;
    // Only a lower-case "x" marks hexadecimal; with "#X7B" the "X" fails as a decimal digit.
    const bool hex = name[1] == 'x';
    std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return std::nullopt;
    uint32_t cp = 0;
    for (char c : digits) {
        uint32_t d = 0;
        if (c >= '0' && c <= '9')
            d = static_cast<uint32_t>(c - '0');
        else if (hex && c >= 'a' && c <= 'f')
            d = static_cast<uint32_t>(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F')
            d = static_cast<uint32_t>(c - 'A' + 10);
        else
            return std::nullopt;
        cp = cp * (hex ? 16 : 10) + d;
        // Checked after each digit, so a long number is refused before 32 bits could overflow.
        // "#x7B" runs through 7 and then 7 * 16 + 11 = 123.
        if (cp > 0x10FFFF) return std::nullopt;
    }
    if (!is_xml_char(cp)) return std::nullopt;
    return cp;
}

}  // namespace

std::string xml_ref_text(std::string_view name) {
    if (const auto cp = char_ref(name)) {
        std::string out;
        text::append_utf8(out, *cp);
        return out;
    }
    // Bytes that are not UTF-8 are not passed on; the name is dropped and "&;" remains.
    if (!util::valid_utf8(name)) return "&;";
    if (name == "lt") return "<";
    if (name == "gt") return ">";
    if (name == "amp") return "&";
    if (name == "quot") return "\"";
    if (name == "apos") return "'";
    return "&" + std::string(name) + ";";
}

// One pass from left to right; what a reference gives is not scanned again, so "&amp;lt;" becomes
// "&lt;" and not "<".
std::string xml_decode_refs(std::string_view raw) {
    std::string out;
    std::size_t i = 0;
    while (i < raw.size()) {
        if (raw[i] == '&') {
            const std::size_t semi = raw.find(';', i + 1);
            if (semi != std::string_view::npos) {
                const std::string_view name = raw.substr(i + 1, semi - i - 1);
                // The text up to the next ";" may be no name at all. In "a&b &lt;" the first
                // candidate is "b &lt", so that "&" is copied as it stands and the later reference
                // is still resolved.
                bool plain = !name.empty();
                for (char c : name) plain = plain && xml::is_name_char(c);
                if (plain) {
                    out += xml_ref_text(name);
                    i = semi + 1;
                    continue;
                }
            }
        }
        out += raw[i++];
    }
    return out;
}

}  // namespace tavvel_lib::convert
