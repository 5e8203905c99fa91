#include "commands/placeholder_fill.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "filesystem/frontmatter.hpp"
#include "placeholders/parser.hpp"
#include "text/trim.hpp"
#include "util/yaml.hpp"

namespace tavvel_lib::commands::placeholders {

namespace {

using tavvel_lib::placeholders::replace::replace_placeholders;
using tavvel_lib::placeholders::replace::Values;

bool starts_indented(std::string_view line) {
    return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

bool is_identity_line(std::string_view line) {
    if (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '#' || line[0] == '-')
        return false;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view key = text::trim_space(line.substr(0, colon));
    while (!key.empty() && (key.front() == '"' || key.front() == '\'')) key.remove_prefix(1);
    while (!key.empty() && (key.back() == '"' || key.back() == '\'')) key.remove_suffix(1);
    return key == "id" || key == "tavvel";
}

// Words other YAML readers take for booleans; quoted, they read as text everywhere.
bool yaml11_boolean_word(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "y" || lower == "n" || lower == "yes" || lower == "no" || lower == "on" ||
           lower == "off";
}

// A scalar that was plain, written so that it reads back as exactly `value`.
std::string plain_or_quoted(const std::string& value, bool in_flow) {
    const bool breaks_flow = in_flow && value.find_first_of(",[]{}") != std::string::npos;
    if (breaks_flow || util::yaml::needs_quotes(value) || yaml11_boolean_word(value))
        return util::yaml::double_quoted(value);
    return value;
}

std::string single_quoted(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

// The occurrences of a YAML text stand in as tokens the parser reads as plain words, so the
// scalars they belong to are found, then filled and written again.
class Slots {
  public:
    explicit Slots(std::string_view yaml) {
        for (int n = 0; yaml.find(prefix_) != std::string_view::npos; ++n)
            prefix_ = "TavvelSlot" + std::to_string(n) + "x";
    }
    std::string add(std::string original, const std::string* value) {
        slots_.push_back({std::move(original), value});
        return prefix_ + std::to_string(slots_.size() - 1) + "Z";
    }
    // `text` with each token put back: its value when it has one (and `fill`), else the
    // placeholder as written. `filled` tells whether any token had a value.
    std::string expand(std::string_view text, bool fill, bool* filled = nullptr) const {
        std::string out;
        out.reserve(text.size());
        for (std::size_t at = 0;;) {
            const std::size_t hit = text.find(prefix_, at);
            if (hit == std::string_view::npos) {
                out.append(text.substr(at));
                return out;
            }
            std::size_t end = hit + prefix_.size();
            std::size_t index = 0;
            while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
                index = index * 10 + static_cast<std::size_t>(text[end++] - '0');
            if (end >= text.size() || text[end] != 'Z' || end == hit + prefix_.size() ||
                index >= slots_.size()) {
                out.append(text.substr(at, end - at));
                at = end;
                continue;
            }
            out.append(text.substr(at, hit - at));
            const Slot& slot = slots_[index];
            if (slot.value && filled) *filled = true;
            out.append(slot.value && fill ? *slot.value : slot.original);
            at = end + 1;
        }
    }

  private:
    struct Slot {
        std::string original;
        const std::string* value;
    };
    std::string prefix_ = "TavvelSlotx";
    std::vector<Slot> slots_;
};

// The front matter's YAML filled so that each value reads back as typed: a scalar that takes
// a value is written again, quoted where its plain form would read as something else or
// break the text. Without any value, or when the YAML cannot be read, values go in verbatim.
std::string fill_yaml(std::string_view yaml, const Values& values) {
    const auto found = tavvel_lib::placeholders::parser::extract_placeholders(yaml);
    struct Cut {
        std::size_t start, end;
        const std::string* value;
    };
    std::vector<Cut> cuts;
    bool any_value = false;
    for (const auto& p : found) {
        const auto v = values.find(p.name);
        const std::string* value = v == values.end() ? nullptr : &v->second;
        any_value = any_value || value;
        for (const auto& occ : p.occurrences) cuts.push_back({occ.start, occ.end, value});
    }
    if (!any_value) return std::string(yaml);
    std::sort(cuts.begin(), cuts.end(),
              [](const Cut& a, const Cut& b) { return a.start < b.start; });
    Slots slots(yaml);
    std::string marked;
    std::size_t at = 0;
    for (const Cut& c : cuts) {
        marked.append(yaml.substr(at, c.start - at));
        marked.append(slots.add(std::string(yaml.substr(c.start, c.end - c.start)), c.value));
        at = c.end;
    }
    marked.append(yaml.substr(at));

    auto spans = util::yaml::scalar_spans(marked);
    if (!spans) return replace_placeholders(yaml, values);
    std::string out;
    out.reserve(yaml.size());
    at = 0;
    for (const auto& span : *spans) {
        const std::string_view source =
            std::string_view(marked).substr(span.begin, span.end - span.begin);
        bool filled = false;
        const std::string value = slots.expand(span.value, true, &filled);
        if (!filled || span.has_properties) continue;  // written as it stands, below
        std::string written;
        switch (span.style) {
            case util::yaml::Style::Plain:
                written = plain_or_quoted(value, span.in_flow);
                break;
            case util::yaml::Style::SingleQuoted:
                written = single_quoted(value);
                break;
            case util::yaml::Style::DoubleQuoted:
                written = util::yaml::double_quoted(value);
                break;
            case util::yaml::Style::Literal:
            case util::yaml::Style::Folded:
                // A value holds no line break here, so it cannot end the block.
                written = slots.expand(source, true);
                break;
        }
        out.append(slots.expand(std::string_view(marked).substr(at, span.begin - at), true));
        out.append(written);
        at = span.end;
    }
    out.append(slots.expand(std::string_view(marked).substr(at), true));
    return out;
}

Values one_line_values(const Values& values) {
    Values out = values;
    for (auto& [name, value] : out)
        for (char& c : value)
            if (c == '\r' || c == '\n') c = ' ';
    return out;
}

}  // namespace

std::string without_document_id(std::string_view text) {
    const auto bounds = filesystem::frontmatter::frontmatter_bounds(text);
    if (!bounds) return std::string(text);
    const std::string_view body = bounds->yaml;
    std::string rebuilt;
    bool any = false;
    bool dropping = false;
    for (std::size_t at = 0; at < body.size();) {
        const std::size_t nl = body.find('\n', at);
        const std::size_t next = nl == std::string_view::npos ? body.size() : nl + 1;
        const std::string_view line = body.substr(at, next - at);
        at = next;
        if (is_identity_line(line)) {
            any = dropping = true;
        } else if (dropping && starts_indented(line)) {
            // the indented value of the key just dropped
        } else {
            dropping = false;
            rebuilt.append(line);
        }
    }
    if (!any) return std::string(text);
    const std::size_t body_start = static_cast<std::size_t>(body.data() - text.data());
    const std::size_t closing = body_start + body.size();
    if (text::trim_space(rebuilt).empty()) {
        std::string_view rest = bounds->rest;
        while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n'))
            rest.remove_prefix(1);
        // A rule as the first line would now open a front matter of its own (a byte-order
        // mark before it included).
        if (filesystem::frontmatter::opens_frontmatter(rest)) return "\n" + std::string(rest);
        return std::string(rest);
    }
    std::string out;
    out.reserve(text.size());
    out.append(text.substr(0, body_start));
    out.append(rebuilt);
    out.append(text.substr(closing));
    return out;
}

std::string fill(std::string_view text, const Values& values) {
    const std::string source = without_document_id(text);
    const std::string_view src = source;
    const auto bounds = filesystem::frontmatter::frontmatter_bounds(src);
    if (!bounds) return without_document_id(replace_placeholders(src, values));
    const std::size_t body_start = static_cast<std::size_t>(bounds->yaml.data() - src.data());
    const std::size_t closing = body_start + bounds->yaml.size();
    std::string out(src.substr(0, body_start));
    out.append(fill_yaml(bounds->yaml, one_line_values(values)));
    out.append(replace_placeholders(src.substr(closing), values));
    return without_document_id(out);
}

}  // namespace tavvel_lib::commands::placeholders
